/*
 * Exercises AsyncStream, a queue whose Continuation side yields values and finishes, and whose
 * Reader side takes them either by blocking in next() or by awaiting nextAsync(). The first tests
 * run on one thread and fix the rules for order, buffering, errors and ending. Later ones add
 * threads for wake-up, stop tokens, reader replacement and contention. The last group awaits in
 * coroutines on the GUI thread, where test::await, spin and waitUntil must turn the event loop for
 * a waiting coroutine to resume.
 */
#include "contracts/AsyncStream.h"
#include "contracts/QuorumError.h"

#include "TestUtil.h"

#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace ql;
using namespace std::chrono_literals;

namespace {

// Reads until next() comes back empty, so the stream must be finished by someone or this blocks.
// The loop tests whether a value is present, not the value itself, so a yielded 0 does not end it.
// An error in the stream passes through and the values collected so far are lost.
template <typename T> std::vector<T> drainBlocking(typename AsyncStream<T>::Reader& reader)
{
    std::vector<T> out;
    while (auto v = reader.next()) {
        out.push_back(*v);
    }
    return out;
}

} // namespace

TEST(AsyncStream, DeliversInOrderThenEnds)
{
    auto [stream, cont] = AsyncStream<int>::make();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(cont.yield(i), YieldResult::enqueued);
    }
    cont.finish();
    // A value yielded after finish() is refused and must not show up in the drained list.
    EXPECT_EQ(cont.yield(99), YieldResult::terminated);
    auto reader = stream.reader();
    EXPECT_EQ(drainBlocking<int>(reader), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(reader.next().has_value()) << "an ended stream stays ended";
}

TEST(AsyncStream, NewestPolicyDropsTheOldestUndelivered)
{
    auto [stream, cont] = AsyncStream<int>::make(BufferingPolicy::bufferingNewest(2));
    EXPECT_EQ(cont.yield(1), YieldResult::enqueued);
    EXPECT_EQ(cont.yield(2), YieldResult::enqueued);
    // "dropped" says that a value was lost, not that the new one was refused: with room for two, 3
    // pushes out 1 and 4 pushes out 2, leaving 3 and 4.
    EXPECT_EQ(cont.yield(3), YieldResult::dropped);
    EXPECT_EQ(cont.yield(4), YieldResult::dropped);
    cont.finish();
    auto reader = stream.reader();
    EXPECT_EQ(drainBlocking<int>(reader), (std::vector<int>{3, 4}));

    // With no room at all, the yielded value is itself the one lost.
    auto [zero, zeroCont] = AsyncStream<int>::make(BufferingPolicy::bufferingNewest(0));
    EXPECT_EQ(zeroCont.yield(1), YieldResult::dropped);
}

TEST(AsyncStream, NewestOneKeepsTheLatestStateForALateReader)
{
    auto [stream, cont] = AsyncStream<QString>::make(BufferingPolicy::bufferingNewest(1));
    cont.yield(QStringLiteral("idle"));
    cont.yield(QStringLiteral("recording"));
    auto reader = stream.reader();
    EXPECT_EQ(reader.next(), QStringLiteral("recording"));
}

// The order is fixed: queued values come first, then the error once, then a plain end. Finishing
// with an error does not discard the 7 that was already waiting.
TEST(AsyncStream, FailingStreamThrowsOnceAfterBufferedValues)
{
    auto [stream, cont] = AsyncStream<int>::make();
    cont.yield(7);
    cont.finish(std::make_exception_ptr(PlatformError(QStringLiteral("decoder broke"))));
    auto reader = stream.reader();
    EXPECT_EQ(reader.next(), 7);
    try {
        reader.next();
        FAIL() << "expected the stream's error";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.describe(), QStringLiteral("decoder broke"));
    }
    EXPECT_FALSE(reader.next().has_value());
}

TEST(AsyncStream, FinishWakesABlockedConsumer)
{
    auto [stream, cont] = AsyncStream<int>::make();
    std::atomic<bool> ended{false};
    // The thread takes its own copy of the stream handle and makes its reader there.
    std::jthread consumer([&, s = stream] {
        auto reader = s.reader();
        while (reader.next()) {
        }
        ended = true;
    });
    // Gives the consumer time to block in next(), so that finish() has a waiting thread to wake.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ended);
    cont.finish();
    // Joining first ensures the flag has been set before it is checked.
    consumer.join();
    EXPECT_TRUE(ended);
}

