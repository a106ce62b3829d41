/*
 * Passes the sleep and wake signals of a source on to registered handlers. Both signals end in
 * dispatch(), which picks the handlers of that event under the mutex and calls them after letting
 * it go.
 */
#include "SleepWakeMonitor.h"

#include <QCoreApplication>
#include <QThread>

#include <vector>

namespace ql {

SleepWakeMonitor::SleepWakeMonitor(std::unique_ptr<SleepWakeSource> source, QObject* parent)
    : QObject(parent), m_source(source.release())
{
    // As a child, the source is deleted with the monitor and follows it in moveToThread().
    m_source->setParent(this);
    connect(m_source, &SleepWakeSource::willSleep, this, [this] { dispatch(Event::willSleep); });
    connect(m_source, &SleepWakeSource::didWake, this, [this] { dispatch(Event::didWake); });
}

SleepWakeMonitor::~SleepWakeMonitor() = default;

SleepWakeMonitor& SleepWakeMonitor::shared()
{
    static SleepWakeMonitor* const instance = [] {
        auto* monitor = new SleepWakeMonitor(std::make_unique<LogindSleepWakeSource>());
        // The first caller may be on another thread; the move works because the monitor still
        // belongs to the thread running this.
        if (auto* app = QCoreApplication::instance(); app && monitor->thread() != app->thread()) {
            monitor->moveToThread(app->thread());
        }
        return monitor;
    }();
    return *instance;
}

SleepWakeMonitor::Token SleepWakeMonitor::addObserver(Event event, std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    const Token token = m_nextToken++;
    m_observers.emplace(token, std::make_pair(event, std::make_shared<const std::function<void()>>(
                                                         std::move(handler))));
    return token;
}

void SleepWakeMonitor::removeObserver(Token token)
{
    std::lock_guard lock(m_mutex);
    m_observers.erase(token);
}

void SleepWakeMonitor::dispatch(Event event)
{
    // Shared copies keep a handler alive if it is removed meanwhile, and calling without the lock
    // lets handlers add or remove observers without deadlock.
    std::vector<std::shared_ptr<const std::function<void()>>> handlers;
    {
        std::lock_guard lock(m_mutex);
        // Tokens only grow and the map is sorted by them, which gives registration order.
        for (const auto& [token, entry] : m_observers) {
            if (entry.first == event) {
                handlers.push_back(entry.second);
            }
        }
    }
    for (const auto& handler : handlers) {
        // Calling an empty std::function would throw.
        if (*handler) {
            (*handler)();
        }
    }
}

} // namespace ql
