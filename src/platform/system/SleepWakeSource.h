#pragma once

#include "SleepInhibitor.h"

#include <QDBusConnection>
#include <QObject>

#include <memory>

namespace ql {

// Where the machine's sleep and wake events come from. The base class has no source of its
// own: tests emit its signals directly to stand in for the system.
class SleepWakeSource : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Asks that sleep wait for us (a delay lock), giving `why` as the reason; nothing when the
    // source cannot (the base class never can). Any thread; may block briefly on the bus.
    virtual std::unique_ptr<SleepInhibitor> inhibitSleep(const QString& why) const;

Q_SIGNALS:
    // The machine is about to sleep.
    void willSleep();
    // The machine woke up.
    void didWake();
};

// logind's PrepareForSleep(bool) signal (org.freedesktop.login1.Manager on the system bus):
// true = about to sleep, false = woke. Without a reachable bus there are no events.
// Signals are emitted on the thread the object lives on.
class LogindSleepWakeSource final : public SleepWakeSource
{
    Q_OBJECT
public:
    explicit LogindSleepWakeSource(QObject* parent = nullptr);
    // Listens on the given bus instead of the system bus (tests use a private bus).
    explicit LogindSleepWakeSource(QDBusConnection bus, QObject* parent = nullptr);

    // True when the bus is connected and the signal subscription was accepted.
    bool isListening() const { return m_listening; }

    // logind's Inhibit("sleep", "quorumLedger", why, "delay"); nothing when refused (logged).
    std::unique_ptr<SleepInhibitor> inhibitSleep(const QString& why) const override;

private Q_SLOTS:
    void onPrepareForSleep(bool start);

private:
    QDBusConnection m_bus;
    bool m_listening = false;
};

} // namespace ql
