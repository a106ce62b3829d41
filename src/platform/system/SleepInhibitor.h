#pragma once

#include <QDBusUnixFileDescriptor>

namespace ql {

// A logind "delay" inhibitor lock on sleep: while it is held, logind waits (up to its
// InhibitDelayMaxSec) after announcing PrepareForSleep(true) before the machine sleeps, so
// that a capture can be paused first. The lock is the file descriptor logind handed out;
// releasing it (or destroying the object) closes it. Any thread; not shared between threads.
class SleepInhibitor
{
public:
    explicit SleepInhibitor(QDBusUnixFileDescriptor lock) : m_lock(std::move(lock)) {}
    ~SleepInhibitor() = default; // the descriptor's last copy closes it
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    bool isHeld() const { return m_lock.isValid(); }
    void release() { m_lock = QDBusUnixFileDescriptor(); }

private:
    QDBusUnixFileDescriptor m_lock;
};

} // namespace ql
