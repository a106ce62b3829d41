#pragma once

#include "platform/pulse/PulseConnection.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ql {

// Keeps track of which source records "what the computer plays": the monitor of the server's
// default sink. Server events (default device changed, a sink came or went) and poke() wake a
// thread of its own, which asks the server for the default sink's monitor (through the sink's
// monitor-source name) and hands the answer to `onTarget`: the monitor to record, or nothing
// when no output device is left.
//
// A default sink whose monitor is the default source is no output device for this purpose:
// recording it would put the microphone into the system side.
//
// onTarget runs on the follower's thread and may block on the connection (it is never the
// connection's thread). Construct and destroy off the connection's thread; no call of onTarget
// happens after the destructor returns.
class SystemOutputFollower
{
public:
    using TargetHandler = std::function<void(const std::optional<pulse::SourceDescription>&)>;

    SystemOutputFollower(std::shared_ptr<pulse::PulseConnection> connection,
                         TargetHandler onTarget);
    ~SystemOutputFollower();
    SystemOutputFollower(const SystemOutputFollower&) = delete;
    SystemOutputFollower& operator=(const SystemOutputFollower&) = delete;

    // Asks for a new look at the server (any thread, never blocks).
    void poke();
    // The same as a callable that stays safe to call after the follower is gone.
    std::function<void()> poker() const;
    // A callable that asks for a look once `delay` has passed (any thread, never blocks; safe
    // after the follower is gone). The earliest pending request counts.
    std::function<void(std::chrono::milliseconds)> delayedPoker() const;

    // The monitor source to record for these server defaults; nothing when there is no default
    // sink, it has no monitor, or its monitor is the default source.
    static std::optional<QString> monitorToRecord(const std::optional<pulse::SinkDescription>& sink,
                                                  const QString& defaultSourceName);

    // The monitor to record now, asked of the server (blocks; not on the connection's thread).
    // Throws PulseConnectError when the connection is gone.
    static std::optional<pulse::SourceDescription> resolve(pulse::PulseConnection& connection);

private:
    void run(std::stop_token stop);

    std::shared_ptr<pulse::PulseConnection> m_connection;
    TargetHandler m_onTarget;
    struct Signal
    {
        std::mutex mutex;
        std::condition_variable_any wake;
        bool pending = false;                                     // guarded by mutex
        std::optional<std::chrono::steady_clock::time_point> due; // guarded by mutex
        void raise();
        void raiseAfter(std::chrono::milliseconds delay);
    };
    std::shared_ptr<Signal> m_signal = std::make_shared<Signal>();
    int m_listenerId = 0;
    std::jthread m_thread;
};

} // namespace ql