TEST(AsyncStream, StopTokenEndsABlockingWait)
{
    auto [stream, cont] = AsyncStream<int>::make();
    std::atomic<bool> ended{false};
    // std::jthread passes its own stop token to a callable that accepts one, so request_stop()
    // below reaches this wait.
    std::jthread consumer([&, s = stream](std::stop_token stop) {
        auto reader = s.reader();
        EXPECT_FALSE(reader.next(stop).has_value());
        ended = true;
    });
    std::this_thread::sleep_for(30ms);
    consumer.request_stop();
    consumer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(cont.yield(1), YieldResult::enqueued) << "stopping one wait does not end the stream";
}

TEST(AsyncStream, NewReaderReplacesTheWaitingOne)
{
    auto [stream, cont] = AsyncStream<int>::make();
    std::atomic<bool> oldEnded{false};
    std::jthread oldConsumer([&, s = stream] {
        auto reader = s.reader();
        EXPECT_FALSE(reader.next().has_value());
        oldEnded = true;
    });
    std::this_thread::sleep_for(30ms);
    // Creating a second reader is enough to end the first one's wait with an empty result. Without
    // that, the join below would hang, since nothing has been yielded or finished.
    auto replacement = stream.reader();
    oldConsumer.join();
    EXPECT_TRUE(oldEnded);
    // Yielded after the replacement, so the value must go to the new reader.
    cont.yield(5);
    EXPECT_EQ(replacement.next(), 5);
}

TEST(AsyncStream, TerminationHandlerRunsOnceWhenTheConsumerGoesAway)
{
    std::atomic<int> calls{0};
    std::atomic<int> how{-1};
    // Declared outside the block so that this producer handle outlives the stream. Holding it must
    // not keep the consumer side alive, or the handler would not run at the closing brace.
    AsyncStream<int>::Continuation cont;
    {
        auto [stream, c] = AsyncStream<int>::make();
        cont = c;
        cont.setOnTermination([&](StreamTermination t) {
            ++calls;
            how = int(t);
        });
        cont.yield(1);
        cont.yield(2); // still queued when the consumer side is dropped
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(how, int(StreamTermination::cancelled));
    EXPECT_EQ(cont.yield(3), YieldResult::terminated);
    // The stream has already ended as cancelled, so finishing it now must not call the handler
    // again.
    cont.finish();
    EXPECT_EQ(calls, 1);

    auto [s2, c2] = AsyncStream<int>::make();
    std::atomic<int> finishedCalls{0};
    // Adds 1 only when the reason is "finished", so the total checks both the reason and that two
    // finish() calls notify once.
    c2.setOnTermination(
        [&](StreamTermination t) { finishedCalls += t == StreamTermination::finished; });
    c2.finish();
    c2.finish();
    EXPECT_EQ(finishedCalls, 1);
    std::atomic<int> late{0};
    c2.setOnTermination([&](StreamTermination) { ++late; });
    EXPECT_EQ(late, 1) << "a handler set after the end runs at once";
}

TEST(AsyncStream, ManyProducersOneConsumerLoseNothingUnbounded)
{
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 20000;
    auto [stream, cont] = AsyncStream<int>::make();
    std::vector<std::jthread> producers;
    std::atomic<int> running{kProducers};
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p, c = cont] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Each value carries its producer: 45000 means producer 2, item 5000. The ranges
                // do not overlap and the largest value is 159999.
                EXPECT_EQ(c.yield(p * kPerProducer + i), YieldResult::enqueued);
            }
            // Only the last producer to end may finish the stream; an earlier finish would make
            // the others' yields return "terminated".
            if (--running == 0) {
                c.finish();
            }
        });
    }
    auto reader = stream.reader();
    // Starts at -1 so that producer 0's first value, 0, counts as an increase. Order is checked
    // per producer only, because values of different producers may interleave freely.
    std::vector<int> lastPerProducer(kProducers, -1);
    long long count = 0;
    while (auto v = reader.next()) {
        const int p = *v / kPerProducer;
        ASSERT_GT(*v, lastPerProducer[p]) << "values of one producer arrive in order";
        lastPerProducer[p] = *v;
        ++count;
    }
    EXPECT_EQ(count, kProducers * kPerProducer);
}

