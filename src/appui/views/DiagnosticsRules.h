#pragma once

#include "appui/model/DiagnosticsInfo.h"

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
// "label: value" and "（要確認）" when warned.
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
