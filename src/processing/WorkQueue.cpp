/*
 * Runs coroutine jobs, at most one per recording, and answers requests with futures. A request
 * joins a waiting entry, joins a running job or becomes a new entry; schedule() passes the entries
 * that are due to start(), which registers the job before run() awaits it, and run() settles the
 * promises and schedules again. The lists have no lock and belong to one thread. File changes are
 * posted to a serial executor, whose order has to match the order of the requests and job ends.
 */
#include "WorkQueue.h"

#include "PendingProcessing.h"

#include "contracts/SerialExecutor.h"

#include <QCoro/QCoroFuture>
#include <QTimer>

#include <algorithm>

namespace ql {

namespace {

// The stronger of two asks for the same recording: transcribing again includes new minutes.
WorkQueue::Need merged(WorkQueue::Need a, WorkQueue::Need b)
{
    // The ranks are spelled out because the enum's own order differs: transcriptAgain is declared
    // before minutesAgain, so comparing raw values would let the weaker need win.
    const auto rank = [](WorkQueue::Need need) {
        switch (need) {
        case WorkQueue::Need::whatIsMissing:
            return 0;
        case WorkQueue::Need::minutesAgain:
            return 1;
        case WorkQueue::Need::transcriptAgain:
            return 2;
        }
        return 0;
    };
    return rank(a) >= rank(b) ? a : b;
}

// A future that already holds its result, for requests that arrive after endAll().
QFuture<bool> ended(bool finished)
{
    QPromise<bool> promise;
    promise.start();
    promise.addResult(finished);
    promise.finish();
    return promise.future();
}

} // namespace

WorkQueue::WorkQueue(Job job, QObject* parent) : QObject(parent), m_job(std::move(job)) {}

// Jobs may still be suspended here, so their promises are settled now: a job that resumes after
// the queue is gone finds its QPointer null and returns without touching them. endAll() comes
// first so that nothing new can start meanwhile.
WorkQueue::~WorkQueue()
{
    endAll();
    for (const Running& running : std::as_const(m_running)) {
        end(running.promises, false);
    }
    m_running.clear();
    // The writer's destructor would drop the writes still queued.
    flush();
    m_fileWriter.reset();
}

void WorkQueue::setQueueFile(std::shared_ptr<PendingProcessing> file)
{
    if (file == m_file) {
        return;
    }
    // Changes posted for the old file are written before the switch. The writer, once made, is
    // kept even when the new file is null.
    flush();
    m_file = std::move(file);
    if (m_file && !m_fileWriter) {
        m_fileWriter = std::make_unique<SerialExecutor>(QStringLiteral("PendingProcessing"));
    }
}

void WorkQueue::setOthersBusy(std::function<bool()> othersBusy)
{
    m_othersBusy = std::move(othersBusy);
}

void WorkQueue::othersMayBeIdle()
{
    // Repeated calls before the timer fires share that one timer.
    if (m_scheduled || m_waiting.isEmpty()) {
        return;
    }
    // Not from inside the change that called it: a job starting there would interleave with
    // whatever the caller does next.
    m_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_scheduled = false;
        schedule();
    });
}

QFuture<bool> WorkQueue::request(const Recording& recording, Turn turn, Need need)
{
    if (m_ended) {
        return ended(false);
    }
    const QUuid id = recording.id;
    // Posted before the job can start, so that the removal posted by a job that ends at once comes
    // after this addition and not before it.
    keepInFile(id);
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();

    const auto waiting = std::find_if(m_waiting.begin(), m_waiting.end(),
                                      [&](const Waiting& w) { return w.recording.id == id; });
    if (waiting != m_waiting.end()) {
        // The newest recording data wins, while need and turn can only grow stronger: an entry
        // with whenIdle and whatIsMissing that gets a request with now and minutesAgain becomes
        // now and minutesAgain. It keeps its place in the list, and both futures end with the same
        // job.
        waiting->recording = recording;
        waiting->need = merged(waiting->need, need);
        if (turn == Turn::now) {
            waiting->turn = Turn::now;
        }
        waiting->promises.append(promise);
    } else if (const auto running = m_running.find(id);
               running != m_running.end() && need == Need::whatIsMissing) {
        running->promises.append(promise);
    } else {
        // Also reached while this recording's job runs, if the request wants something done again;
        // schedule() then holds the entry back until that job has ended.
        m_waiting.append(Waiting{recording, turn, need, {promise}});
    }
    schedule();
    return future;
}

bool WorkQueue::hasWork(const QUuid& recordingID) const
{
    return isRunning(recordingID) || isWaiting(recordingID);
}

bool WorkQueue::isWaiting(const QUuid& recordingID) const
{
    return std::any_of(m_waiting.cbegin(), m_waiting.cend(),
                       [&](const Waiting& w) { return w.recording.id == recordingID; });
}

