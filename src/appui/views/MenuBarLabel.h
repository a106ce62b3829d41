#pragma once

#include "MenuBarRules.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QSystemTrayIcon;

namespace ql::views {

// The tray icon: picture, colour, pulse and accessible text follow the capture state and whether
// any recording is being processed. A pulse redraws the icon twice a second, and not at all
// while the desktop asks for reduced motion. Works without a tray too (then only the computed icon
// and text exist, for the fallback window's title and tests). GUI thread only.
class MenuBarLabel : public QObject
{
    Q_OBJECT
public:
    // `tray` may be null (no system tray).
    explicit MenuBarLabel(QSystemTrayIcon* tray, QObject* parent = nullptr);

    // Shows the icon in a tray that appeared after start-up (may be null: no tray).
    void setTray(QSystemTrayIcon* tray);
    void update(CaptureState::Kind state, bool isProcessing);
    void setReduceMotion(bool reduceMotion);

    const TrayLabelSpec& spec() const { return m_spec; }
    // The icon as currently shown (changes while pulsing).
    QIcon currentIcon() const { return m_icon; }
    bool isPulsing() const { return m_pulse.isActive(); }

Q_SIGNALS:
    void iconChanged();

private:
    void render(double opacity);
    void startPulse();

    QPointer<QSystemTrayIcon> m_tray;
    TrayLabelSpec m_spec;
    bool m_hasSpec = false;
    bool m_reduceMotion = false;
    QTimer m_pulse;
    int m_pulseStep = 0;
    QIcon m_icon;
};

} // namespace ql::views
