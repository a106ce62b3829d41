/*
 * Turns a capture state, with a flag or two, into plain value specs: symbol, text, tint, pulse and
 * buttons for the tray icon and the panel. Nothing is stored here, so each result depends on the
 * arguments and, for the start time, on the locale and time zone. MenuBarLabel compares the tray
 * spec with its last one and redraws only on a difference. The status line is put together from
 * the reason and start-time helpers, and the button row from a shared stop button.
 */
#include "MenuBarRules.h"

#include <QLocale>
#include <QRegularExpression>

namespace ql::views {

using Kind = CaptureState::Kind;

// The capture state wins over background processing: every kind but idle returns from inside the
// switch. Recording with isProcessing true still gives the red record symbol, while idle with
// isProcessing true gives the pulsing waveform symbol.
TrayLabelSpec trayLabel(Kind state, bool isProcessing)
{
    switch (state) {
    case Kind::recording:
        return {QStringLiteral("record.circle.fill"), Tint::red, true, QStringLiteral("録音中")};
    case Kind::paused:
        return {QStringLiteral("pause.circle.fill"), Tint::orange, false,
                QStringLiteral("一時停止中")};
    case Kind::failed:
        return {QStringLiteral("exclamationmark.circle.fill"), Tint::red, false,
                QStringLiteral("録音エラー")};
    case Kind::interrupted:
        return {QStringLiteral("exclamationmark.triangle.fill"), Tint::orange, false,
                QStringLiteral("録音中断")};
    case Kind::preparing:
        return {QStringLiteral("mic.circle"), Tint::standard, false, QStringLiteral("準備中")};
    case Kind::finalizing:
        return {QStringLiteral("arrow.down.circle"), Tint::standard, false,
                QStringLiteral("保存中")};
    case Kind::idle:
        break;
    }
    if (isProcessing) {
        return {QStringLiteral("waveform.badge.magnifyingglass"), Tint::standard, true,
                QStringLiteral("処理中")};
    }
    // MenuBarLabel::render compares the symbol with this same constant to pick the bundled mark
    // instead of a named symbol, so both places must keep using kMenubarMark.
    return {QLatin1String(kMenubarMark), Tint::standard, false, QStringLiteral("quorumLedger")};
}

// The switch has no default, so a compiler with switch warnings on can point at a newly added kind
// that has no case here.
StateBadgeSpec stateBadge(Kind state)
{
    switch (state) {
    case Kind::recording:
        return {QStringLiteral("record.circle.fill"), QStringLiteral("録音中"), Tint::red, true};
    case Kind::paused:
        return {QStringLiteral("pause.circle.fill"), QStringLiteral("一時停止"), Tint::orange,
                false};
    case Kind::failed:
        return {QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("エラー"), Tint::red,
                false};
    case Kind::interrupted:
        return {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("中断"),
                Tint::orange, false};
    case Kind::idle:
        return {QStringLiteral("circle"), QStringLiteral("待機中"), Tint::secondary, false};
    case Kind::preparing:
        return {QStringLiteral("hourglass"), QStringLiteral("準備中"), Tint::secondary, false};
    case Kind::finalizing:
        return {QStringLiteral("arrow.down.circle"), QStringLiteral("保存中"), Tint::secondary,
                false};
    }
    // Reached only by a value outside the cases above; the badge then has an empty symbol and
    // text.
    return {};
}

QString interruptionReasonText(InterruptionReason reason)
{
    switch (reason) {
    case InterruptionReason::engineConfigurationChanged:
        return QStringLiteral("オーディオ機器の変更");
    case InterruptionReason::systemWillSleep:
        return QStringLiteral("スリープ");
    case InterruptionReason::audioFlowStalled:
        return QStringLiteral("信号停止");
    }
    return {};
}

QString startTimeText(const QDateTime& instant)
{
    const QLocale locale;
    // The locale's long time pattern carries seconds; drop any time-zone field from it.
    QString pattern = locale.timeFormat(QLocale::LongFormat);
    // Spaces around the zone field go with it: "h:mm:ss AP t" becomes "h:mm:ss AP".
    pattern.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*")));
    pattern = pattern.trimmed();
    // A pattern without seconds is replaced as a whole, so such a locale gets the 24-hour form,
    // without an AM/PM marker.
    if (!pattern.contains(QLatin1Char('s'))) {
        pattern = QStringLiteral("HH:mm:ss");
    }
    // The conversion to local time has to come before the date is dropped: 23:30 UTC shows as
    // 08:30:00 at UTC+9. The day is not shown.
    return locale.toString(instant.toLocalTime().time(), pattern);
}

// The last field asks for digits of equal width and is true just for the two lines that hold a
// clock time. hasTray changes the idle line alone.
StatusLineSpec statusLine(const CaptureState& state, bool hasTray)
{
    switch (state.kind()) {
    case Kind::idle:
        return {hasTray ? QStringLiteral("トレイから録音を開始できます")
                        : QStringLiteral("このウィンドウから録音を開始できます"),
                Tint::secondary, false};
    case Kind::preparing:
        return {QStringLiteral("ハードウェアを準備しています…"), Tint::secondary, false};
    case Kind::recording:
        return {QStringLiteral("開始: ") + startTimeText(state.startedAt()), Tint::secondary, true};
    case Kind::paused:
        return {QStringLiteral("一時停止中（開始: ") + startTimeText(state.startedAt()) +
                    QStringLiteral("）"),
                Tint::orange, true};
    case Kind::interrupted:
        return {QStringLiteral("録音が中断されました (") + interruptionReasonText(state.reason()) +
                    QStringLiteral(")。停止してから再度開始してください。"),
                Tint::orange, false};
    case Kind::finalizing:
        return {QStringLiteral("ファイルを保存しています…"), Tint::secondary, false};
    case Kind::failed:
        // The error is tested before it is dereferenced, so a failed state without one shows the
        // bare prefix.
        return {QStringLiteral("失敗: ") + (state.error() ? state.error()->describe() : QString()),
                Tint::red, false};
    }
    return {};
}

namespace {

// One flag sets both emphasis and colour: red when stop is the main action, standard when another
// button leads. Stop is destructive and enabled in both forms.
CaptureButtonSpec stopButton(bool prominent)
{
    return {CaptureAction::stop,
            QStringLiteral("停止"),
            QStringLiteral("stop.circle.fill"),
            QStringLiteral("録音を停止して保存します"),
            prominent,
            true,
            prominent ? Tint::red : Tint::standard,
            true};
}

} // namespace

// isBusy reaches only the start button; pause, resume and stop stay enabled while the program is
// busy.
QList<CaptureButtonSpec> captureButtons(Kind state, bool isBusy)
{
    switch (state) {
    case Kind::recording:
        return {{CaptureAction::pause, QStringLiteral("一時停止"), QStringLiteral("pause.circle"),
                 QStringLiteral("録音を一時停止します"), false, false, Tint::standard, true},
                stopButton(true)};
    // Resume is the prominent button here, so stop is asked for in its plain form.
    case Kind::paused:
        return {{CaptureAction::resume, QStringLiteral("再開"), QStringLiteral("play.circle.fill"),
                 QStringLiteral("録音を再開します"), true, false, Tint::standard, true},
                stopButton(false)};
    // Stop is the only choice, matching the status line, which tells the user to stop before
    // starting again.
    case Kind::interrupted:
        return {stopButton(true)};
    default:
        break;
    }
    // The start button is shown for the remaining kinds but works in two of them: failed and not
    // busy gives enabled, preparing gives disabled whatever isBusy says.
    const bool enabled = !isBusy && (state == Kind::idle || state == Kind::failed);
    return {{CaptureAction::start, QStringLiteral("録音開始"), QStringLiteral("record.circle.fill"),
             QStringLiteral("マイク + システム音声の録音を開始します"), true, false, Tint::red,
             enabled}};
}

QString openLibraryText()
{
    return QStringLiteral("録音一覧を開く");
}
QString openLibraryHelp()
{
    return QStringLiteral("過去の録音と文字起こしを表示します");
}
QString quitText()
{
    return QStringLiteral("終了");
}
QString quitHelp()
{
    return QStringLiteral("quorumLedger を終了します (Ctrl+Q)");
}
QString errorLineAccessibleText(const QString& error)
{
    return QStringLiteral("エラー: ") + error;
}

} // namespace ql::views
