/*
 * Describes PCM sample layouts and holds their samples in one zeroed block, with planes laid end
 * to end. The format gives the bytes per frame, the plane accessors turn an index into an offset
 * in the block, and the typed accessors add a format check. Pointers they return point into the
 * buffer's own storage.
 */
#include "PcmBuffer.h"

#include <algorithm>
#include <cstring>

namespace ql {

bool AudioFormat::isValid() const
{
    return m_sampleRate > 0 && m_channelCount >= 1 && m_channelCount <= 64 &&
           m_commonFormat != SampleFormat::other;
}

int AudioFormat::bytesPerSample() const
{
    switch (m_commonFormat) {
    case SampleFormat::float32:
        return 4;
    case SampleFormat::float64:
        return 8;
    case SampleFormat::int16:
        return 2;
    case SampleFormat::int32:
        return 4;
    case SampleFormat::other:
        return 0;
    }
    return 0;
}

int AudioFormat::bytesPerFrame() const
{
    // Counts bytes within one plane: two int16 channels take 4 bytes interleaved, but 2 in each
    // plane when deinterleaved.
    return bytesPerSample() * (m_interleaved ? int(m_channelCount) : 1);
}

QString AudioFormat::description() const
{
    // Indexed by the enum's numeric value, so the names must stay in the order of SampleFormat.
    static const char* const names[] = {"Float32", "Float64", "Int16", "Int32", "other"};
    return QStringLiteral("%1 ch, %2 Hz, %3, %4")
        .arg(m_channelCount)
        .arg(m_sampleRate)
        .arg(QLatin1String(names[int(m_commonFormat)]),
             m_interleaved ? QStringLiteral("interleaved") : QStringLiteral("deinterleaved"));
}

// Returns null for an unusable format or zero capacity, so callers must check the result.
std::shared_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, uint32_t frameCapacity)
{
    if (!format.isValid() || frameCapacity == 0) {
        return nullptr;
    }
    return std::make_shared<PcmBuffer>(format, frameCapacity);
}

PcmBuffer::PcmBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : m_format(format), m_frameCapacity(frameCapacity),
      m_storage(new std::byte[bytesPerPlane() * format.planeCount()]())
{}

std::byte* PcmBuffer::plane(uint32_t index)
{
    return index < planeCount() ? m_storage.get() + index * bytesPerPlane() : nullptr;
}

const std::byte* PcmBuffer::plane(uint32_t index) const
{
    return index < planeCount() ? m_storage.get() + index * bytesPerPlane() : nullptr;
}

template <typename T> T* PcmBuffer::typed(uint32_t index, SampleFormat expected) const
{
    // Samples are never converted: asking for another type than the stored one gives null, as does
    // an index past the last plane. The index counts planes, not channels.
    if (m_format.commonFormat() != expected || index >= planeCount()) {
        return nullptr;
    }
    return reinterpret_cast<T*>(m_storage.get() + index * bytesPerPlane());
}

float* PcmBuffer::floatChannelData(uint32_t i)
{
    return typed<float>(i, SampleFormat::float32);
}
const float* PcmBuffer::floatChannelData(uint32_t i) const
{
    return typed<float>(i, SampleFormat::float32);
}
int16_t* PcmBuffer::int16ChannelData(uint32_t i)
{
    return typed<int16_t>(i, SampleFormat::int16);
}
int32_t* PcmBuffer::int32ChannelData(uint32_t i)
{
    return typed<int32_t>(i, SampleFormat::int32);
}
double* PcmBuffer::doubleChannelData(uint32_t i)
{
    return typed<double>(i, SampleFormat::float64);
}

std::shared_ptr<PcmBuffer> PcmBuffer::copy() const
{
    // The copy's capacity shrinks to the frames in use, with at least one so that an empty buffer
    // still gets storage.
    auto out = std::make_shared<PcmBuffer>(m_format, std::max<uint32_t>(m_frameLength, 1));
    // Widened before multiplying so that long buffers do not overflow 32 bits. Only used frames
    // are copied, from each plane.
    const size_t bytes = size_t(m_frameLength) * size_t(m_format.bytesPerFrame());
    for (uint32_t p = 0; p < planeCount(); ++p) {
        std::memcpy(out->plane(p), plane(p), bytes);
    }
    out->m_frameLength = m_frameLength;
    return out;
}

} // namespace ql
