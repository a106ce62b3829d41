/*
 * Finds out whether the desktop wants reduced motion and reports later changes. The constructor
 * first reads KDE's settings file, then asks the desktop portal over the session bus without
 * waiting. Both the portal's reply and its change signal are unpacked by reducedByPortalValue and
 * end in setReduceMotion, which emits only on a real change.
 */
#include "MotionPreference.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QSettings>
#include <QStandardPaths>

namespace ql::views {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGnomeInterfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString kEnableAnimations = QStringLiteral("enable-animations");

} // namespace

// The KDE value is assigned directly, without a signal, so an owner has to read reduceMotion()
// once as well as connect. A usable portal answer arrives later and replaces the KDE value.
MotionPreference::MotionPreference(QObject* parent) : QObject(parent)
{
    const QString kdeglobals =
        QStandardPaths::locate(QStandardPaths::GenericConfigLocation, QStringLiteral("kdeglobals"));
    m_reduceMotion = !kdeglobals.isEmpty() && reducedByKdeGlobals(kdeglobals);
    askPortal();
}

bool MotionPreference::reducedByKdeGlobals(const QString& kdeglobalsPath)
{
    const QSettings settings(kdeglobalsPath, QSettings::IniFormat);
    bool ok = false;
    const double factor =
        settings.value(QStringLiteral("KDE/AnimationDurationFactor")).toDouble(&ok);
    // A missing or non-numeric entry leaves ok false and counts as normal motion. 0 gives true,
    // 0.5 gives false.
    return ok && factor <= 0.0;
}

std::optional<bool> MotionPreference::reducedByPortalValue(const QVariant& value)
{
    QVariant inner = value;
    // The portal's Read wraps the setting in one variant more than its signal does.
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>()) {
        inner = qvariant_cast<QDBusVariant>(inner).variant();
    }
    // Anything but a real boolean gives no answer, and both callers then keep the value they have.
    if (inner.userType() != QMetaType::Bool) {
        return std::nullopt;
    }
    // Negated because the setting says animations are on while the result says motion is reduced.
    return !inner.toBool();
}

void MotionPreference::askPortal()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    // Subscribing before the read means a change made between the two is not missed. The slot is
    // looked up by its signature text at run time, so renaming it or changing its parameters must
    // be repeated here.
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"),
                this, SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                       kSettingsInterface, QStringLiteral("Read"));
    read << kGnomeInterfaceGroup << kEnableAnimations;
    // The call gives up after 2000 ms. The watcher is a child of this object, so it goes away with
    // it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                // Deletion is deferred because the watcher is still emitting its signal and is
                // read just below.
                call->deleteLater();
                const QDBusPendingReply<QVariant> reply = *call;
                if (reply.isError()) {
                    return; // no portal, or a desktop without that setting
                }
                if (const auto reduced = reducedByPortalValue(reply.value())) {
                    setReduceMotion(*reduced);
                }
            });
}

void MotionPreference::onPortalSettingChanged(const QString& group, const QString& key,
                                              const QDBusVariant& value)
{
    // The portal sends this signal for other settings too.
    if (group != kGnomeInterfaceGroup || key != kEnableAnimations) {
        return;
    }
    if (const auto reduced = reducedByPortalValue(value.variant())) {
        setReduceMotion(*reduced);
    }
}

void MotionPreference::setReduceMotion(bool reduceMotion)
{
    if (m_reduceMotion == reduceMotion) {
        return;
    }
    // Stored before the signal, so a slot that calls reduceMotion() reads the new value.
    m_reduceMotion = reduceMotion;
    Q_EMIT reduceMotionChanged(reduceMotion);
}

} // namespace ql::views
