#pragma once

#include "HandoffAnnotations.h"
#include "QuorumError.h"

#include <QFuture>
#include <QPromise>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace ql {

// One worker thread running jobs one at a time in submission order: the executor of a service
// actor. submit() may be called from any thread and never blocks; the job's result or thrown
// error is delivered through the returned future. A job may block its worker thread, so a job
// must never wait for another job of the same executor.
//
// Destruction finishes the running job, fails the jobs still queued with PlatformError
// ("The service was shut down.") and joins the worker.
class SerialExecutor
{
public:
    explicit SerialExecutor(QString name);
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    template <typename F> auto submit(F&& job) -> QFuture<std::invoke_result_t<std::decay_t<F>&>>
    {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        enqueue(
            [promise, fn = std::forward<F>(job)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                    } else {
                        promise->addResult(fn());
                    }
                } catch (...) {
                    promise->setException(std::current_exception());
                }
                detail::handoffRelease();
                promise->finish();
            },
            [promise] {
                promise->setException(std::make_exception_ptr(shutDownError()));
                detail::handoffRelease();
                promise->finish();
            });
        return future;
    }

    // Fire and forget: runs `job` on the worker; a thrown error is logged and dropped.
    void post(std::function<void()> job);

    // True when called from this executor's worker thread.
    bool isCurrent() const { return std::this_thread::get_id() == m_workerId; }

    const QString& name() const { return m_name; }

private:
    struct Job
    {
        std::function<void()> run;
        std::function<void()> abandon;
    };

    static PlatformError shutDownError();
    void enqueue(std::function<void()> run, std::function<void()> abandon);
    void workerLoop();

    QString m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_worker;
    std::thread::id m_workerId;
};

} // namespace ql
