#include "SleepWakeSource.h"

#include "LogCategories.h"

#include <QDBusError>

namespace ql {

namespace {
constexpr auto kLogindService = "org.freedesktop.login1";
constexpr auto kLogindPath = "/org/freedesktop/login1";
constexpr auto kLogindManager = "org.freedesktop.login1.Manager";
} // namespace

LogindSleepWakeSource::LogindSleepWakeSource(QObject* parent)
    : LogindSleepWakeSource(QDBusConnection::systemBus(), parent)
{}

LogindSleepWakeSource::LogindSleepWakeSource(QDBusConnection bus, QObject* parent)
    : SleepWakeSource(parent)
{
    if (!bus.isConnected()) {
        qCInfo(lcSystem) << "no system bus; sleep and wake events are not observed";
        return;
    }
    m_listening =
        bus.connect(QString::fromLatin1(kLogindService), QString::fromLatin1(kLogindPath),
                    QString::fromLatin1(kLogindManager), QStringLiteral("PrepareForSleep"), this,
                    SLOT(onPrepareForSleep(bool)));
    if (!m_listening) {
        qCInfo(lcSystem) << "logind PrepareForSleep subscription refused:"
                         << bus.lastError().message();
    }
}

void LogindSleepWakeSource::onPrepareForSleep(bool start)
{
    if (start) {
        Q_EMIT willSleep();
    } else {
        Q_EMIT didWake();
    }
}

} // namespace ql
