#pragma once

#include "AudioFormat.h"

#include <cstddef>
#include <memory>

namespace ql {

// Frames of one format in memory: one plane per channel (non-interleaved) or one plane holding
// all channels (interleaved). Buffers travel between threads as shared pointers; whoever holds
// the only reference may write to it.
class PcmBuffer
{
public:
    // Null when the format is invalid or the capacity is zero.
    static std::shared_ptr<PcmBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

    const AudioFormat& format() const { return m_format; }
    uint32_t frameCapacity() const { return m_frameCapacity; }
    uint32_t frameLength() const { return m_frameLength; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames)
    {
        m_frameLength = frames > m_frameCapacity ? m_frameCapacity : frames;
    }

    uint32_t planeCount() const { return m_format.planeCount(); }
    // Bytes in one plane at full capacity.
    size_t bytesPerPlane() const
    {
        return size_t(m_frameCapacity) * size_t(m_format.bytesPerFrame());
    }
    std::byte* plane(uint32_t index);
    const std::byte* plane(uint32_t index) const;

    // Typed access to one plane (channel index for non-interleaved buffers, 0 for interleaved);
    // null when the buffer holds another sample type or the index is out of range.
    float* floatChannelData(uint32_t index);
    const float* floatChannelData(uint32_t index) const;
    int16_t* int16ChannelData(uint32_t index);
    int32_t* int32ChannelData(uint32_t index);
    double* doubleChannelData(uint32_t index);

    // A deep copy holding the same frames (capacity = frameLength, at least 1).
    std::shared_ptr<PcmBuffer> copy() const;

    PcmBuffer(const AudioFormat& format, uint32_t frameCapacity);

private:
    template <typename T> T* typed(uint32_t index, SampleFormat expected) const;

    AudioFormat m_format;
    uint32_t m_frameCapacity = 0;
    uint32_t m_frameLength = 0;
    std::unique_ptr<std::byte[]> m_storage;
};

using PcmBufferPtr = std::shared_ptr<PcmBuffer>;

} // namespace ql
