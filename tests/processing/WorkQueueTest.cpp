// The work queue's rules: the order of the work, one job per recording, the queue file, and
// the end of the work. The jobs are held open by the test and end when it says.
#include "processing/WorkQueue.h"
#include "processing/PendingProcessing.h"

#include "TestUtil.h"

#include <QCoro/QCoroFuture>

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ql;
using namespace ql::test;
using namespace std::chrono_literals;
using Need = WorkQueue::Need;
using Turn = WorkQueue::Turn;

namespace {

// Each call draws a new id, so two recordings with the same title still count as separate work.
// Checks compare ids, and the titles serve only the reader of the test.
Recording recording(const char* title)
{
    Recording r;
    r.id = QUuid::createUuid();
    r.title = QString::fromUtf8(title);
    r.createdAt = QDateTime::currentDateTime();
    return r;
}

// Every job started, held open until the test ends it.
struct Jobs
{
    struct Started
    {
        QUuid id;
        Need need;
        WorkQueue::Cancelled cancelled;
        // The job's coroutine and this list share the promise, so a test can still end a job after
        // the queue that started it has been destroyed.
        std::shared_ptr<QPromise<bool>> end;
    };
    QList<Started> started;

    WorkQueue::Job job()
    {
        // The lambda keeps a pointer to this Jobs, so each test declares its Jobs before the
        // queue. A QCoro::Task runs at once up to its first suspension, so a job is listed in
        // `started` as soon as the queue has called it. The captured pointer is read only before
        // that suspension.
        return [this](Recording r, Need need, WorkQueue::Cancelled cancelled) -> QCoro::Task<bool> {
            auto end = std::make_shared<QPromise<bool>>();
            end->start();
            started.append({r.id, need, cancelled, end});
            QFuture<bool> ended = end->future();
            co_return co_await ended;
        };
    }

    QList<QUuid> ids() const
    {
        QList<QUuid> out;
        for (const Started& s : started) {
            out.append(s.id);
        }
        return out;
    }

    // Ends the latest job of `id`.
    void finish(const QUuid& id, bool finished = true)
    {
        // A recording can have had more than one job, and the search runs from the back so that
        // the newest one is ended. In OneJobPerRecording the second finish() of the same id must
        // reach the second job, as the first has already ended.
        for (auto it = started.rbegin(); it != started.rend(); ++it) {
            if (it->id == id) {
                it->end->addResult(finished);
                it->end->finish();
                return;
            }
        }
        ADD_FAILURE() << "no job of " << id.toString().toStdString();
    }
};

bool endedWith(const QFuture<bool>& future, bool finished)
{
    // result() blocks on an unfinished future, so it is read only once the wait has succeeded.
    // After 5 s without an end the answer is false.
    return waitUntil([&] { return future.isFinished(); }, 5s) && future.result() == finished;
}

} // namespace

TEST(WorkQueue, TheUsersRequestsGoAtOnceAndTheEarlierQueueOneByOneWhenNothingElseRuns)
{
    Jobs jobs;
    WorkQueue queue(jobs.job());
    bool othersBusy = true; // a transcription the user started by hand
    // The queue reads the flag through this callback. Changing the flag alone tells the queue
    // nothing, which is why othersMayBeIdle() is called after it below.
    queue.setOthersBusy([&] { return othersBusy; });
    const Recording older = recording("queued older"), newer = recording("queued newer");
    const Recording stopped = recording("just stopped"), asked = recording("再実行");

    queue.request(older, Turn::whenIdle);
    queue.request(newer, Turn::whenIdle);
    // A check that nothing has started needs some time in which a wrong start could show.
    spin(50ms);
    EXPECT_TRUE(jobs.started.isEmpty()) << "the queue waits for the user's work";
    EXPECT_TRUE(queue.isWaiting(older.id) && queue.hasWork(older.id));

    queue.request(stopped, Turn::now);
    queue.request(asked, Turn::now, Need::transcriptAgain);
    // There is no wait before this check: both jobs must have begun by the time request() returns,
    // even though othersBusy is still true.
    EXPECT_EQ(jobs.ids(), (QList<QUuid>{stopped.id, asked.id})) << "both at once";
    EXPECT_EQ(jobs.started.last().need, Need::transcriptAgain);

    // The queue hears of the idle moment while two jobs of its own still run, so this must not
    // start `older`. The count stays at 2 after the first finish, goes to 3 when the second job
    // ends, and reaches 4 only after `older` is done.
    othersBusy = false;
    queue.othersMayBeIdle();
    jobs.finish(stopped.id);
    spin(50ms);
    EXPECT_EQ(jobs.started.size(), 2) << "another job still runs";
    jobs.finish(asked.id);
    ASSERT_TRUE(waitUntil([&] { return jobs.started.size() == 3; }));
    EXPECT_EQ(jobs.started.last().id, older.id) << "in the order asked";
    spin(50ms);
    EXPECT_EQ(jobs.started.size(), 3) << "one after another";
    jobs.finish(older.id);
    ASSERT_TRUE(waitUntil([&] { return jobs.started.size() == 4; }));
    EXPECT_EQ(jobs.started.last().id, newer.id);
    jobs.finish(newer.id);
    ASSERT_TRUE(waitUntil([&] { return !queue.hasWork(newer.id); }));
}

