/*
 * Submits jobs from one or several threads and checks order, thread, results and shutdown through
 * the futures that come back. Jobs write to locals of the test by reference, so each test waits
 * for its jobs before those locals go out of scope. Where the event loop must keep running, the
 * wait is test::await() instead of a blocking one.
 */
#include "contracts/SerialExecutor.h"

#include "TestUtil.h"

#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace ql;
using namespace std::chrono_literals;

TEST(SerialExecutor, RunsJobsOneAtATimeInSubmissionOrder)
{
    SerialExecutor executor(QStringLiteral("test"));
    std::mutex orderMutex; // Qt's future hand-off is invisible to ThreadSanitizer
    std::vector<int> order;
    std::atomic<int> concurrent{0};
    std::atomic<int> maxConcurrent{0};
    QList<QFuture<void>> futures;
    for (int i = 0; i < 200; ++i) {
        // The index is captured by value because the loop moves on before the job runs.
        futures.append(executor.submit([&, i] {
            const int now = ++concurrent;
            maxConcurrent = std::max(maxConcurrent.load(), now);
            {
                std::lock_guard lock(orderMutex);
                order.push_back(i);
            }
            --concurrent;
        }));
    }
    for (auto& f : futures) {
        f.waitForFinished();
    }
    std::lock_guard lock(orderMutex);
    EXPECT_EQ(maxConcurrent, 1);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[size_t(i)], i);
    }
}

TEST(SerialExecutor, ResultsAndErrorsReachTheAwaitingCoroutine)
{
    SerialExecutor executor(QStringLiteral("test"));
    EXPECT_EQ(test::await(executor.submit([] { return QStringLiteral("ok"); })),
              QStringLiteral("ok"));
    EXPECT_THROW(
        test::await(executor.submit([]() -> int { throw PlatformError(QStringLiteral("no")); })),
        PlatformError);
    // A void job has no result to fetch, so its error can reach the caller only through the wait.
    EXPECT_THROW(
        test::await(executor.submit([] { throw PlatformError(QStringLiteral("void job")); })),
        PlatformError);
}

TEST(SerialExecutor, GuiThreadKeepsTurningWhileAJobBlocks)
{
    SerialExecutor executor(QStringLiteral("test"));
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    test::await(executor.submit([] { std::this_thread::sleep_for(150ms); }));
    // A 5 ms timer could fire about 30 times in 150 ms. Asking for 5 leaves room for a slow
    // machine, while a blocked event loop would give 0.
    EXPECT_GE(ticks, 5) << "the event loop turned while the service worked";
}

TEST(SerialExecutor, JobsRunOnTheWorkerThread)
{
    SerialExecutor executor(QStringLiteral("worker"));
    EXPECT_FALSE(executor.isCurrent());
    const bool onWorker = test::await(executor.submit([&] { return executor.isCurrent(); }));
    EXPECT_TRUE(onWorker);
}

TEST(SerialExecutor, DestructionFailsQueuedJobsAndFinishesTheRunningOne)
{
    QFuture<int> running;
    QFuture<int> queued;
    std::atomic<bool> started{false};
    {
        SerialExecutor executor(QStringLiteral("test"));
        running = executor.submit([&] {
            started = true;
            std::this_thread::sleep_for(50ms);
            return 1;
        });
        queued = executor.submit([] { return 2; });
        // Without this wait the first job could still be queued when the executor is destroyed,
        // and it would fail like the second. Its sleep then keeps the second job behind it.
        while (!started) {
            std::this_thread::yield();
        }
    }
    // Polling does not throw, whereas waiting on the queued future would raise its error before
    // the checks.
    while (!running.isFinished() || !queued.isFinished()) {
        std::this_thread::yield();
    }
    detail::handoffAcquire();
    EXPECT_EQ(running.result(), 1);
    EXPECT_THROW(queued.waitForFinished(), PlatformError);
}

TEST(SerialExecutor, ManySubmittingThreads)
{
    SerialExecutor executor(QStringLiteral("test"));
    std::atomic<long> total{0};
    std::vector<std::jthread> submitters;
    std::vector<QFuture<void>> futures[4];
    for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                // Each thread appends only to its own list, so the lists need no lock.
                futures[t].push_back(executor.submit([&] { ++total; }));
            }
        });
    }
    // Destroying a jthread joins it, so the lists are complete before they are read below.
    submitters.clear();
    for (auto& list : futures) {
        for (auto& f : list) {
            f.waitForFinished();
        }
    }
    EXPECT_EQ(total, 4000);
}
