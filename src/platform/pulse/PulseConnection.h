#pragma once

#include "contracts/QuorumError.h"

#include <QString>

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ql::pulse {

// Connecting to the sound server failed. The message is "PulseAudio: " followed by the
// library's own text; code() is the PulseAudio error code (PA_ERR_...).
class PulseConnectError : public PlatformError
{
public:
    PulseConnectError(int code, QString message) : PlatformError(std::move(message)), m_code(code)
    {}
    int code() const { return m_code; }

private:
    int m_code;
};

// A capture source as the server describes it.
struct SourceDescription
{
    QString name;
    uint32_t index = PA_INVALID_INDEX;
    uint32_t rate = 0;
    uint8_t channels = 0;
    pa_channel_map channelMap{};
    bool isMonitor = false;
};

// An output device as the server describes it; monitorSourceName names the source that
// records what it plays.
struct SinkDescription
{
    QString name;
    uint32_t index = PA_INVALID_INDEX;
    QString monitorSourceName;
    uint32_t rate = 0;
    uint8_t channels = 0;
    // What the sink reports between a sample entering it and its being played (a Bluetooth
    // speaker: 150-250 ms); its monitor hears the sample that much before the room does.
    uint64_t latencyUsec = 0;
};

// "PulseAudio: <pa_strerror(code)>".
QString pulseMessage(int code);

// One connection to the sound server: a pa_threaded_mainloop with its own thread and one
// pa_context. Every callback of the connection and of its streams runs on that thread with the
// mainloop lock held.
//
// The synchronous queries below may be called from any thread except the connection's own
// thread; they block until the server answers (or the connection fails) and throw
// PulseConnectError when the connection is gone. Event listeners run on the connection's
// thread and must not block.
class PulseConnection
{
public:
    // The connection shared by every capture object of the process, made on first use and
    // kept while anyone holds it; a connection that has failed is replaced on the next call.
    // The server is libpulse's default (PULSE_SERVER, then the user's runtime directory); a
    // server is never spawned. Throws PulseConnectError.
    static std::shared_ptr<PulseConnection> shared();

    // A connection of its own to `server` (empty = default), for probes. Throws
    // PulseConnectError when the server refuses or cannot be reached within `timeout`.
    static std::shared_ptr<PulseConnection> open(const QString& server,
                                                 std::chrono::milliseconds timeout);

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* mainloop() const { return m_mainloop; }
    pa_context* context() const { return m_context; }
    bool isReady() const;
    // True on the connection's own thread (where the lock is already held).
    bool inConnectionThread() const;

    // Holds the mainloop lock, except on the connection's own thread, which already holds it.
    class Lock
    {
    public:
        explicit Lock(const PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_mainloop = nullptr;
    };

    // How long a query, or a stream's opening, may wait for the server: a stalled server must
    // not hang a stop or a quit.
    static constexpr std::chrono::milliseconds kReplyLimit{3000};

    // A time limit on the mainloop (Lock held for its whole life): a timer that wakes the
    // waiters when the limit passes.
    class Deadline
    {
    public:
        Deadline(const PulseConnection& connection, std::chrono::milliseconds limit);
        ~Deadline();
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;
        bool passed() const { return m_passed; }

    private:
        static void fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
        pa_threaded_mainloop* m_mainloop;
        pa_time_event* m_timer = nullptr;
        bool m_passed = false; // connection thread sets it under the lock
    };

    // Waits (with the Lock held) until the operation is no longer running, at most `limit`;
    // unrefs it. Throws PulseConnectError when the connection failed meanwhile or the server
    // did not answer in time (PA_ERR_TIMEOUT; the operation is cancelled).
    void waitFor(pa_operation* operation, std::chrono::milliseconds limit = kReplyLimit);
    // Wakes waitFor() and other waiters; for callbacks on the connection's thread.
    void signal() const;

    // Synchronous queries (not on the connection's thread).
    struct ServerDefaults
    {
        QString sinkName;
        QString sourceName;
    };
    ServerDefaults serverDefaults();
    std::optional<SourceDescription> sourceByName(const QString& name);
    std::vector<SourceDescription> sources();
    std::optional<SinkDescription> sinkByName(const QString& name);

    // Server events (facility | type, index), delivered on the connection's thread. The
    // connection subscribes to server, source and sink events. Returns an id for removal.
    using EventListener = std::function<void(pa_subscription_event_type_t, uint32_t)>;
    int addEventListener(EventListener listener);
    void removeEventListener(int id);

    int lastError() const;

private:
    PulseConnection();
    void connect(const QString& server, std::chrono::milliseconds timeout);
    static void contextStateCallback(pa_context* context, void* self);
    static void subscribeCallback(pa_context* context, pa_subscription_event_type_t type,
                                  uint32_t index, void* self);

    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    std::map<int, EventListener> m_listeners; // guarded by the mainloop lock
    int m_nextListenerId = 1;
};

} // namespace ql::pulse
