#pragma once

#include "SleepWakeSource.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ql {

// A notification centre for the machine's sleep and wake: observers register a handler per
// event and get a token back to remove it with. Handlers run on the thread the monitor lives on
// (the GUI thread for shared()), one after another in registration order; they must return
// quickly and hold what they act on weakly, because a handler that is being removed from
// another thread may still run once.
//
// addObserver and removeObserver may be called from any thread.
class SleepWakeMonitor final : public QObject
{
    Q_OBJECT
public:
    enum class Event
    {
        willSleep,
        didWake
    };
    using Token = std::uint64_t;

    // Takes ownership of the source; the monitor and its source live on the caller's thread.
    explicit SleepWakeMonitor(std::unique_ptr<SleepWakeSource> source, QObject* parent = nullptr);
    ~SleepWakeMonitor() override;

    // The process-wide monitor over logind, made on first use and moved to the application's
    // thread; it lives until the process ends.
    static SleepWakeMonitor& shared();

    Token addObserver(Event event, std::function<void()> handler);
    // Unknown or already removed tokens are ignored.
    void removeObserver(Token token);

    SleepWakeSource* source() const { return m_source; }
    // The source's delay lock on sleep (any thread); nothing when it has none.
    std::unique_ptr<SleepInhibitor> inhibitSleep(const QString& why) const
    {
        return m_source->inhibitSleep(why);
    }

private:
    void dispatch(Event event);

    SleepWakeSource* m_source = nullptr; // child of this
    std::mutex m_mutex;                  // guards the two fields below
    Token m_nextToken = 1;
    std::map<Token, std::pair<Event, std::shared_ptr<const std::function<void()>>>> m_observers;
};

} // namespace ql
