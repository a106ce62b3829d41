/*
 * Keeps the recent system output as mono samples in a circular buffer, indexed by frame position
 * modulo the capacity. open() has to come first, as append() ignores frames until the buffer
 * exists. append() publishes samples by advancing m_written, and read() compares its range with
 * that count before and after copying.
 */
#include "FarEndReference.h"

#include <algorithm>
#include <cstring>

namespace ql {

void FarEndReference::open(int rate)
{
    if (rate <= 0 || m_samples) {
        return;
    }
    m_capacity = int64_t(rate) * kCapacitySeconds;
    m_samples = std::make_unique<float[]>(size_t(m_capacity));
    // Stored last, so a thread that sees a nonzero rate also sees the capacity and the buffer.
    m_rate.store(rate, std::memory_order_release);
}

void FarEndReference::append(const float* interleaved, int64_t frames, uint32_t channels)
{
    if (!m_samples || frames <= 0 || channels == 0) {
        return;
    }
    int64_t position = m_written.load(std::memory_order_relaxed);
    const float scale = 1.0f / float(channels);
    for (int64_t f = 0; f < frames; ++f, ++position) {
        float sum = 0;
        if (interleaved) {
            for (uint32_t c = 0; c < channels; ++c) {
                sum += interleaved[f * channels + c];
            }
        }
        m_samples[size_t(position % m_capacity)] = sum * scale;
    }
    m_written.store(position, std::memory_order_release);
}

bool FarEndReference::read(int64_t position, int64_t count, float* out) const
{
    if (count <= 0) {
        return true;
    }
    const int64_t written = m_written.load(std::memory_order_acquire);
    if (!m_samples || position + count > written) {
        return false;
    }
    for (int64_t i = 0; i < count; ++i) {
        // Before the timeline's start nothing played.
        out[i] = position + i < 0 ? 0.0f : m_samples[size_t((position + i) % m_capacity)];
    }
    // Whatever the writer may have overwritten meanwhile (positions before the window that
    // ends at its position now) is silence; checked after the copy.
    const int64_t oldest = m_written.load(std::memory_order_acquire) - m_capacity;
    // At 48 kHz the capacity is 384000: with 400000 frames written, oldest is 16000, and a read
    // from 15990 gets its first 10 samples zeroed.
    for (int64_t i = 0; i < count && position + i < oldest; ++i) {
        out[i] = 0;
    }
    return true;
}

} // namespace ql
