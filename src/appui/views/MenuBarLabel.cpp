#include "MenuBarLabel.h"

#include "SymbolIcons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QSystemTrayIcon>

#include <cmath>

namespace ql::views {
namespace {
constexpr int kPulseSteps = 10;       // frames of one pulse
constexpr int kPulseIntervalMs = 100; // one pulse per second
} // namespace

MenuBarLabel::MenuBarLabel(QSystemTrayIcon* tray, QObject* parent) : QObject(parent), m_tray(tray)
{
    m_pulse.setInterval(kPulseIntervalMs);
    connect(&m_pulse, &QTimer::timeout, this, [this] {
        m_pulseStep = (m_pulseStep + 1) % kPulseSteps;
        if (m_pulseStepsLeft > 0 && --m_pulseStepsLeft == 0) {
            m_pulse.stop();
            render(1.0);
            return;
        }
        // Opacity follows a cosine from 1 down to 0.35 and back.
        const double phase = double(m_pulseStep) / kPulseSteps;
        render(0.675 + 0.325 * std::cos(phase * 2 * M_PI));
    });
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
}

void MenuBarLabel::startPulse()
{
    m_pulseStep = 0;
    // With reduced motion the pulse plays once.
    m_pulseStepsLeft = m_reduceMotion ? kPulseSteps : -1;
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