// A producer outruns a queue of four while the reader drains it. Gaps in the received values are
// allowed, but they must keep rising. Since each "dropped" result stands for exactly one lost
// value, received and dropped must add up to 100000.
TEST(AsyncStream, NewestPolicyUnderContentionKeepsOrderAndTheLastValues)
{
    constexpr int kValues = 100000;
    auto [stream, cont] = AsyncStream<int>::make(BufferingPolicy::bufferingNewest(4));
    std::atomic<long> dropped{0};
    std::jthread producer([&, c = cont] {
        for (int i = 0; i < kValues; ++i) {
            if (c.yield(i) == YieldResult::dropped) {
                ++dropped;
            }
        }
        c.finish();
    });
    auto reader = stream.reader();
    int last = -1;
    long received = 0;
    while (auto v = reader.next()) {
        ASSERT_GT(*v, last);
        last = *v;
        ++received;
    }
    // The drop counter is read only after the producer thread has ended.
    producer.join();
    EXPECT_EQ(last, kValues - 1) << "the newest value is never dropped";
    EXPECT_EQ(received + dropped, kValues) << "every value is either delivered or reported dropped";
}

TEST(AsyncStream, AwaitOnTheGuiThreadWhileWorkersProduce)
{
    auto [stream, cont] = AsyncStream<int>::make();
    std::jthread producer([c = cont] {
        for (int i = 0; i < 1000; ++i) {
            c.yield(i);
            // Ten short pauses give the consumer a chance to empty the queue and wait again, so
            // that both queued values and fresh wake-ups are likely to occur.
            if (i % 100 == 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
        c.finish();
    });
    // The stream is passed by value, so the coroutine frame keeps its own handle across each
    // suspension.
    auto consume = [](AsyncStream<int> s) -> QCoro::Task<std::vector<int>> {
        std::vector<int> out;
        auto reader = s.reader();
        while (auto v = co_await reader.nextAsync()) {
            out.push_back(*v);
        }
        co_return out;
    };
    const std::vector<int> got = test::await(consume(stream));
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(got[size_t(i)], i);
    }
}

TEST(AsyncStream, AwaitingReaderReplacedEndsItsLoop)
{
    auto [stream, cont] = AsyncStream<int>::make();
    bool firstEnded = false;
    auto first = [](AsyncStream<int> s, bool& ended) -> QCoro::Task<> {
        auto reader = s.reader();
        while (co_await reader.nextAsync()) {
        }
        ended = true;
    };
    // The returned task is dropped, but the coroutine goes on waiting. It holds a reference to
    // firstEnded, which therefore has to outlive the loop.
    first(stream, firstEnded);
    test::spin(20ms);
    EXPECT_FALSE(firstEnded);
    auto second = stream.reader();
    // The loop is turned here because the replaced coroutine resumes on this thread.
    EXPECT_TRUE(test::waitUntil([&] { return firstEnded; }, 2s));
    cont.yield(9);
    EXPECT_EQ(second.next(), 9);
}

// The error travels from nextAsync() through the coroutine, which does not catch it, into its
// task, and test::await rethrows it. The count of 1 is never returned.
TEST(AsyncStream, AwaitedErrorIsThrownInTheCoroutine)
{
    auto [stream, cont] = AsyncStream<int>::make();
    auto consume = [](AsyncStream<int> s) -> QCoro::Task<int> {
        auto reader = s.reader();
        int n = 0;
        while (co_await reader.nextAsync()) {
            ++n;
        }
        co_return n;
    };
    std::jthread producer([c = cont] {
        std::this_thread::sleep_for(20ms);
        c.yield(1);
        c.finish(std::make_exception_ptr(PlatformError(QStringLiteral("gone"))));
    });
    EXPECT_THROW(test::await(consume(stream)), PlatformError);
}

TEST(AsyncStream, DetachedAwaitingTaskStillReceivesAndFinishes)
{
    // Dropping a QCoro::Task detaches it: the coroutine keeps waiting and must be resumed on
    // the GUI thread when a value comes, not lost or resumed after its frame is gone.
    auto [stream, cont] = AsyncStream<int>::make();
    // Shared ownership lets the coroutine write its result without depending on this scope.
    auto received = std::make_shared<std::optional<int>>();
    {
        // The lambda is a temporary that is gone once the call returns, so it captures nothing;
        // the stream and the result slot are parameters, which live in the coroutine frame.
        auto pending = [](AsyncStream<int> s,
                          std::shared_ptr<std::optional<int>> out) -> QCoro::Task<> {
            auto reader = s.reader();
            *out = co_await reader.nextAsync();
        }(stream, received);
        test::spin(10ms);
    }
    // Yields from another thread after the task object is gone; the wait below turns the loop so
    // that the coroutine can resume here.
    std::jthread producer([c = cont] { c.yield(1); });
    EXPECT_TRUE(test::waitUntil([&] { return received->has_value(); }, 2s));
    EXPECT_EQ(**received, 1);
}
