#pragma once

#include "contracts/AudioAuthorizationStatus.h"
#include "contracts/SummaryAvailability.h"
#include "contracts/SummaryEngineStatus.h"
#include "contracts/TranscriptionEngineStatus.h"

#include <QMetaType>
#include <QStringList>

namespace ql {

// Snapshot of permissions, installed recognition locales and model availability shown by the
// diagnostics panel. Plain value; equality over all fields.
struct DiagnosticsInfo
{
    AudioAuthorizationStatus::State micAuthorization =
        AudioAuthorizationStatus::State::notDetermined;
    AudioAuthorizationStatus::State systemAudioAuthorization =
        AudioAuthorizationStatus::State::notDetermined;
    // Locale identifiers in the order the transcription service reported them.
    QStringList installedLocales;
    SummaryAvailability summaryAvailability = SummaryAvailability::available();
    // The engine that transcribes in the current locale (nothing known until the first refresh).
    TranscriptionEngineStatus transcriptionEngine;
    // The engine that made the latest minutes, or the one that would (nothing known until the
    // first refresh).
    SummaryEngineStatus summaryEngine;

    // notDetermined, notDetermined, no locales, available: the view model's initial value.
    static DiagnosticsInfo empty() { return {}; }

    friend bool operator==(const DiagnosticsInfo&, const DiagnosticsInfo&) = default;
};

} // namespace ql

Q_DECLARE_METATYPE(ql::DiagnosticsInfo)
