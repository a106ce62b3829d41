#include "MenuBarLabel.h"

#include "SymbolIcons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QSystemTrayIcon>

namespace ql::views {
namespace {
// Every frame is a new icon handed to the tray host over D-Bus: two a second (full, dimmed) is
// a visible pulse at a cost the desktop does not notice over hours.
constexpr int kPulseSteps = 2;        // frames of one pulse
constexpr int kPulseIntervalMs = 500; // one pulse per second
constexpr double kDimmedOpacity = 0.35;
} // namespace

MenuBarLabel::MenuBarLabel(QSystemTrayIcon* tray, QObject* parent) : QObject(parent), m_tray(tray)
{
    m_pulse.setInterval(kPulseIntervalMs);
    connect(&m_pulse, &QTimer::timeout, this, [this] {
        m_pulseStep = (m_pulseStep + 1) % kPulseSteps;
        render(m_pulseStep == 0 ? 1.0 : kDimmedOpacity);
    });
}

void MenuBarLabel::setTray(QSystemTrayIcon* tray)
{
    m_tray = tray;
    if (m_tray && m_hasSpec) {
        m_tray->setToolTip(m_spec.accessibleText);
        render(m_pulse.isActive() && m_pulseStep != 0 ? kDimmedOpacity : 1.0);
    }
}

void MenuBarLabel::update(CaptureState::Kind state, bool isProcessing)
{
    const TrayLabelSpec spec = trayLabel(state, isProcessing);
    if (m_hasSpec && spec == m_spec) {
        return;
    }
    m_hasSpec = true;
    m_spec = spec;
    m_pulse.stop();
    render(1.0);
    if (m_tray) {
        m_tray->setToolTip(spec.accessibleText);
    }
    if (spec.pulses) {
        startPulse();
    }
}

void MenuBarLabel::setReduceMotion(bool reduceMotion)
{
    m_reduceMotion = reduceMotion;
    if (reduceMotion && m_pulse.isActive()) {
        m_pulse.stop();
        render(1.0);
    } else if (!reduceMotion && m_hasSpec && m_spec.pulses && !m_pulse.isActive()) {
        startPulse();
    }
}

// With reduced motion the icon does not pulse at all: the state still shows in its picture.
void MenuBarLabel::startPulse()
{
    if (m_reduceMotion) {
        return;
    }
    m_pulseStep = 0;
    m_pulse.start();
}

void MenuBarLabel::render(double opacity)
{
    const QPalette palette = QGuiApplication::palette();
    QColor colour = m_spec.tint == Tint::standard ? palette.color(QPalette::WindowText)
                                                  : tintColour(m_spec.tint, palette);
    colour.setAlphaF(opacity);
    m_icon = m_spec.symbol == QLatin1String(kMenubarMark) ? menubarMark(colour)
                                                          : tintedSymbol(m_spec.symbol, colour);
    if (m_tray) {
        // A tray icon is handed over as pixmaps, so render the sizes trays use.
        QIcon pixmaps;
        for (int size : {16, 22, 24, 32, 48, 64}) {
            pixmaps.addPixmap(m_icon.pixmap(size, size));
        }
        m_tray->setIcon(pixmaps);
    }
    Q_EMIT iconChanged();
}

} // namespace ql::views
