#pragma once

#include "Endpoint.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <mutex>
#include <optional>

namespace ql::loopback {

// What this process knows of the local engines it talks to, by address ("127.0.0.1:8000"): how
// many of our requests each is working on now, and when it last answered one. Both engine layers
// keep it up to date, and their discovery reads it: an engine that is working for us, or that
// answered before and now only times out, is busy, not gone (the engines answer nothing while
// they transcribe or generate).
//
// Thread-safe; every call takes a short lock and never blocks on the network.
class EnginesInUse
{
public:
    using Clock = std::chrono::steady_clock;

    // The one registry of the process; the engine layers use it unless given another.
    static EnginesInUse& process();

    // Requests of ours the engine at `address` is working on now.
    int requestsInFlight(const QString& address) const;
    bool isInUse(const QString& address) const { return requestsInFlight(address) > 0; }
    // When the engine at `address` last answered a request of ours (a probe or a job).
    std::optional<Clock::time_point> lastAnsweredAt(const QString& address) const;
    bool hasAnswered(const QString& address) const { return lastAnsweredAt(address).has_value(); }

    // The engine at `address` answered a request just now.
    void noteAnswered(const QString& address);
    // Forgets an address that turned out to be no engine (refused the connection, answered as
    // something else), so that a later time-out there is not taken for a busy engine.
    void forget(const QString& address);
    // True the first time `address` is found to be no engine for `reason`: discovery logs each
    // impostor once, not at every probe.
    bool isNewRejection(const QString& address, const QString& reason);

private:
    friend class EngineUse;
    void begin(const QString& address);
    void end(const QString& address);

    struct Entry
    {
        int inFlight = 0;
        std::optional<Clock::time_point> lastAnswered;
    };
    mutable std::mutex m_mutex;
    QHash<QString, Entry> m_entries;    // guarded by m_mutex
    QSet<QString> m_rejectionsReported; // guarded by m_mutex
};

// Marks one request of ours to an engine as in flight for the token's lifetime. Held around each
// transcription upload and each generation, on the thread that waits for the answer.
class EngineUse
{
public:
    explicit EngineUse(QString address, EnginesInUse& registry = EnginesInUse::process());
    explicit EngineUse(const Endpoint& endpoint, EnginesInUse& registry = EnginesInUse::process())
        : EngineUse(endpoint.hostPort(), registry)
    {}
    ~EngineUse();
    EngineUse(const EngineUse&) = delete;
    EngineUse& operator=(const EngineUse&) = delete;

    // The engine answered the request.
    void answered();

private:
    EnginesInUse& m_registry;
    QString m_address;
};

} // namespace ql::loopback
