#pragma once

#include <QMetaObject>
#include <QObject>

#include <QCoro/QCoroTask>

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace ql {

// How a stream keeps values its consumer has not taken yet.
struct BufferingPolicy
{
    static BufferingPolicy unbounded() { return {false, 0}; }
    // Keeps the newest n undelivered values; yielding into a full buffer drops the oldest.
    static BufferingPolicy bufferingNewest(std::size_t n) { return {true, n}; }

    bool bounded = false;
    std::size_t limit = 0;
};

enum class YieldResult
{
    enqueued,
    dropped,
    terminated
};
enum class StreamTermination
{
    finished,
    cancelled
};

namespace detail {

template <typename T> struct StreamState
{
    explicit StreamState(BufferingPolicy p) : policy(p) {}

    struct AsyncWaiter
    {
        std::coroutine_handle<> handle;
        QObject* context = nullptr; // lives on the awaiting thread; resumption is posted to it
        std::uint64_t generation = 0;
    };

    std::mutex mutex;
    std::condition_variable_any wake;
    BufferingPolicy policy;
    std::deque<T> buffer;
    bool finished = false;    // no more values will come
    bool terminated = false;  // termination handler ran or is due; yields are refused
    std::exception_ptr error; // delivered once, after the buffered values
    std::uint64_t readerGeneration = 0;
    int blockedReaders = 0; // threads inside wake.wait(), so yields skip needless notifies
    std::optional<AsyncWaiter> waiter;
    std::function<void(StreamTermination)> onTermination;

    // Called with the lock held: wakes blocking readers and posts the waiting coroutine.
    void wakeAllLocked()
    {
        if (blockedReaders > 0) {
            wake.notify_all();
        }
        if (waiter) {
            const auto handle = waiter->handle;
            QMetaObject::invokeMethod(
                waiter->context, [handle] { handle.resume(); }, Qt::QueuedConnection);
            waiter.reset();
        }
    }

    // Ends the stream; runs the termination handler once, outside the lock.
    void terminate(StreamTermination how, std::exception_ptr failure, bool dropBuffered)
    {
        std::function<void(StreamTermination)> handler;
        {
            std::lock_guard lock(mutex);
            if (terminated) {
                return;
            }
            terminated = true;
            finished = true;
            error = std::move(failure);
            if (dropBuffered) {
                buffer.clear();
            }
            handler = std::move(onTermination);
            onTermination = nullptr;
            wakeAllLocked();
        }
        if (handler) {
            handler(how);
        }
    }
};

// Held by every consumer-side handle; when the last one goes, the stream is cancelled.
template <typename T> struct ConsumerLife
{
    explicit ConsumerLife(std::shared_ptr<StreamState<T>> s) : state(std::move(s)) {}
    ConsumerLife(const ConsumerLife&) = delete;
    ConsumerLife& operator=(const ConsumerLife&) = delete;
    std::shared_ptr<StreamState<T>> state;
    ~ConsumerLife() { state->terminate(StreamTermination::cancelled, nullptr, true); }
};

} // namespace detail

// An asynchronous sequence of values with one consumer and any number of producers.
//
// Producers use the Continuation (any thread, never blocks). The consumer makes a Reader and
// takes values either blocking on a worker thread (next(stop_token)) or by co_await on a thread
// with a Qt event loop (co_await reader.nextAsync()). Making a new Reader replaces the previous
// one: the old reader's pending and later waits end with no value.
//
// The stream ends after finish(): buffered values are still delivered, then the end (or, after
// finish(error), the error once, thrown from next()/nextAsync()). When every consumer-side
// handle (AsyncStream copies and Readers) is gone, the stream is cancelled: buffered values are
// dropped, later yields report `terminated`. The termination handler runs once, on whichever
// thread ends the stream.
template <typename T> class AsyncStream
{
    using State = detail::StreamState<T>;

public:
    class Continuation
    {
    public:
        Continuation() = default;

        YieldResult yield(T value) const
        {
            if (!m_state) {
                return YieldResult::terminated;
            }
            State& s = *m_state;
            std::lock_guard lock(s.mutex);
            if (s.terminated || s.finished) {
                return YieldResult::terminated;
            }
            YieldResult result = YieldResult::enqueued;
            if (s.policy.bounded) {
                if (s.policy.limit == 0) {
                    return YieldResult::dropped;
                }
                if (s.buffer.size() >= s.policy.limit) {
                    s.buffer.pop_front();
                    result = YieldResult::dropped;
                }
            }
            s.buffer.push_back(std::move(value));
            s.wakeAllLocked();
            return result;
        }

        // Ends the stream normally; values already buffered are still delivered.
        void finish() const
        {
            if (m_state) {
                m_state->terminate(StreamTermination::finished, nullptr, false);
            }
        }

        // Ends the stream with an error, thrown to the consumer after the buffered values.
        void finish(std::exception_ptr error) const
        {
            if (m_state) {
                m_state->terminate(StreamTermination::finished, std::move(error), false);
            }
        }

        // Runs once when the stream finishes or its consumer goes away (then at once if it
        // already has).
        void setOnTermination(std::function<void(StreamTermination)> handler) const
        {
            if (!m_state) {
                return;
            }
            {
                std::lock_guard lock(m_state->mutex);
                if (!m_state->terminated) {
                    m_state->onTermination = std::move(handler);
                    return;
                }
            }
            handler(StreamTermination::cancelled);
        }

        bool isTerminated() const
        {
            if (!m_state) {
                return true;
            }
            std::lock_guard lock(m_state->mutex);
            return m_state->terminated;
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<State> s) : m_state(std::move(s)) {}
        std::shared_ptr<State> m_state;
    };

    class Reader
    {
    public:
        Reader() = default;
        Reader(Reader&&) noexcept = default;
        Reader& operator=(Reader&& other) noexcept
        {
            if (this != &other) {
                detachWaiter();
                m_life = std::move(other.m_life);
                m_generation = other.m_generation;
                m_context = std::move(other.m_context);
            }
            return *this;
        }
        ~Reader() { detachWaiter(); }

        bool isValid() const { return m_life != nullptr; }

        // True while this reader is the stream's consumer (no newer reader has been made).
        bool isCurrent() const
        {
            if (!m_life) {
                return false;
            }
            std::lock_guard lock(m_life->state->mutex);
            return m_life->state->readerGeneration == m_generation;
        }

        // Blocks until a value comes (returned), the stream ends (nullopt; a failing stream's
        // error is thrown once), this reader is replaced, or `stop` is requested (nullopt).
        std::optional<T> next(std::stop_token stop = {})
        {
            if (!m_life) {
                return std::nullopt;
            }
            State& s = *m_life->state;
            std::unique_lock lock(s.mutex);
            for (;;) {
                if (auto ready = takeLocked(s)) {
                    return std::move(*ready);
                }
                if (stop.stop_requested()) {
                    return std::nullopt;
                }
                ++s.blockedReaders;
                s.wake.wait(lock, stop, [&] { return hasOutcomeLocked(s); });
                --s.blockedReaders;
            }
        }

        // The awaitable form of next(), for the thread that owns an event loop (GUI thread).
        QCoro::Task<std::optional<T>> nextAsync()
        {
            for (;;) {
                if (!m_life) {
                    co_return std::nullopt;
                }
                {
                    State& s = *m_life->state;
                    std::unique_lock lock(s.mutex);
                    if (auto ready = takeLocked(s)) {
                        co_return std::move(*ready);
                    }
                }
                co_await WaitAwaiter{this};
            }
        }

    private:
        friend class AsyncStream;
        using Taken = std::optional<std::optional<T>>;

        Reader(std::shared_ptr<detail::ConsumerLife<T>> life, std::uint64_t generation)
            : m_life(std::move(life)), m_generation(generation)
        {}

        bool hasOutcomeLocked(const State& s) const
        {
            return s.readerGeneration != m_generation || !s.buffer.empty() || s.finished;
        }

        // With the lock held: a value, an end (inner nullopt), or nothing yet (outer nullopt).
        Taken takeLocked(State& s)
        {
            if (s.readerGeneration != m_generation) {
                return std::optional<T>{};
            }
            if (!s.buffer.empty()) {
                std::optional<T> value(std::move(s.buffer.front()));
                s.buffer.pop_front();
                return value;
            }
            if (s.finished) {
                if (s.error) {
                    auto error = std::exchange(s.error, nullptr);
                    std::rethrow_exception(error);
                }
                return std::optional<T>{};
            }
            return std::nullopt;
        }

        struct WaitAwaiter
        {
            Reader* reader;
            bool await_ready() const noexcept { return false; }
            bool await_suspend(std::coroutine_handle<> handle)
            {
                State& s = *reader->m_life->state;
                std::lock_guard lock(s.mutex);
                if (reader->hasOutcomeLocked(s)) {
                    return false;
                }
                if (!reader->m_context) {
                    reader->m_context = std::make_unique<QObject>();
                }
                s.waiter = typename State::AsyncWaiter{handle, reader->m_context.get(),
                                                       reader->m_generation};
                return true;
            }
            void await_resume() const noexcept {}
        };

        // A reader destroyed while its coroutine waits (the task was dropped) withdraws the
        // waiter; a resumption already posted dies with the context object.
        void detachWaiter()
        {
            if (!m_life) {
                return;
            }
            State& s = *m_life->state;
            std::lock_guard lock(s.mutex);
            if (s.waiter && s.waiter->context == m_context.get()) {
                s.waiter.reset();
            }
        }

        std::shared_ptr<detail::ConsumerLife<T>> m_life;
        std::uint64_t m_generation = 0;
        std::unique_ptr<QObject> m_context;
    };

    AsyncStream() = default;

    static std::pair<AsyncStream, Continuation>
    make(BufferingPolicy policy = BufferingPolicy::unbounded())
    {
        auto state = std::make_shared<State>(policy);
        auto life = std::make_shared<detail::ConsumerLife<T>>(state);
        return {AsyncStream(std::move(life)), Continuation(state)};
    }

    bool isValid() const { return m_life != nullptr; }

    // The one consumer from now on; an earlier reader's waits end with no value.
    Reader reader() const
    {
        if (!m_life) {
            return Reader();
        }
        State& s = *m_life->state;
        std::lock_guard lock(s.mutex);
        ++s.readerGeneration;
        s.wakeAllLocked();
        return Reader(m_life, s.readerGeneration);
    }

private:
    explicit AsyncStream(std::shared_ptr<detail::ConsumerLife<T>> life) : m_life(std::move(life)) {}
    std::shared_ptr<detail::ConsumerLife<T>> m_life;
};

} // namespace ql
