// Values per second through AsyncStream with one producer and one blocking consumer, under
// both buffering policies, against a mutex-guarded std::deque hand-off measured the same way
// (the reference).
#include "contracts/AsyncStream.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr int kValues = 200000;

// The calling thread consumes while a fresh thread yields kValues integers. Making the stream,
// starting the thread and joining it all fall inside the timed iteration, as the matching steps do
// in the reference.
void runStream(benchmark::State& state, ql::BufferingPolicy policy)
{
    long delivered = 0;
    for (auto _ : state) {
        auto [stream, cont] = ql::AsyncStream<int>::make(policy);
        auto reader = stream.reader();
        std::thread producer([c = cont] {
            for (int i = 0; i < kValues; ++i) {
                c.yield(i);
            }
            // Ends the stream, so that next() comes back empty once the reader has caught up and
            // the loop below stops.
            c.finish();
        });
        while (auto v = reader.next()) {
            benchmark::DoNotOptimize(*v);
            ++delivered;
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kValues);
    // The rate above counts values yielded, not received, so this counter shows how much the
    // policy let through: 3 iterations yield 600,000 values, and 150,000 of them delivered would
    // give 0.25.
    state.counters["delivered_share"] = double(delivered) / double(state.iterations() * kValues);
}

void BM_AsyncStreamUnbounded(benchmark::State& state)
{
    runStream(state, ql::BufferingPolicy::unbounded());
}

void BM_AsyncStreamNewest64(benchmark::State& state)
{
    runStream(state, ql::BufferingPolicy::bufferingNewest(64));
}

void BM_AsyncStreamNewest1(benchmark::State& state)
{
    runStream(state, ql::BufferingPolicy::bufferingNewest(1));
}

// Reference: the plainest locked queue with a condition variable.
void BM_ReferenceLockedDeque(benchmark::State& state)
{
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        std::deque<int> queue;
        bool done = false;
        std::thread producer([&] {
            for (int i = 0; i < kValues; ++i) {
                {
                    std::lock_guard lock(m);
                    queue.push_back(i);
                }
                cv.notify_one();
            }
            // done changes under the mutex, so it cannot slip in between the consumer's test of
            // the predicate and its sleep, which would lose the wake-up.
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        });
        for (;;) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return done || !queue.empty(); });
            // An empty queue after the wait means done is set; values still queued at that moment
            // are taken out first.
            if (queue.empty()) {
                break;
            }
            benchmark::DoNotOptimize(queue.front());
            queue.pop_front();
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}

} // namespace

// Wall time is the measure because the consumer's own CPU time leaves out the producer thread and
// the time spent blocked.
BENCHMARK(BM_ReferenceLockedDeque)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncStreamUnbounded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncStreamNewest64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncStreamNewest1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
