#pragma once

#include "appui/model/DiagnosticsInfo.h"
#include "appui/model/ProcessingFailure.h"

#include <optional>

#include <QString>

// What the diagnostics panel shows. Pure functions; no widget code.
namespace ql::views {

struct StatusValue
{
    QString text;
    bool warning = false;
    friend bool operator==(const StatusValue&, const StatusValue&) = default;
};

StatusValue permissionValue(AudioAuthorizationStatus::State state);
StatusValue availabilityValue(const SummaryAvailability& availability);
StatusValue localesValue(const QStringList& locales);
// How to install the local engines: the line under an engine row when no engine answers.
QString engineInstallHint();
// What the program itself last saw of an engine: whether it is at work for us now, and the
// failure of its latest run (none once a later run succeeded).
struct EngineOutcome
{
    bool working = false;
    std::optional<ProcessingFailure> lastFailure;
};
// "Whisper (whisper-base, 127.0.0.1:8000) · ja_JP", followed by " · 使用中" while the engine is at
// work, or by the sentence of its latest failure (a warning, the raw error on a second line
// "詳細: …") when its latest run failed and none runs now; a warning, with engineInstallHint() on
// a second line, when no engine serves the locale; "未確認" before the first refresh.
StatusValue engineValue(const TranscriptionEngineStatus& status, const EngineOutcome& outcome = {});
// "llama-cpp-python (gemma-3-270m, 127.0.0.1:8080) · 前回の要約を生成" for the engine whose
// answer became the latest minutes, the sentence of the latest failure with the raw error on a
// second line (a warning) for one whose latest generation made none, "· 接続可能" for one that
// answers but has made no minutes yet, "· 使用中" for one generating now; a warning, with
// engineInstallHint() on a second line, when no engine answers; "未確認" before the first refresh.
StatusValue summaryEngineValue(const SummaryEngineStatus& status,
                               const EngineOutcome& outcome = {});
// The row of a recording's failure: the sentence the detail shows, the raw error on a second line.
StatusValue failureValue(const ProcessingFailure& failure);
// "label: value" and "（要確認）" when warned, then "。" and the value's second line, if any.
QString statusRowAccessibleText(const QString& label, const StatusValue& value);

// Which optional parts of the permission section show.
struct PermissionBlocks
{
    bool systemAudioNote = false; // system audio notDetermined
    bool requestBlock = false;    // at least one notDetermined
    bool deniedBlock = false;     // at least one denied
    friend bool operator==(const PermissionBlocks&, const PermissionBlocks&) = default;
};
PermissionBlocks permissionBlocks(const DiagnosticsInfo& info);

} // namespace ql::views
