#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <optional>

namespace ql::views {

// Whether the desktop asks for reduced motion: GNOME's "enable-animations" switched off (read
// through the desktop settings portal, and followed when it changes) or KDE's animation speed
// set to instant. Off until the desktop has answered, and off when it cannot be asked.
class MotionPreference : public QObject
{
    Q_OBJECT
public:
    explicit MotionPreference(QObject* parent = nullptr);

    bool reduceMotion() const { return m_reduceMotion; }

    // KDE keeps the animation speed in kdeglobals: [KDE] AnimationDurationFactor, 0 is instant.
    static bool reducedByKdeGlobals(const QString& kdeglobalsPath);
    // The portal answers org.gnome.desktop.interface enable-animations as a boolean, possibly
    // wrapped in a D-Bus variant.
    static std::optional<bool> reducedByPortalValue(const QVariant& value);

Q_SIGNALS:
    void reduceMotionChanged(bool reduceMotion);

private Q_SLOTS:
    void onPortalSettingChanged(const QString& group, const QString& key,
                                const QDBusVariant& value);

private:
    void askPortal();
    void setReduceMotion(bool reduceMotion);

    bool m_reduceMotion = false;
};

} // namespace ql::views
