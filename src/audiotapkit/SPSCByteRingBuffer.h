#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ql {

// A lock-free byte queue between exactly one producer thread and one consumer thread.
//
// The producer (push) never blocks, allocates or waits, so it may run on a real-time audio
// thread; a push that does not fit is refused whole and counted. The consumer (pop) never
// waits either: telling it that bytes arrived is the callers' business (ConsumerWakeup).
// Bytes only: frame alignment is the callers' business.
//
// Indexes wrap by remainder, so any capacity >= 1 is allowed; one byte always stays free, so a
// buffer of capacity N holds at most N - 1 bytes. `head` is written only by the producer,
// `tail` only by the consumer; each side publishes its index with a release store after
// copying and reads the other side's index with an acquire load, which makes the copied bytes
// visible before the index that announces them.
class SPSCByteRingBuffer
{
public:
    // Allocates `capacity` bytes once. Precondition: capacity >= 1 (a smaller value is a
    // programming error; release builds then use 1).
    explicit SPSCByteRingBuffer(int64_t capacity);
    ~SPSCByteRingBuffer();
    SPSCByteRingBuffer(const SPSCByteRingBuffer&) = delete;
    SPSCByteRingBuffer& operator=(const SPSCByteRingBuffer&) = delete;

    // Producer thread only. Stores all `count` bytes and returns true, or stores nothing, adds
    // one to droppedPushCount() and returns false when they do not fit. count 0 always
    // succeeds and changes nothing; a negative count is refused without being counted.
    // Wait-free; no allocation; at most two copies.
    bool push(const void* source, int64_t count) noexcept;
    // Producer thread only. Like push() with `count` zero bytes: how a gap in the input keeps
    // its length in the byte stream.
    bool pushSilence(int64_t count) noexcept;

    // Consumer thread only. Copies up to `count` bytes in push order and returns how many were
    // copied (0 when empty: the read index is then left untouched). Partial reads are normal.
    int64_t pop(void* destination, int64_t count) noexcept;

    // Bytes stored. Exact from the consumer's side, a lower bound as seen by the consumer while
    // the producer keeps pushing; an upper bound as seen by the producer while the consumer
    // keeps popping.
    int64_t availableForRead() const noexcept;
    // Free bytes (capacity - stored - 1). A lower bound as seen by the producer.
    int64_t availableForWrite() const noexcept;
    // Refused pushes (not bytes) since construction; relaxed read, any thread.
    int64_t droppedPushCount() const noexcept;

    int64_t capacity() const noexcept { return m_capacity; }

private:
    bool store(const void* source, int64_t count) noexcept; // source null: zero bytes

    std::unique_ptr<std::byte[]> m_storage;
    const int64_t m_capacity;
    alignas(64) std::atomic<int64_t> m_head{0};
    alignas(64) std::atomic<int64_t> m_tail{0};
    alignas(64) std::atomic<int64_t> m_droppedPushCount{0};
};

} // namespace ql
