#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace ql {

// What the system tap's consumer needs besides the ring's bytes to keep the system file on the
// capture's timeline: where bytes never reached the ring (a gap the server reported, a push the
// full ring refused), where a new stream took over, and the instants that anchor positions.
//
// Byte positions are counted in ring bytes: the bytes the producer has stored so far, which is
// also what the consumer has taken off the ring once it has read that far.
//
// Threading: notePushed()/noteLost()/noteFirstFrame() on the producer's thread (the sound
// server connection's thread, real-time: relaxed and release atomics only); addSplice() on the
// thread that switches streams, while no read callback can run (under the connection's lock);
// the rest on the consumer's thread.
class TapTimelineLedger
{
public:
    struct Splice
    {
        int64_t ringBytes = 0;         // the new stream's first byte lands here in the ring
        int64_t steadyNanoseconds = 0; // when the source recorded that byte
    };

    // Producer: `bytes` stored in the ring.
    void notePushed(int64_t bytes) noexcept
    {
        m_pushed.store(m_pushed.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    }
    // Producer: `bytes` of the stream that did not reach the ring, right after what is stored.
    void noteLost(int64_t bytes) noexcept
    {
        m_lostAt.store(m_pushed.load(std::memory_order_relaxed), std::memory_order_relaxed);
        m_lost.fetch_add(bytes, std::memory_order_release);
    }
    // Producer: the first stream's first frame (later reports are ignored). Real-time safe.
    void noteFirstFrame(int64_t steadyNanoseconds) noexcept
    {
        int64_t expected = 0;
        if (steadyNanoseconds > 0) {
            m_firstFrame.compare_exchange_strong(expected, steadyNanoseconds,
                                                 std::memory_order_acq_rel);
        }
    }
    int64_t firstFrame() const noexcept { return m_firstFrame.load(std::memory_order_acquire); }
    int64_t pushedBytes() const noexcept { return m_pushed.load(std::memory_order_relaxed); }

    // Lost bytes so far, and the ring position of the latest loss (read the total first).
    int64_t lostBytes() const noexcept { return m_lost.load(std::memory_order_acquire); }
    int64_t lostAt() const noexcept { return m_lostAt.load(std::memory_order_relaxed); }

    // A new stream takes over at the current ring position; its first byte there was recorded
    // at `steadyNanoseconds`. No read callback may run meanwhile.
    void addSplice(int64_t steadyNanoseconds)
    {
        std::lock_guard guard(m_mutex);
        m_splices.push_back({pushedBytes(), steadyNanoseconds});
    }
    std::optional<Splice> nextSplice() const
    {
        std::lock_guard guard(m_mutex);
        return m_splices.empty() ? std::nullopt : std::optional(m_splices.front());
    }
    void dropSplice()
    {
        std::lock_guard guard(m_mutex);
        if (!m_splices.empty()) {
            m_splices.pop_front();
        }
    }

    // The instant the capture was asked to stop (0 while running): the system file lasts until
    // then even when no stream delivered its end.
    void setStopTime(int64_t steadyNanoseconds)
    {
        m_stopTime.store(steadyNanoseconds, std::memory_order_release);
    }
    int64_t stopTime() const { return m_stopTime.load(std::memory_order_acquire); }

private:
    std::atomic<int64_t> m_pushed{0};
    std::atomic<int64_t> m_lost{0};
    std::atomic<int64_t> m_lostAt{0};
    std::atomic<int64_t> m_firstFrame{0};
    std::atomic<int64_t> m_stopTime{0};
    mutable std::mutex m_mutex; // guards m_splices; never taken by the producer
    std::deque<Splice> m_splices;
};

} // namespace ql
