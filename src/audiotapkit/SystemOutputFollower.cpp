/*
 * Turns server events and explicit requests into lookups of the source to record. Requests only
 * mark a shared signal under its mutex and wake the follower's thread; that thread clears the
 * marks, queries the server and passes the result to the handler, one round at a time. Nothing is
 * looked up until a first request arrives, so construction alone never calls the handler.
 */
#include "SystemOutputFollower.h"

#include "platform/system/LogCategories.h"

#include <algorithm>

namespace ql {

SystemOutputFollower::SystemOutputFollower(std::shared_ptr<pulse::PulseConnection> connection,
                                           TargetHandler onTarget)
    : m_connection(std::move(connection)), m_onTarget(std::move(onTarget))
{
    // The listener only raises the signal, because the lookup blocks and must stay off the
    // connection's thread.
    m_listenerId =
        m_connection->addEventListener([this](pa_subscription_event_type_t type, uint32_t) {
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            // Sink property changes (volume, ports) come often and change nothing here.
            if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                (facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE)) {
                poke();
            }
        });
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

SystemOutputFollower::~SystemOutputFollower()
{
    // The listener captures `this`, so it goes first. The stop request then ends a wait through
    // its stop token, and the join lets a handler call in progress finish.
    m_connection->removeEventListener(m_listenerId);
    m_thread.request_stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void SystemOutputFollower::Signal::raise()
{
    {
        std::lock_guard lock(mutex);
        pending = true;
    }
    wake.notify_one();
}

void SystemOutputFollower::Signal::raiseAfter(std::chrono::milliseconds delay)
{
    {
        std::lock_guard lock(mutex);
        const auto at = std::chrono::steady_clock::now() + delay;
        // The earlier time is kept: with a look due in 500 ms, a request for 2000 ms changes
        // nothing.
        due = due ? std::min(*due, at) : at;
    }
    wake.notify_one();
}

void SystemOutputFollower::poke()
{
    m_signal->raise();
}

std::function<void()> SystemOutputFollower::poker() const
{
    // Holds the shared signal rather than `this`, which keeps the callable valid after
    // destruction.
    return [signal = m_signal] { signal->raise(); };
}

std::optional<QString>
SystemOutputFollower::monitorToRecord(const std::optional<pulse::SinkDescription>& sink,
                                      const QString& defaultSourceName)
{
    if (!sink || sink->monitorSourceName.isEmpty() ||
        sink->monitorSourceName == defaultSourceName) {
        return std::nullopt;
    }
    return sink->monitorSourceName;
}

std::optional<pulse::SourceDescription>
SystemOutputFollower::resolve(pulse::PulseConnection& connection)
{
    const auto defaults = connection.serverDefaults();
    if (defaults.sinkName.isEmpty()) {
        return std::nullopt;
    }
    const auto monitor =
        monitorToRecord(connection.sinkByName(defaults.sinkName), defaults.sourceName);
    if (!monitor) {
        return std::nullopt;
    }
    return connection.sourceByName(*monitor);
}

std::function<void(std::chrono::milliseconds)> SystemOutputFollower::delayedPoker() const
{
    return [signal = m_signal](std::chrono::milliseconds delay) { signal->raiseAfter(delay); };
}

void SystemOutputFollower::run(std::stop_token stop)
{
    for (;;) {
        {
            std::unique_lock lock(m_signal->mutex);
            Signal& signal = *m_signal;
            while (!signal.pending &&
                   !(signal.due && std::chrono::steady_clock::now() >= *signal.due)) {
                if (signal.due) {
                    signal.wake.wait_until(lock, stop, *signal.due, [&] { return signal.pending; });
                } else {
                    // Also wakes for a new `due`, so the outer loop can switch to the timed wait.
                    signal.wake.wait(lock, stop, [&] { return signal.pending || signal.due; });
                }
                if (stop.stop_requested()) {
                    return;
                }
            }
            // Cleared before the lookup: requests made so far share this round, and one raised
            // during it starts another.
            signal.pending = false;
            signal.due.reset();
        }
        // Stays empty when the lookup throws, so the handler sees a failure just like a missing
        // output.
        std::optional<pulse::SourceDescription> target;
        try {
            target = resolve(*m_connection);
        } catch (const QuorumError& e) {
            qCWarning(lcAudio, "default output lookup failed: %s", qUtf8Printable(e.describe()));
        }
        // A request already pending skips the wait and its stop check, hence this one before the
        // handler.
        if (stop.stop_requested()) {
            return;
        }
        m_onTarget(target);
    }
}

} // namespace ql
