#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ql {

// Wakes a ring buffer's consumer thread when there is work for it, without polling.
//
// The producer (a real-time read callback) calls notifyIfAtLeast() after its pushes: when the
// bytes stored reach the consumer's threshold it bumps a 32-bit sequence number and, only when
// the consumer is asleep, wakes it with one FUTEX_WAKE. No lock, no allocation, never blocks:
// wait-free for the producer. A stop request calls notify() too.
//
// The consumer loops: seen = sequence(); if (stop requested) leave; if (enough is stored) take
// it and go on; otherwise waitForChange(seen). A notification after sequence() has changed the
// value, and FUTEX_WAIT only sleeps while the value is still `seen`, so no wake-up is lost.
// Spurious wake-ups are possible (the producer's view of the stored bytes is an upper bound);
// the consumer simply checks again.
//
// The same thing as std::atomic<uint32_t>::wait()/notify_one(), which are futex based on Linux
// too, without libstdc++'s spinning and sched_yield() calls before each sleep.
//
// Threading: one consumer; the producer and any number of other threads may notify.
class ConsumerWakeup
{
public:
    explicit ConsumerWakeup(int64_t thresholdBytes) noexcept : m_threshold(thresholdBytes) {}
    ConsumerWakeup(const ConsumerWakeup&) = delete;
    ConsumerWakeup& operator=(const ConsumerWakeup&) = delete;

    int64_t thresholdBytes() const noexcept { return m_threshold; }

    // Real-time safe. Wakes the consumer when `storedBytes` reaches the threshold.
    void notifyIfAtLeast(int64_t storedBytes) noexcept
    {
        if (storedBytes >= m_threshold) {
            notify();
        }
    }

    // Real-time safe; any thread.
    void notify() noexcept
    {
        // Sequentially consistent with the consumer's store of m_sleeping in waitForChange():
        // either we see it asleep (or about to be) and wake it, or its FUTEX_WAIT sees the new
        // value and does not sleep.
        m_sequence.fetch_add(1, std::memory_order_seq_cst);
        if (m_sleeping.load(std::memory_order_seq_cst) != 0) {
            futex(FUTEX_WAKE_PRIVATE, INT_MAX);
        }
    }

    // Consumer: the value to hand to waitForChange(), read before checking the ring.
    uint32_t sequence() const noexcept { return m_sequence.load(std::memory_order_seq_cst); }

    // Consumer: blocks until the sequence differs from `seen` (returns at once if it already
    // does).
    void waitForChange(uint32_t seen) noexcept
    {
        m_sleeping.store(1, std::memory_order_seq_cst);
        while (m_sequence.load(std::memory_order_seq_cst) == seen) {
            futex(FUTEX_WAIT_PRIVATE, seen); // EINTR, EAGAIN, spurious: check again
        }
        m_sleeping.store(0, std::memory_order_relaxed);
    }

private:
    void futex(int op, uint32_t value) noexcept
    {
        static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_sequence), op, value, nullptr, nullptr,
                  0);
    }

    const int64_t m_threshold;
    std::atomic<uint32_t> m_sequence{0};
    std::atomic<uint32_t> m_sleeping{0};
};

} // namespace ql
