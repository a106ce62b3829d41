// Figures for the audio file layer, each against a reference measured in the same run:
//  - writing a 10-minute 48 kHz stereo recording to ALAC/.m4a through AudioFile, against the
//    ffmpeg command encoding the same samples (from a raw f32le file) into the same container;
//    the ratio writer/ffmpeg is printed at the end (target: at most 1.25);
//  - LevelAccumulator::add throughput on 4096-frame float buffers, against a plain loop that
//    sums the same squares without locking or the peak.
//
// Usage: audio_bench [google benchmark flags]; QL_BENCH_MINUTES overrides the 10 minutes.

#include "audiocapture/LevelAccumulator.h"
#include "platform/audio/AudioFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <sys/resource.h>
#include <time.h>

namespace {

// Every signal, buffer and rate calculation below derives from these three values. A chunk counts
// frames, not samples: 4096 frames of two channels are 8192 floats, or 32768 bytes, and last about
// 85.3 ms at 48 kHz.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr uint32_t kChunk = 4096;

// Points at a directory object that lives in main, so it is valid only while main runs; the
// benchmark functions take no arguments of their own and reach their input and output paths
// through these globals.
QTemporaryDir* g_dir = nullptr;
QString g_raw;
int64_t g_frames = 0;
// The best times start at infinity so that the first measured run always replaces them. They are
// kept across the repeated registrations, and main reads them for its summary after the benchmarks
// have run.
double g_bestWriter = std::numeric_limits<double>::infinity();
double g_bestFfmpeg = std::numeric_limits<double>::infinity();
double g_bestWriterCpu = std::numeric_limits<double>::infinity();
double g_bestFfmpegCpu = std::numeric_limits<double>::infinity();

// A tone with noise, quantised to 24 bits (what a capture typically delivers), interleaved.
void writeRawSignal(const QString& path, int64_t frames)
{
    QFile raw(path);
    if (!raw.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(path));
        std::exit(1);
    }
    std::vector<float> block(size_t(kChunk) * kChannels);
    uint32_t noise = 12345;
    // The last block may be short: 10 minutes are 28,800,000 frames, which make 7031 full blocks
    // and one of 1024 frames. Only the n frames filled in this pass are written, so old samples
    // left in the block never reach the file.
    for (int64_t at = 0; at < frames; at += kChunk) {
        const auto n = uint32_t(std::min<int64_t>(kChunk, frames - at));
        for (uint32_t i = 0; i < n; ++i) {
            for (int c = 0; c < kChannels; ++c) {
                // The generator steps once per sample and channel, so the two channels get
                // different noise, and the fixed seed makes the signal the same in every run.
                // Unsigned overflow wraps by definition.
                noise = noise * 1664525u + 1013904223u;
                // The phase comes from the absolute frame index, so the tone continues across
                // block borders: 220 Hz in channel 0, 330 Hz in channel 1. The top 24 bits of the
                // noise give a value in [0, 1), which becomes -0.01 to 0.01, so the sum stays
                // within about 0.31 and cannot clip.
                const double v =
                    0.3 * std::sin(2 * M_PI * (220.0 + 110 * c) * double(at + i) / kRate) +
                    0.02 * (double(noise >> 8) / double(1 << 24) - 0.5);
                // Rounds to a multiple of 2^-23, the step of 24-bit audio. A float holds such
                // values exactly, so the conversion adds no further rounding.
                block[size_t(i) * kChannels + c] = float(std::lround(v * 8388608.0) / 8388608.0);
            }
        }
        raw.write(reinterpret_cast<const char*>(block.data()),
                  qint64(n) * kChannels * sizeof(float));
    }
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double toSeconds(const timeval& t)
{
    return double(t.tv_sec) + double(t.tv_usec) * 1e-6;
}

// CPU seconds used by finished child processes so far (user + system).
double childCpuSeconds()
{
    rusage usage{};
    // Counts only children that have ended and been waited for, so a difference around a child's
    // run is complete only when the second reading follows waitForFinished.
    getrusage(RUSAGE_CHILDREN, &usage);
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// CPU seconds used by this process so far.
double processCpuSeconds()
{
    timespec t{};
    // Covers all threads of the process, so work that a writer might hand to another thread would
    // be counted too.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds used by the calling thread so far.
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_FfmpegCommandAlac(benchmark::State& state)
{
    const QString out = g_dir->filePath(QStringLiteral("ffmpeg.m4a"));
    for (auto _ : state) {
        // The clock starts before the process does, so launching ffmpeg is part of its wall time.
        const auto start = std::chrono::steady_clock::now();
        const double cpuBefore = childCpuSeconds();
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"),
                      QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("f32le"),
                      QStringLiteral("-ar"), QString::number(kRate), QStringLiteral("-ac"),
                      QString::number(kChannels), QStringLiteral("-i"), g_raw,
                      QStringLiteral("-c:a"), QStringLiteral("alac"), QStringLiteral("-movflags"),
                      QStringLiteral("empty_moov+default_base_moof"),
                      QStringLiteral("-frag_duration"), QStringLiteral("1000000"), out});
        // The wait has no time limit, since a long signal can take longer than QProcess's default
        // of 30 seconds. A failed start also ends here, and a failed run never reaches the best
        // times.
        if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitCode() != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        const double s = seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(s);
        g_bestFfmpeg = std::min(g_bestFfmpeg, s);
        g_bestFfmpegCpu = std::min(g_bestFfmpegCpu, childCpuSeconds() - cpuBefore);
    }
    // Uses the best time of all rounds so far, not of this run alone, so a later round can repeat
    // an earlier figure.
    state.counters["x_realtime"] = double(g_frames) / kRate / g_bestFfmpeg;
    state.counters["bytes"] = double(QFile(out).size());
}

void BM_AudioFileWriteAlac(benchmark::State& state)
{
    const ql::AudioFormat format(ql::SampleFormat::float32, kRate, kChannels, true);
    const QUrl url = QUrl::fromLocalFile(g_dir->filePath(QStringLiteral("writer.m4a")));
    // Allocated once, outside the timed part. The format is interleaved like the raw file, so
    // plane 0 takes both channels and a read needs no reordering.
    auto buffer = ql::PcmBuffer::make(format, kChunk);
    for (auto _ : state) {
        // Same work as the command: read the raw samples, encode, write the container.
        const auto start = std::chrono::steady_clock::now();
        const double cpuBefore = processCpuSeconds();
        QFile raw(g_raw);
        if (!raw.open(QIODevice::ReadOnly)) {
            state.SkipWithError("cannot read the raw samples");
            return;
        }
        auto file = ql::AudioFile::openForWriting(url, {}, format);
        const qint64 bytesPerChunk = qint64(kChunk) * kChannels * sizeof(float);
        for (;;) {
            const qint64 got = raw.read(reinterpret_cast<char*>(buffer->plane(0)), bytesPerChunk);
            if (got <= 0) {
                break;
            }
            // Turns bytes into frames at 8 bytes each: a final read of 8192 bytes gives 1024
            // frames, so the writer does not encode leftovers of the previous chunk.
            buffer->setFrameLength(uint32_t(got / (kChannels * sizeof(float))));
            file->write(*buffer);
        }
        // Closing belongs to the timed work, as ffmpeg's time also includes finishing its file.
        file->close();
        const double s = seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(s);
        g_bestWriter = std::min(g_bestWriter, s);
        g_bestWriterCpu = std::min(g_bestWriterCpu, processCpuSeconds() - cpuBefore);
    }
    state.counters["x_realtime"] = double(g_frames) / kRate / g_bestWriter;
    state.counters["bytes"] = double(QFile(url.toLocalFile()).size());
}

ql::PcmBufferPtr levelBuffer()
{
    // Planar, unlike the writer's buffer: each channel has its own run of samples, which the loops
    // here and in plainSumOfSquares index by frame alone.
    auto buffer = ql::PcmBuffer::make(
        ql::AudioFormat(ql::SampleFormat::float32, kRate, kChannels, false), kChunk);
    for (int c = 0; c < kChannels; ++c) {
        for (uint32_t i = 0; i < kChunk; ++i) {
            buffer->floatChannelData(c)[i] = float(std::sin(0.01 * i + c));
        }
    }
    buffer->setFrameLength(kChunk);
    return buffer;
}

double plainSumOfSquares(const ql::PcmBuffer& buffer)
{
    double sum = 0;
    for (int c = 0; c < kChannels; ++c) {
        const float* d = buffer.floatChannelData(c);
        // Reads the full chunk without asking for the frame length, so it needs a completely
        // filled buffer such as levelBuffer makes.
        for (uint32_t i = 0; i < kChunk; ++i) {
            sum += double(d[i]) * double(d[i]);
        }
    }
    return sum;
}

void BM_LevelAccumulatorAdd(benchmark::State& state)
{
    auto buffer = levelBuffer();
    ql::LevelAccumulator acc;
    int64_t n = 0;
    for (auto _ : state) {
        acc.add(*buffer);
        if (++n % 25 == 0) { // a snapshot about every 2 s of audio
            benchmark::DoNotOptimize(acc.snapshotAndReset());
        }
    }
    // Items are single samples, 8192 per iteration, not frames.
    state.SetItemsProcessed(int64_t(state.iterations()) * kChunk * kChannels);
}

// Thread CPU seconds per buffer, best of five runs of 20000 buffers.
template <typename F> double cpuPerBuffer(F&& f)
{
    double best = std::numeric_limits<double>::infinity();
    for (int run = 0; run < 5; ++run) {
        const double before = threadCpuSeconds();
        for (int i = 0; i < 20000; ++i) {
            f();
        }
        best = std::min(best, (threadCpuSeconds() - before) / 20000);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Takes the library's own flags out of argc and argv.
    benchmark::Initialize(&argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    const double minutes = qEnvironmentVariableIsSet("QL_BENCH_MINUTES")
                               ? qEnvironmentVariable("QL_BENCH_MINUTES").toDouble()
                               : 10.0;
    g_frames = int64_t(minutes * 60 * kRate);
    g_raw = dir.filePath(QStringLiteral("signal.f32le"));
    // Must come before the benchmarks run, as both ALAC benchmarks read this file.
    writeRawSignal(g_raw, g_frames);

    // Reference first, then ours, alternating over the repetitions so load changes hit both.
    for (int round = 0; round < 3; ++round) {
        // One iteration per registration with manual time, so each round encodes the signal once
        // and reports the time the function sets itself.
        benchmark::RegisterBenchmark("ffmpeg_command_alac", BM_FfmpegCommandAlac)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("audiofile_write_alac", BM_AudioFileWriteAlac)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("level_accumulator_add", BM_LevelAccumulatorAdd);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto buffer = levelBuffer();
    ql::LevelAccumulator acc;
    const double levels = cpuPerBuffer([&] { acc.add(*buffer); });
    // Without DoNotOptimize the unused sum could be removed and the reference would measure
    // nothing.
    const double plain =
        cpuPerBuffer([&] { benchmark::DoNotOptimize(plainSumOfSquares(*buffer)); });

    std::printf("\n%.1f min of 48 kHz stereo to ALAC/.m4a, best of 3:\n", minutes);
    std::printf(
        "  CPU:  ffmpeg command %8.3f s, AudioFile %8.3f s, ratio AudioFile/ffmpeg = %.3f\n",
        g_bestFfmpegCpu, g_bestWriterCpu, g_bestWriterCpu / g_bestFfmpegCpu);
    std::printf("  wall: ffmpeg command %8.3f s, AudioFile %8.3f s, ratio AudioFile/ffmpeg = %.3f "
                "(target <= 1.25)\n",
                g_bestFfmpeg, g_bestWriter, g_bestWriter / g_bestFfmpeg);
    // The real-time factor divides the audio's length by its cost: at 10 us per buffer, 85.3 ms of
    // audio would give about 8533.
    std::printf(
        "LevelAccumulator::add on %u-frame stereo float buffers: %.2f us CPU per buffer, %.0f x "
        "real time, %.2f x a plain sum of squares (%.2f us)\n",
        kChunk, levels * 1e6, (double(kChunk) / kRate) / levels, levels / plain, plain * 1e6);
    return 0;
}
