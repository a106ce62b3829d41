#pragma once

#include <QHashFunctions>
#include <QString>

#include <cstdint>

namespace ql {

// Sample type of PCM audio in memory.
enum class SampleFormat
{
    float32,
    float64,
    int16,
    int32,
    other
};

// A PCM format description: sample type, rate, channel count and layout. A default-constructed
// format is invalid.
class AudioFormat
{
public:
    AudioFormat() = default;
    AudioFormat(SampleFormat commonFormat, double sampleRate, uint32_t channelCount,
                bool interleaved)
        : m_commonFormat(commonFormat), m_sampleRate(sampleRate), m_channelCount(channelCount),
          m_interleaved(interleaved)
    {}

    SampleFormat commonFormat() const { return m_commonFormat; }
    double sampleRate() const { return m_sampleRate; }
    uint32_t channelCount() const { return m_channelCount; }
    bool isInterleaved() const { return m_interleaved; }

    // Rate positive, 1 to 64 channels, a known sample type.
    bool isValid() const;
    // Bytes of one sample of one channel (0 for `other`).
    int bytesPerSample() const;
    // Bytes of one frame within one plane: all channels when interleaved, one otherwise.
    int bytesPerFrame() const;
    // Planes of a buffer of this format: 1 when interleaved, one per channel otherwise.
    uint32_t planeCount() const { return m_interleaved ? 1 : m_channelCount; }

    // For messages, e.g. "2 ch, 48000 Hz, Float32, interleaved".
    QString description() const;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

private:
    SampleFormat m_commonFormat = SampleFormat::other;
    double m_sampleRate = 0;
    uint32_t m_channelCount = 0;
    bool m_interleaved = false;
};

inline size_t qHash(const AudioFormat& f, size_t seed = 0)
{
    return qHashMulti(seed, int(f.commonFormat()), f.sampleRate(), f.channelCount(),
                      f.isInterleaved());
}

} // namespace ql