void WorkQueue::forget(const QUuid& recordingID)
{
    if (const auto running = m_running.constFind(recordingID); running != m_running.cend()) {
        // A running job is only told to stop. Its entry and promises stay until run() sees it
        // return, so isRunning() remains true until then.
        running->cancelled->store(true);
    }
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it->recording.id == recordingID) {
            end(it->promises, false);
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    dropFromFile(recordingID);
}

void WorkQueue::endAll()
{
    m_ended = true;
    for (const Running& running : std::as_const(m_running)) {
        running.cancelled->store(true);
    }
    // The list is emptied before any promise finishes, because a continuation may run inside
    // finish() and call back into the queue.
    const QList<Waiting> waiting = std::exchange(m_waiting, {});
    for (const Waiting& w : waiting) {
        end(w.promises, false);
    }
}

void WorkQueue::flush()
{
    if (m_fileWriter) {
        // Tasks run in order, so when this empty one is done, those posted before it are done too.
        // The calling thread blocks meanwhile.
        m_fileWriter->submit([] {}).waitForFinished();
    }
}

void WorkQueue::schedule()
{
    if (m_ended) {
        return;
    }
    // A job that ends at once schedules again from inside this loop: that pass is run here.
    if (m_scheduling) {
        m_scheduleAgain = true;
        return;
    }
    m_scheduling = true;
    do {
        m_scheduleAgain = false;
        // In the order asked; a recording whose job runs waits for its end.
        for (qsizetype i = 0; i < m_waiting.size() && !m_ended;) {
            const Waiting& w = m_waiting.at(i);
            // Worked out anew for every entry, since a start in this loop makes the queue busy: of
            // two whenIdle entries with nothing else running, the first starts and the second then
            // waits, unless the first job ended at once.
            const bool othersRun = !m_running.isEmpty() || (m_othersBusy && m_othersBusy());
            const bool due =
                !m_running.contains(w.recording.id) && (w.turn == Turn::now || !othersRun);
            if (due) {
                // Taking the entry moves the next one to the same index, so the index does not
                // advance.
                start(m_waiting.takeAt(i));
            } else {
                ++i;
            }
        }
    } while (m_scheduleAgain && !m_ended);
    m_scheduling = false;
}

void WorkQueue::start(Waiting waiting)
{
    const QUuid id = waiting.recording.id;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Registered before run(), because a job may end without ever suspending and run() then looks
    // for this entry. A jobStarted handler that calls forget() also finds the flag to set.
    m_running.insert(id, Running{cancelled, std::exchange(waiting.promises, {})});
    Q_EMIT jobStarted(id);
    run(std::move(waiting), std::move(cancelled));
}

QCoro::Task<> WorkQueue::run(Waiting waiting, std::shared_ptr<std::atomic<bool>> cancelled)
{
    // The coroutine may outlive the queue, so after the await no member may be touched until this
    // pointer has been checked.
    QPointer<WorkQueue> self(this);
    // The local copy keeps the callable and its captures alive while the job is suspended, even if
    // the queue is destroyed.
    const Job job = m_job;
    const QUuid id = waiting.recording.id;
    bool finished = false;
    try {
        QCoro::Task<bool> work = job(waiting.recording, waiting.need, cancelled);
        finished = co_await std::move(work);
    } catch (...) {
        // An exception counts as work left to do, so the recording stays in the queue file.
        finished = false;
    }
    if (!self) {
        co_return;
    }
    const auto running = m_running.find(id);
    // The flag's address identifies this job, so an entry that belongs to another job for the same
    // recording is left alone.
    if (running == m_running.end() || running->cancelled != cancelled) {
        co_return; // ended already (the queue went through its destructor's path)
    }
    // Copied and erased before anyone is told, so that handlers see the recording as no longer
    // running and can request it again.
    const Promises promises = running->promises;
    m_running.erase(running);
    // A deleted recording left the file when it was forgotten; a cancelled job leaves its
    // recording there for the next start.
    if (finished && !cancelled->load()) {
        dropFromFile(id);
    }
    Q_EMIT jobEnded(id, finished);
    end(promises, finished);
    // A jobEnded handler or a continuation may have deleted the queue; end() is static and works
    // on the local copy, but schedule() needs the object.
    if (self) {
        schedule();
    }
}

void WorkQueue::keepInFile(const QUuid& id)
{
    if (m_file) {
        // The task shares ownership of the file object, which therefore lives until the write is
        // done even if setQueueFile() replaces it. The writer exists here because setQueueFile()
        // creates it along with the first file.
        m_fileWriter->post([file = m_file, id] { file->add(id); });
    }
}

void WorkQueue::dropFromFile(const QUuid& id)
{
    if (m_file) {
        m_fileWriter->post([file = m_file, id] { file->remove(id); });
    }
}

void WorkQueue::end(const Promises& promises, bool finished)
{
    for (const auto& promise : promises) {
        promise->addResult(finished);
        promise->finish();
    }
}

} // namespace ql
