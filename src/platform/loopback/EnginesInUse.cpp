/*
 * Keeps, per address, the number of requests in flight and the time of the last answer, all under
 * one mutex. An EngineUse token raises the count when built and lowers it when destroyed, so an
 * exception in the waiting thread still ends the request. The registry must outlive its tokens,
 * which hold it by reference.
 */
#include "EnginesInUse.h"

namespace ql::loopback {

EnginesInUse& EnginesInUse::process()
{
    static EnginesInUse registry;
    return registry;
}

int EnginesInUse::requestsInFlight(const QString& address) const
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_entries.constFind(address);
    return it == m_entries.constEnd() ? 0 : it->inFlight;
}

std::optional<EnginesInUse::Clock::time_point>
EnginesInUse::lastAnsweredAt(const QString& address) const
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_entries.constFind(address);
    // Empty both for an unknown address and for one that has not answered yet.
    return it == m_entries.constEnd() ? std::nullopt : it->lastAnswered;
}

void EnginesInUse::noteAnswered(const QString& address)
{
    const std::lock_guard lock(m_mutex);
    m_entries[address].lastAnswered = Clock::now();
}

void EnginesInUse::forget(const QString& address)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(address);
    if (it == m_entries.end()) {
        return;
    }
    it->lastAnswered.reset();
    // An entry with requests in flight must stay, because end() still has to find it and lower its
    // count.
    if (it->inFlight == 0) {
        m_entries.erase(it);
    }
}

bool EnginesInUse::isNewRejection(const QString& address, const QString& reason)
{
    const std::lock_guard lock(m_mutex);
    // forget() leaves these keys alone, so a repeated rejection for the same reason stays
    // unreported.
    const QString key = address + QLatin1Char(' ') + reason;
    if (m_rejectionsReported.contains(key)) {
        return false;
    }
    m_rejectionsReported.insert(key);
    return true;
}

void EnginesInUse::begin(const QString& address)
{
    const std::lock_guard lock(m_mutex);
    ++m_entries[address].inFlight;
}

void EnginesInUse::end(const QString& address)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(address);
    Q_ASSERT(it != m_entries.end() && it->inFlight > 0);
    if (it != m_entries.end() && it->inFlight > 0) {
        // The entry stays even at zero, so that the last answer time outlives the request.
        --it->inFlight;
    }
}

EngineUse::EngineUse(QString address, EnginesInUse& registry)
    : m_registry(registry), m_address(std::move(address))
{
    m_registry.begin(m_address);
}

EngineUse::~EngineUse()
{
    m_registry.end(m_address);
}

void EngineUse::answered()
{
    m_registry.noteAnswered(m_address);
}

} // namespace ql::loopback
