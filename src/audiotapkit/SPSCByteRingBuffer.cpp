/*
 * Moves bytes from one thread to another through a fixed circular array, without locks. push() and
 * pushSilence() share store(), which copies first and then advances m_head; pop() copies out and
 * then advances m_tail. Each index stays within 0 to capacity - 1, and equal indexes mean empty.
 */
#include "SPSCByteRingBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace ql {

SPSCByteRingBuffer::SPSCByteRingBuffer(int64_t capacity)
    : m_capacity(std::max<int64_t>(capacity, 1))
{
    assert(capacity >= 1 && "SPSCByteRingBuffer capacity must be at least 1");
    // Allocated in the body because m_storage is declared before m_capacity and would be
    // initialised first. The bytes start uninitialised, but pop() reads only what a push has
    // published.
    m_storage.reset(new std::byte[size_t(m_capacity)]);
}

SPSCByteRingBuffer::~SPSCByteRingBuffer() = default;

bool SPSCByteRingBuffer::push(const void* source, int64_t count) noexcept
{
    return store(source, count);
}

bool SPSCByteRingBuffer::pushSilence(int64_t count) noexcept
{
    return store(nullptr, count);
}

bool SPSCByteRingBuffer::store(const void* source, int64_t count) noexcept
{
    if (count < 0) {
        return false;
    }
    // Own index plainly; the consumer's index with acquire so that its reads of the bytes we
    // are about to overwrite have completed.
    const int64_t head = m_head.load(std::memory_order_relaxed);
    const int64_t tail = m_tail.load(std::memory_order_acquire);
    // Adding the capacity keeps the remainder from going negative once head has wrapped: capacity
    // 10, head 2, tail 7 gives 5 stored and 4 free.
    const int64_t stored = (head - tail + m_capacity) % m_capacity;
    // The spare byte keeps a full buffer from looking empty, since head can never catch up with
    // tail.
    const int64_t freeBytes = m_capacity - stored - 1;
    if (freeBytes < count) {
        m_droppedPushCount.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (count == 0) {
        return true;
    }
    const auto* src = static_cast<const std::byte*>(source);
    // With capacity 10 and head 8, 4 bytes split into 2 at the end and 2 at the start, and head
    // becomes 2.
    const int64_t first = std::min(m_capacity - head, count);
    if (src) {
        std::memcpy(m_storage.get() + head, src, size_t(first));
        if (first < count) {
            std::memcpy(m_storage.get(), src + first, size_t(count - first));
        }
    } else {
        std::memset(m_storage.get() + head, 0, size_t(first));
        if (first < count) {
            std::memset(m_storage.get(), 0, size_t(count - first));
        }
    }
    // Publish the bytes: release after both copies.
    m_head.store((head + count) % m_capacity, std::memory_order_release);
    return true;
}

int64_t SPSCByteRingBuffer::pop(void* destination, int64_t count) noexcept
{
    // The producer's index with acquire so that the bytes it published are visible.
    const int64_t head = m_head.load(std::memory_order_acquire);
    const int64_t tail = m_tail.load(std::memory_order_relaxed);
    const int64_t stored = (head - tail + m_capacity) % m_capacity;
    // A negative count is treated as 0, so it copies nothing.
    const int64_t n = std::min(stored, std::max<int64_t>(count, 0));
    if (n == 0) {
        return 0;
    }
    auto* dst = static_cast<std::byte*>(destination);
    const int64_t first = std::min(m_capacity - tail, n);
    std::memcpy(dst, m_storage.get() + tail, size_t(first));
    if (first < n) {
        std::memcpy(dst + first, m_storage.get(), size_t(n - first));
    }
    // Hand the space back: release after the copies.
    m_tail.store((tail + n) % m_capacity, std::memory_order_release);
    return n;
}

int64_t SPSCByteRingBuffer::availableForRead() const noexcept
{
    const int64_t head = m_head.load(std::memory_order_acquire);
    const int64_t tail = m_tail.load(std::memory_order_relaxed);
    return (head - tail + m_capacity) % m_capacity;
}

int64_t SPSCByteRingBuffer::availableForWrite() const noexcept
{
    const int64_t tail = m_tail.load(std::memory_order_acquire);
    const int64_t head = m_head.load(std::memory_order_relaxed);
    return m_capacity - (head - tail + m_capacity) % m_capacity - 1;
}

int64_t SPSCByteRingBuffer::droppedPushCount() const noexcept
{
    // Relaxed is enough, as no other data is published through this counter.
    return m_droppedPushCount.load(std::memory_order_relaxed);
}

} // namespace ql