TEST(WorkQueue, OneJobPerRecording)
{
    Jobs jobs;
    WorkQueue queue(jobs.job());
    const Recording r = recording("会議");

    // A request while its job runs: what is missing is what that job does; anything more is
    // done by a job right after it, with the requests made meanwhile merged into one.
    const QFuture<bool> first = queue.request(r, Turn::now);
    // This asks for nothing beyond the running job, so it starts no second one and its future ends
    // with that job's result.
    const QFuture<bool> joined = queue.request(r, Turn::now);
    // This and the next request ask for more than the running job does. They share one later job,
    // which takes the need transcriptAgain, and both futures wait for it.
    const QFuture<bool> minutes = queue.request(r, Turn::whenIdle, Need::minutesAgain);
    const QFuture<bool> again = queue.request(r, Turn::now, Need::transcriptAgain);
    ASSERT_EQ(jobs.started.size(), 1);
    EXPECT_TRUE(queue.isRunning(r.id) && queue.isWaiting(r.id));

    // The first job fails on purpose: its two futures get false, and the follow-up job must start
    // all the same.
    jobs.finish(r.id, false);
    EXPECT_TRUE(endedWith(first, false) && endedWith(joined, false));
    ASSERT_TRUE(waitUntil([&] { return jobs.started.size() == 2; }));
    EXPECT_EQ(jobs.started.last().need, Need::transcriptAgain) << "the stronger ask";
    EXPECT_FALSE(minutes.isFinished());
    jobs.finish(r.id, true);
    EXPECT_TRUE(endedWith(minutes, true) && endedWith(again, true));
    EXPECT_FALSE(queue.hasWork(r.id));
}

TEST(WorkQueue, TheQueueFileHoldsWhatIsLeftUntilItIsDone)
{
    QTemporaryDir dir;
    auto file = std::make_shared<PendingProcessing>(dir.filePath(QStringLiteral("queue")));
    Jobs jobs;
    const Recording done = recording("done"), failed = recording("failed");
    const Recording deleted = recording("deleted"), running = recording("running at the quit");
    const Recording waiting = recording("waiting at the quit");
    // These futures are declared outside the block because they are read after the queue is gone.
    QFuture<bool> cut, notStarted;
    {
        WorkQueue queue(jobs.job());
        queue.setQueueFile(file);
        queue.setOthersBusy([] { return false; });
        queue.request(done, Turn::now);
        queue.request(failed, Turn::now);
        queue.request(deleted, Turn::now);
        queue.flush();
        EXPECT_EQ(file->ids(), (QList<QUuid>{done.id, failed.id, deleted.id}));

        // Of the three ids in the file, `done` leaves because its job ended with true, `failed`
        // stays because its job ended with false, and `deleted` leaves through forget(), which
        // leaves one.
        jobs.finish(done.id, true);
        jobs.finish(failed.id, false);
        queue.forget(deleted.id);
        EXPECT_TRUE(jobs.started.last().cancelled->load()) << "a deleted recording's job stops";
        // forget() only raises the cancel flag. The job is still open until the test ends it here,
        // and then the queue has no more work for the recording.
        jobs.finish(deleted.id, true);
        ASSERT_TRUE(waitUntil([&] { return !queue.hasWork(deleted.id); }));
        queue.flush();
        EXPECT_EQ(file->ids(), QList<QUuid>{failed.id}) << "a failure stays for a later run";

        // `running` takes the place of the active job and is never ended inside the block, so
        // `waiting` can't start and both are left over at the quit.
        cut = queue.request(running, Turn::now);
        notStarted = queue.request(waiting, Turn::whenIdle);
        queue.endAll();
        EXPECT_TRUE(jobs.started.last().cancelled->load());
        // endAll() answers a request that had not started with false at once, but its id stays in
        // the queue file, as the check after the block shows.
        EXPECT_TRUE(endedWith(notStarted, false));
        // A request made after endAll() is refused and is not written down either: the final list
        // holds three ids and this recording is not among them.
        EXPECT_TRUE(endedWith(queue.request(recording("after the quit"), Turn::now), false));
        // The four are done, failed, deleted and running.
        EXPECT_EQ(jobs.started.size(), 4) << "nothing starts after the quit";
    } // the program ends with the job still running: its request ends unfinished
    EXPECT_TRUE(endedWith(cut, false));
    EXPECT_EQ(file->ids(), (QList<QUuid>{failed.id, running.id, waiting.id}))
        << "what the next start has to do";
    jobs.finish(running.id, true); // the job's own end, after the queue went, changes nothing
    spin(50ms);
    EXPECT_EQ(file->ids().size(), 3);
}
