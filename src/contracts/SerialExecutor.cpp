/*
 * Runs queued jobs on one worker thread. submit() and post() both go through enqueue(), which
 * hands jobs to workerLoop() by way of a queue guarded by m_mutex. Once m_stopping is set, a job
 * is abandoned instead of queued, so a future from submit() still completes.
 */
#include "SerialExecutor.h"

#include <QDebug>
#include <QThread>

namespace ql {

SerialExecutor::SerialExecutor(QString name) : m_name(std::move(name))
{
    m_worker = std::thread([this] { workerLoop(); });
    m_workerId = m_worker.get_id();
}

SerialExecutor::~SerialExecutor()
{
    // The queue is moved out under the lock and abandoned after it is released, since finishing a
    // promise can run continuations that call back into this executor.
    std::deque<Job> abandoned;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        abandoned.swap(m_jobs);
    }
    m_wake.notify_all();
    for (Job& job : abandoned) {
        // Jobs from post() have no abandon callback and are dropped without notice.
        if (job.abandon) {
            job.abandon();
        }
    }
    if (m_worker.joinable()) {
        if (isCurrent()) {
            m_worker.detach(); // destroyed from its own job: cannot join itself
        } else {
            m_worker.join();
        }
    }
}

PlatformError SerialExecutor::shutDownError()
{
    return PlatformError(QStringLiteral("The service was shut down."));
}

void SerialExecutor::post(std::function<void()> job)
{
    // The wrapper catches everything, because an exception escaping the worker's thread function
    // would end the program.
    enqueue(
        [job = std::move(job), name = m_name] {
            try {
                job();
            } catch (...) {
                qWarning().noquote()
                    << name << "job failed:" << describeError(std::current_exception());
            }
        },
        {});
}

void SerialExecutor::enqueue(std::function<void()> run, std::function<void()> abandon)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            m_jobs.push_back(Job{std::move(run), std::move(abandon)});
            m_wake.notify_one();
            return;
        }
    }
    // Runs on the submitting thread, with the mutex already released.
    if (abandon) {
        abandon();
    }
}

void SerialExecutor::workerLoop()
{
    QThread::currentThread()->setObjectName(m_name);
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            // The wait ends with an empty queue only when stopping, so this is the loop's one
            // exit.
            if (m_jobs.empty()) {
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // The mutex is free while the job runs, so other threads, and the job itself, can queue
        // more work.
        job.run();
    }
}

} // namespace ql
