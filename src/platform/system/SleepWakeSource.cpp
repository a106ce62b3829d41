/*
 * Turns logind's PrepareForSleep signal on the system bus into willSleep and didWake, and asks
 * logind for delay locks on sleep. The constructor subscribes and records the outcome in
 * m_listening, which inhibitSleep() checks before it makes a call.
 */
#include "SleepWakeSource.h"

#include "LogCategories.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>

namespace ql {

namespace {
constexpr auto kLogindService = "org.freedesktop.login1";
constexpr auto kLogindPath = "/org/freedesktop/login1";
constexpr auto kLogindManager = "org.freedesktop.login1.Manager";
} // namespace

LogindSleepWakeSource::LogindSleepWakeSource(QObject* parent)
    : LogindSleepWakeSource(QDBusConnection::systemBus(), parent)
{}

// A source without locks of its own inherits this; callers must take null as no lock.
std::unique_ptr<SleepInhibitor> SleepWakeSource::inhibitSleep(const QString&) const
{
    return nullptr;
}

LogindSleepWakeSource::LogindSleepWakeSource(QDBusConnection bus, QObject* parent)
    : SleepWakeSource(parent), m_bus(bus)
{
    if (!bus.isConnected()) {
        qCInfo(lcSystem) << "no system bus; sleep and wake events are not observed";
        return;
    }
    // The slot is given by name and signature, so renaming onPrepareForSleep or changing its
    // argument breaks the subscription at run time, not at compile time.
    m_listening =
        bus.connect(QString::fromLatin1(kLogindService), QString::fromLatin1(kLogindPath),
                    QString::fromLatin1(kLogindManager), QStringLiteral("PrepareForSleep"), this,
                    SLOT(onPrepareForSleep(bool)));
    if (!m_listening) {
        qCInfo(lcSystem) << "logind PrepareForSleep subscription refused:"
                         << bus.lastError().message();
    }
}

std::unique_ptr<SleepInhibitor> LogindSleepWakeSource::inhibitSleep(const QString& why) const
{
    // Without the signal nobody would learn that sleep is near, and a lock would only hold it up.
    if (!m_listening) {
        return nullptr;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kLogindService), QString::fromLatin1(kLogindPath),
        QString::fromLatin1(kLogindManager), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("quorumLedger") << why
         << QStringLiteral("delay");
    // Blocks the calling thread until logind answers, for at most 2000 ms.
    const QDBusReply<QDBusUnixFileDescriptor> reply = m_bus.call(call, QDBus::Block, 2000);
    if (!reply.isValid() || !reply.value().isValid()) {
        qCInfo(lcSystem) << "logind sleep delay lock refused:" << reply.error().message();
        return nullptr;
    }
    // The copies share one descriptor, so it stays open in the SleepInhibitor after the reply is
    // gone.
    return std::make_unique<SleepInhibitor>(reply.value());
}

void LogindSleepWakeSource::onPrepareForSleep(bool start)
{
    // logind sends true before the machine sleeps and false after it has resumed.
    if (start) {
        Q_EMIT willSleep();
    } else {
        Q_EMIT didWake();
    }
}

} // namespace ql
