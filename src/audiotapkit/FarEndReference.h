#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace ql {

// The system output's samples as the far-end reference of the microphone's echo canceller:
// mono, at the system stream's rate, keyed by frame position on the capture's timeline
// (position 0 = the timeline's start).
//
// A lock-free single-producer, single-consumer window over the last kCapacitySeconds: the
// writer (the system tap's consumer thread) appends and never waits; when the reader (the
// microphone's delivery thread) falls behind by more than the window, the oldest samples are
// overwritten and the reader gets silence for them. Both sides only ever load and store
// atomics and copy samples.
class FarEndReference
{
public:
    static constexpr int kCapacitySeconds = 8;

    // Writer, once before the first append: the stream's rate. Allocates the window.
    void open(int rate);
    // 0 until open().
    int rate() const { return m_rate.load(std::memory_order_acquire); }

    // Writer: appends frames of interleaved float samples with `channels` channels, mixed down
    // to mono; silence when `interleaved` is null.
    void append(const float* interleaved, int64_t frames, uint32_t channels);
    // Frames appended so far: the position the next append starts at.
    int64_t written() const { return m_written.load(std::memory_order_acquire); }
    // Writer: no more frames will come (the capture's system side stopped).
    void close() { m_closed.store(true, std::memory_order_release); }
    bool closed() const { return m_closed.load(std::memory_order_acquire); }

    // Reader: copies frames [position, position + count) to `out`. False (nothing copied) when
    // they are not all written yet. Frames already overwritten, and those before position 0,
    // come out as silence.
    bool read(int64_t position, int64_t count, float* out) const;

private:
    std::atomic<int> m_rate{0};
    int64_t m_capacity = 0;
    std::unique_ptr<float[]> m_samples;
    std::atomic<int64_t> m_written{0};
    std::atomic<bool> m_closed{false};
};

} // namespace ql
