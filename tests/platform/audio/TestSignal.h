#pragma once

// Deterministic test audio: every sample is exactly representable at the stored bit depth, so
// lossless round trips can be compared for equality.

#include "contracts/PcmBuffer.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace ql::test {

// Sample `frame` of `channel`, quantised to `bits` (16 or 24): a tone plus a channel-dependent
// ramp of noise so that channels differ and nothing is periodic.
inline float signalSample(int64_t frame, uint32_t channel, int bits, double rate = 48000)
{
    const double tone = 0.45 * std::sin(2 * M_PI * 440.0 * double(frame) / rate + channel);
    uint32_t h = uint32_t(frame) * 2654435761u ^ (channel + 1) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const double noise = (double(h & 0xffff) / 65535.0 - 0.5) * 0.1;
    const double scale = double(int64_t(1) << (bits - 1));
    return float(std::lround((tone + noise) * scale) / scale);
}

// Fills the buffer's capacity with frames starting at `firstFrame` in the buffer's own sample
// format (float, int16 or int32, interleaved or not) and sets its frame length.
inline void fillSignal(PcmBuffer& buffer, int64_t firstFrame, int bits)
{
    const AudioFormat& f = buffer.format();
    const uint32_t channels = f.channelCount();
    for (uint32_t i = 0; i < buffer.frameCapacity(); ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            const float v = signalSample(firstFrame + i, c, bits, f.sampleRate());
            const uint32_t plane = f.isInterleaved() ? 0 : c;
            const size_t index = f.isInterleaved() ? size_t(i) * channels + c : i;
            switch (f.commonFormat()) {
            case SampleFormat::float32:
                buffer.floatChannelData(plane)[index] = v;
                break;
            case SampleFormat::float64:
                buffer.doubleChannelData(plane)[index] = v;
                break;
            case SampleFormat::int16:
                buffer.int16ChannelData(plane)[index] = int16_t(std::lround(v * 32768.0));
                break;
            case SampleFormat::int32:
                buffer.int32ChannelData(plane)[index] =
                    int32_t(std::lround(double(v) * 2147483648.0));
                break;
            case SampleFormat::other:
                break;
            }
        }
    }
    buffer.setFrameLength(buffer.frameCapacity());
}

} // namespace ql::test
