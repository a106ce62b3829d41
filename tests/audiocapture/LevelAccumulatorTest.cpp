/*
 * Checks how sample buffers of different formats are folded into one RMS, peak and sample count,
 * and that taking a snapshot clears them. Expected values are worked out by hand from small
 * buffers, followed by a run with two writers and a concurrent reader in which the counts of all
 * snapshots must add up to what was written.
 */
#include "audiocapture/LevelAccumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace ql {
namespace {

// A buffer of `format` whose samples (all planes, frame-major when interleaved) are `values`.
template <typename T> PcmBufferPtr bufferOf(const AudioFormat& format, const std::vector<T>& values)
{
    // Here `values` counts samples over all channels: 8 values in stereo make 4 frames.
    const uint32_t frames = uint32_t(values.size() / format.channelCount());
    auto buffer = PcmBuffer::make(format, frames);
    for (uint32_t p = 0; p < buffer->planeCount(); ++p) {
        // Planar data is expected one whole channel after the other: 8 stereo values fill two
        // planes of 4. Interleaved data has a single plane, which takes them all.
        const size_t perPlane = values.size() / buffer->planeCount();
        std::memcpy(buffer->plane(p), values.data() + p * perPlane, perPlane * sizeof(T));
    }
    buffer->setFrameLength(frames);
    return buffer;
}

TEST(LevelAccumulator, foldsEachSampleTypeIntoRmsAndPeak)
{
    // Integers are scaled by their negative full scale: -32768 / 32768 gives a peak of 1.0, and 1
    // << 30 is half of 2^31. The RMS covers all channels together: 0.6 and -0.8 give (0.36 + 0.64)
    // / 2 = 0.5 under the root, and three half-scale samples plus a zero give 3 * 0.25 / 4 =
    // 0.1875. The count is in samples, not frames.
    const struct
    {
        const char* what;
        PcmBufferPtr buffer;
        float rms;
        float peak;
        int64_t count;
    } cases[] = {
        {"int16 at negative full scale",
         bufferOf<int16_t>(AudioFormat(SampleFormat::int16, 48000, 1, true),
                           {-32768, -32768, -32768}),
         1.0f, 1.0f, 3},
        {"float stereo at 0.5",
         bufferOf<float>(AudioFormat(SampleFormat::float32, 48000, 2, false),
                         std::vector<float>(8, 0.5f)),
         0.5f, 0.5f, 8},
        {"float interleaved 0.6 and -0.8",
         bufferOf<float>(AudioFormat(SampleFormat::float32, 48000, 2, true), {0.6f, -0.8f}),
         float(std::sqrt(0.5)), 0.8f, 2},
        {"int32 at half scale",
         bufferOf<int32_t>(AudioFormat(SampleFormat::int32, 48000, 2, false),
                           {1 << 30, -(1 << 30), 1 << 30, 0}),
         float(std::sqrt(0.1875)), 0.5f, 4},
        {"float64 is ignored",
         bufferOf<double>(AudioFormat(SampleFormat::float64, 48000, 1, true), {0.9, 0.9}), 0.0f,
         0.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LevelAccumulator acc;
        acc.add(*c.buffer);
        const auto levels = acc.snapshotAndReset();
        EXPECT_FLOAT_EQ(levels.rms, c.rms);
        EXPECT_FLOAT_EQ(levels.peak, c.peak);
        EXPECT_EQ(levels.sampleCount, c.count);
        // A second snapshot right after finds nothing.
        EXPECT_EQ(acc.snapshotAndReset(), LevelAccumulator::Levels{});
    }
}

TEST(LevelAccumulator, coversExactlyTheValidFramesOfTheBuffersSinceTheLastSnapshot)
{
    LevelAccumulator acc;
    EXPECT_EQ(acc.snapshotAndReset(), LevelAccumulator::Levels{});

    // Frames past frameLength (here 1.0) must not count.
    auto buffer = PcmBuffer::make(AudioFormat(SampleFormat::float32, 48000, 2, false), 100);
    // The second fill overwrites the first 10 frames only, leaving 90 frames of 1.0 that would
    // raise the peak if they were read.
    for (uint32_t c = 0; c < 2; ++c) {
        std::fill_n(buffer->floatChannelData(c), 100, 1.0f);
        std::fill_n(buffer->floatChannelData(c), 10, 0.25f);
    }
    buffer->setFrameLength(10);
    acc.add(*buffer);
    // An empty buffer must change nothing: the count below stays at 10 frames * 2 channels = 20.
    buffer->setFrameLength(0);
    acc.add(*buffer);
    auto levels = acc.snapshotAndReset();
    EXPECT_FLOAT_EQ(levels.rms, 0.25f);
    EXPECT_FLOAT_EQ(levels.peak, 0.25f);
    EXPECT_EQ(levels.sampleCount, 20);

    // Two buffers between snapshots: the peak is the larger, rms over all samples.
    acc.add(*bufferOf<float>(AudioFormat(SampleFormat::float32, 48000, 1, true), {0.1f, -0.1f}));
    // 16384 / 32768 is 0.5, so samples of different types meet on one scale within the same
    // snapshot.
    acc.add(*bufferOf<int16_t>(AudioFormat(SampleFormat::int16, 48000, 1, true), {16384, -16384}));
    levels = acc.snapshotAndReset();
    // The mean square is 0.52 / 4 = 0.13, an RMS of about 0.36; averaging the two buffers' own RMS
    // values would give 0.3.
    EXPECT_FLOAT_EQ(levels.rms, float(std::sqrt((0.01 + 0.01 + 0.25 + 0.25) / 4)));
    EXPECT_FLOAT_EQ(levels.peak, 0.5f);
}

TEST(LevelAccumulator, concurrentAddsAndSnapshotsLoseNoSamples)
{
    LevelAccumulator acc;
    auto buffer = bufferOf<float>(AudioFormat(SampleFormat::float32, 48000, 2, false),
                                  std::vector<float>(960 * 2, 0.5f));
    constexpr int kAdds = 2000;
    std::atomic<bool> done{false};
    // A plain integer is enough: the snapshot thread alone writes it until it is joined, and this
    // thread adds to it only afterwards.
    int64_t taken = 0;
    std::thread snapshots([&] {
        while (!done.load()) {
            taken += acc.snapshotAndReset().sampleCount;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < kAdds; ++i) {
                acc.add(*buffer);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    // Set only after the writers are joined, so that snapshots overlap with the adds for as long
    // as these last.
    done = true;
    snapshots.join();
    // Picks up what was added after the snapshot thread's last pass; without it the total could
    // fall short.
    taken += acc.snapshotAndReset().sampleCount;
    // 2 writers * 2000 adds * 960 frames * 2 channels = 7,680,000 samples.
    EXPECT_EQ(taken, int64_t(2) * kAdds * 960 * 2);
}

} // namespace
} // namespace ql
