#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace ql {

// Threads a service starts and does not join (each ends on its own, after its work or a
// cancellation), counted so that the program can wait for them before it ends: a thread that
// outlived main() would run while the process's static objects are destroyed.
//
// Thread-safe. The count outlives the owner: a thread still running when its owner goes
// decrements a count nobody waits for.
class DetachedThreads
{
public:
    DetachedThreads() : m_state(std::make_shared<State>()) {}

    // Runs `job` on a new thread. Everything the job holds is released before the thread
    // counts as ended.
    template <typename F> void start(F&& job)
    {
        {
            const std::lock_guard lock(m_state->mutex);
            ++m_state->running;
        }
        std::thread([state = m_state, work = std::optional(std::forward<F>(job))]() mutable {
            (*work)();
            work.reset();
            const std::lock_guard lock(state->mutex);
            if (--state->running == 0) {
                state->none.notify_all();
            }
        }).detach();
    }

    // Waits until no thread started here runs, at most `limit`; true when none does.
    bool waitUntilNone(std::chrono::milliseconds limit) const
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->none.wait_for(lock, limit, [this] { return m_state->running == 0; });
    }

    int running() const
    {
        const std::lock_guard lock(m_state->mutex);
        return m_state->running;
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable none;
        int running = 0;
    };
    std::shared_ptr<State> m_state;
};

} // namespace ql
