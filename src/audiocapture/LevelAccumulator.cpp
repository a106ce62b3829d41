/*
 * Turns PCM buffers of several sample types into one running sum of squares, sample count and
 * peak, which a snapshot converts to RMS and clears. Each buffer is summed into a local Sums
 * first, and the shared totals are touched only in a short locked step at the end, so a snapshot
 * sees a buffer either whole or not at all.
 */
#include "LevelAccumulator.h"

#include <algorithm>
#include <cmath>

namespace ql {

namespace {

struct Sums
{
    double sumSq = 0;
    float peak = 0;
};

template <typename T> void accumulate(const T* data, size_t count, float scale, Sums& sums)
{
    double sumSq = 0;
    float peak = 0;
    for (size_t i = 0; i < count; ++i) {
        const float v = float(data[i]) * scale;
        sumSq += double(v) * double(v);
        peak = std::max(peak, std::fabs(v));
    }
    sums.sumSq += sumSq;
    sums.peak = std::max(sums.peak, peak);
}

template <typename T> void accumulatePlanes(const PcmBuffer& buffer, float scale, Sums& sums)
{
    const AudioFormat& f = buffer.format();
    // 480 stereo frames give 960 samples per plane when interleaved, and 480 when each channel has
    // its own plane.
    const size_t perPlane =
        size_t(buffer.frameLength()) * (f.isInterleaved() ? f.channelCount() : 1);
    for (uint32_t p = 0; p < buffer.planeCount(); ++p) {
        accumulate(reinterpret_cast<const T*>(buffer.plane(p)), perPlane, scale, sums);
    }
}

} // namespace

void LevelAccumulator::add(const PcmBuffer& buffer)
{
    const AudioFormat& f = buffer.format();
    const uint32_t frames = buffer.frameLength();
    if (frames == 0 || f.channelCount() == 0) {
        return;
    }
    Sums sums;
    switch (f.commonFormat()) {
    case SampleFormat::float32:
        accumulatePlanes<float>(buffer, 1.0f, sums);
        break;
    case SampleFormat::int16:
        // Full scale becomes 1.0: -32768 maps to -1.0 and 16384 to 0.5.
        accumulatePlanes<int16_t>(buffer, 1.0f / 32768.0f, sums);
        break;
    case SampleFormat::int32:
        accumulatePlanes<int32_t>(buffer, 0x1p-31f, sums);
        break;
    case SampleFormat::float64:
    case SampleFormat::other:
        // Leaving before the count is raised keeps unsupported buffers from diluting the RMS.
        return;
    }
    const int64_t count = int64_t(frames) * int64_t(f.channelCount());
    std::lock_guard lock(m_lock);
    m_sumSq += sums.sumSq;
    m_sampleCount += count;
    m_peakValue = std::max(m_peakValue, sums.peak);
}

LevelAccumulator::Levels LevelAccumulator::snapshotAndReset()
{
    double sumSq;
    int64_t count;
    float peak;
    {
        std::lock_guard lock(m_lock);
        sumSq = m_sumSq;
        count = m_sampleCount;
        peak = m_peakValue;
        m_sumSq = 0;
        m_sampleCount = 0;
        m_peakValue = 0;
    }
    // Without samples the division below would be 0 / 0.
    if (count <= 0) {
        return {};
    }
    // Samples 0.5 and -0.5 give a sum of 0.5 over 2, so an RMS of 0.5.
    return {float(std::sqrt(sumSq / double(count))), peak, count};
}

} // namespace ql
