#pragma once

#include "Tint.h"

#include "contracts/CaptureState.h"

#include <QList>
#include <QString>

// What the tray icon and the panel show for a capture state. Pure functions; no widget code.
namespace ql::views {

struct TrayLabelSpec
{
    QString symbol; // symbol name; "MenubarMark" for the bundled template image
    Tint tint = Tint::standard;
    bool pulses = false;
    QString accessibleText;

    friend bool operator==(const TrayLabelSpec&, const TrayLabelSpec&) = default;
};

struct StateBadgeSpec
{
    QString symbol;
    QString text;
    Tint tint = Tint::secondary;
    bool pulses = false;

    friend bool operator==(const StateBadgeSpec&, const StateBadgeSpec&) = default;
};

struct StatusLineSpec
{
    QString text;
    Tint tint = Tint::secondary;
    bool tabularDigits = false;

    friend bool operator==(const StatusLineSpec&, const StatusLineSpec&) = default;
};

enum class CaptureAction
{
    start,
    pause,
    resume,
    stop
};

struct CaptureButtonSpec
{
    CaptureAction action = CaptureAction::start;
    QString text;
    QString symbol;
    QString help;
    bool prominent = false;
    bool destructive = false;
    Tint tint = Tint::standard;
    bool enabled = true;

    friend bool operator==(const CaptureButtonSpec&, const CaptureButtonSpec&) = default;
};

inline constexpr auto kMenubarMark = "MenubarMark";

TrayLabelSpec trayLabel(CaptureState::Kind state, bool isProcessing);
StateBadgeSpec stateBadge(CaptureState::Kind state);
// `hasTray`: whether the panel opens from a tray icon; without one the panel is the program's
// window and the idle line speaks of this window.
StatusLineSpec statusLine(const CaptureState& state, bool hasTray = true);
// The capture buttons left to right, with their enabled state.
QList<CaptureButtonSpec> captureButtons(CaptureState::Kind state, bool isBusy);
// "オーディオ機器の変更", "スリープ", "信号停止".
QString interruptionReasonText(InterruptionReason reason);
// The time of day of an instant with hours, minutes and seconds in the user's locale.
QString startTimeText(const QDateTime& instant);
// Whether the live level display is shown.
inline bool showsLiveLevels(CaptureState::Kind state)
{
    return state == CaptureState::Kind::recording || state == CaptureState::Kind::paused;
}

// Texts of the footer.
QString openLibraryText();
QString openLibraryHelp();
QString quitText();
QString quitHelp();
// Accessibility label of the error line.
QString errorLineAccessibleText(const QString& error);

} // namespace ql::views
