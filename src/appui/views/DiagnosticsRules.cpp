/*
 * Translates diagnostic states into row text plus a warning flag, and decides which permission
 * blocks appear, without touching widgets. The engine functions share helpers that put the
 * engine's details first and an error or install hint on a second line. That line break is a
 * convention the accessible text relies on: it splits the value there, so new multi-line texts
 * should keep the main message on the first line.
 */
#include "DiagnosticsRules.h"

namespace ql::views {

using State = AudioAuthorizationStatus::State;

StatusValue permissionValue(State state)
{
    switch (state) {
    case State::authorized:
        return {QStringLiteral("許可済み"), false};
    case State::denied:
        return {QStringLiteral("拒否"), true};
    // A permission not yet asked for is flagged as well, not just a refused one.
    case State::notDetermined:
        return {QStringLiteral("未要求"), true};
    }
    return {};
}

StatusValue availabilityValue(const SummaryAvailability& availability)
{
    if (availability.isAvailable()) {
        return {QStringLiteral("利用可能"), false};
    }
    using R = SummaryAvailability::UnavailableReason;
    switch (availability.reason) {
    case R::deviceNotEligible:
        return {QStringLiteral("端末非対応"), true};
    case R::appleIntelligenceNotEnabled:
        return {QStringLiteral("AI 無効"), true};
    case R::modelNotReady:
        return {QStringLiteral("モデル準備中"), true};
    case R::unsupportedOS:
        return {QStringLiteral("OS 非対応"), true};
    }
    return {};
}

StatusValue localesValue(const QStringList& locales)
{
    if (locales.isEmpty()) {
        return {QStringLiteral("未インストール"), true};
    }
    return {locales.join(QStringLiteral(", ")), false};
}

namespace {

// "engine (model, address)", leaving out what is not known.
QString engineWithDetails(const QString& engine, const QString& model, const QString& address)
{
    QStringList details;
    if (!model.isEmpty()) {
        details << model;
    }
    if (!address.isEmpty()) {
        details << address;
    }
    // With model M and no address, engine E gives "E (M)"; with both it gives "E (M, A)"; with
    // neither, no brackets are added.
    return details.isEmpty() ? engine
                             : engine + QStringLiteral(" (") + details.join(QStringLiteral(", ")) +
                                   QStringLiteral(")");
}

// The second line of an engine row when no engine answers: how to install the local engines,
// with the installed package's command and a source checkout's script.
QString withInstallHint(const QString& text)
{
    return text + QLatin1Char('\n') + engineInstallHint();
}

// "what · sentence", the raw error on the second line.
StatusValue failedValue(const QString& what, const QString& sentence, const QString& raw)
{
    // An engine "E · ja", sentence "S" and raw error "R" give "E · ja · S" and, on the next line,
    // "詳細: R". An empty first part also drops the separator.
    QString text = what.isEmpty() ? sentence : what + QStringLiteral(" · ") + sentence;
    if (!raw.isEmpty()) {
        text += QStringLiteral("\n詳細: ") + raw;
    }
    return {text, true};
}

} // namespace

QString engineInstallHint()
{
    return QStringLiteral(
        "quorumledger-engines install（ソースでは scripts/engines install）を実行してください");
}

StatusValue engineValue(const TranscriptionEngineStatus& status, const EngineOutcome& outcome)
{
    // An empty locale means there is nothing to report yet, so it is tested before availability;
    // otherwise the row would show a warning and an install hint with no locale named.
    if (status.locale.isEmpty()) {
        return {QStringLiteral("未確認"), false};
    }
    if (!status.isAvailable()) {
        return {withInstallHint(status.locale +
                                QStringLiteral(" に対応する音声認識エンジンがありません")),
                true};
    }
    const QString what = engineWithDetails(status.engine, status.model, status.address) +
                         QStringLiteral(" · ") + status.locale;
    // A failure is shown only while no work is running, so a retry replaces the old error with the
    // in-use text. The engine's own busy flag does not hide a failure.
    if (!outcome.working && outcome.lastFailure) {
        return failedValue(what, outcome.lastFailure->message(), outcome.lastFailure->detail);
    }
    return {what + (status.busy || outcome.working ? QStringLiteral(" · 使用中") : QString()),
            false};
}

StatusValue summaryEngineValue(const SummaryEngineStatus& status, const EngineOutcome& outcome)
{
    using S = SummaryEngineStatus::State;
    const QString what = engineWithDetails(status.engine, status.model, status.address);
    // Comes first because without an engine there are no details worth showing, so this result
    // outranks both running work and an earlier failure.
    if (status.state == S::noEngine) {
        return {withInstallHint(QStringLiteral("応答する言語モデルのエンジンがありません")), true};
    }
    // Current work is tested before the last failure, so a retry does not keep showing the old
    // error.
    if (outcome.working) {
        return {what + QStringLiteral(" · 使用中"), false};
    }
    // An engine still at work on a request we gave up on is busy, but what the user needs to
    // know is that the minutes failed.
    if (outcome.lastFailure) {
        return failedValue(what, outcome.lastFailure->message(), outcome.lastFailure->detail);
    }
    switch (status.state) {
    case S::unknown:
    // Already handled above; listed so that the switch names the state. Only the unknown state
    // gets here and falls to the unconfirmed text at the end.
    case S::noEngine:
        break;
    case S::reachable:
        return {what + QStringLiteral(" · 接続可能"), false};
    case S::answeredLast:
        return {what + QStringLiteral(" · 前回の要約を生成"), false};
    case S::failedLast:
        // Reached only when the outcome holds no failure, so the error text comes from the engine
        // status instead.
        return failedValue(what, QStringLiteral("前回の要約に失敗しました"), status.failure);
    case S::busy:
        return {what + QStringLiteral(" · 使用中"), false};
    }
    return {QStringLiteral("未確認"), false};
}

StatusValue failureValue(const ProcessingFailure& failure)
{
    // The empty first part makes the text start with the message, as the row's label already names
    // the stage.
    return failedValue(QString(), failure.message(), failure.detail);
}

QString statusRowAccessibleText(const QString& label, const StatusValue& value)
{
    // Without a line break indexOf() gives -1, and left(-1) returns the whole string, so
    // single-line values need no separate branch. For label "L" and a warning value of "X", line
    // break, "Y", the result is "L: X（要確認）。Y": the warning mark follows the main message, not the
    // hint.
    const qsizetype lineEnd = value.text.indexOf(QLatin1Char('\n'));
    const QString hint = lineEnd < 0 ? QString() : value.text.mid(lineEnd + 1);
    return label + QStringLiteral(": ") + value.text.left(lineEnd) +
           (value.warning ? QStringLiteral("（要確認）") : QString()) +
           (hint.isEmpty() ? QString() : QStringLiteral("。") + hint);
}

PermissionBlocks permissionBlocks(const DiagnosticsInfo& info)
{
    const State mic = info.micAuthorization;
    const State sys = info.systemAudioAuthorization;
    // The values are positional: note, request block, denied block. The note looks at system audio
    // alone, while either source can trigger the other two. With the microphone undetermined and
    // system audio authorized, the result is false, true, false.
    return {sys == State::notDetermined, mic == State::notDetermined || sys == State::notDetermined,
            mic == State::denied || sys == State::denied};
}

} // namespace ql::views
