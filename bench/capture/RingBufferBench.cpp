// Throughput of SPSCByteRingBuffer against a plain memcpy of the same bytes in the same run.
//
//   memcpy_reference      one memcpy per chunk (source -> destination)
//   ring_push_pop         push then pop the chunk on one thread (two copies, like the
//                         capture path's callback and consumer)
//   ring_two_threads      a producer thread pushing and the benchmark thread popping
//
// Chunks are 7680 bytes (20 ms of 48000 Hz stereo float); the ring has the tap's 768000 bytes.
// The end of the output gives each ring figure as a ratio of the reference.
#include "audiotapkit/SPSCByteRingBuffer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kChunk = 7680;
constexpr int64_t kRingBytes = 768000;

void memcpy_reference(benchmark::State& state)
{
    std::vector<std::byte> src(kChunk, std::byte(1));
    std::vector<std::byte> dst(kChunk);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kChunk);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kChunk);
}

void ring_push_pop(benchmark::State& state)
{
    ql::SPSCByteRingBuffer ring(kRingBytes);
    std::vector<std::byte> src(kChunk, std::byte(1));
    std::vector<std::byte> dst(kChunk);
    for (auto _ : state) {
        ring.push(src.data(), kChunk);
        benchmark::DoNotOptimize(ring.pop(dst.data(), kChunk));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kChunk);
}

void ring_two_threads(benchmark::State& state)
{
    ql::SPSCByteRingBuffer ring(kRingBytes);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<std::byte> src(kChunk, std::byte(1));
        while (!done.load(std::memory_order_relaxed)) {
            if (!ring.push(src.data(), kChunk)) {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::byte> dst(kChunk);
    int64_t bytes = 0;
    for (auto _ : state) {
        int64_t got = 0;
        while (got < kChunk) {
            got += ring.pop(dst.data() + got, kChunk - got);
        }
        bytes += got;
        benchmark::DoNotOptimize(dst.data());
    }
    done = true;
    producer.join();
    state.SetBytesProcessed(bytes);
}

BENCHMARK(memcpy_reference);
BENCHMARK(ring_push_pop);
BENCHMARK(ring_two_threads)->UseRealTime();

// Prints the usual table, then each benchmark's throughput as a ratio of the reference.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) {
                m_throughput[run.benchmark_name()] = it->second.value;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto ref = m_throughput.find("memcpy_reference");
        if (ref == m_throughput.end() || ref->second <= 0) {
            return;
        }
        std::printf("\nthroughput relative to memcpy_reference (%.2f GB/s):\n", ref->second / 1e9);
        for (const auto& [name, value] : m_throughput) {
            std::printf("  %-32s %.2f GB/s  ratio %.3f\n", name.c_str(), value / 1e9,
                        value / ref->second);
        }
    }

private:
    std::map<std::string, double> m_throughput;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
