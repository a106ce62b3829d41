#pragma once

#include <QString>
#include <QStringList>

namespace ql::datastore {

// The store's table layout, versioned by `PRAGMA user_version`.
//
// recordings  one row per recording; `id` is the recording's UUID in upper-case text (unique).
// segments    one row per transcript segment; `id` unique; owned through `recording` (the
//             owning recordings.pk, or NULL), deleted with its owner; `isEcho` 1 marks a mic
//             segment kept only as the other party's echo.
// summaries   at most one row per recording id (`recordingID` unique); owned through
//             `recording` like segments, deleted with its owner.
// transcriptGaps  the stretches (source, start, end in recording seconds, the engine's
//             message) a transcription could not recognise; owned through `recording`.
// summaryEvidence  one row per item of a recording's minutes (list name, index in it): the
//             segment it most likely comes from and its start, NULL when not found; owned
//             through `recording`.
// actionItemsDone  the titles of a recording's action items marked done; owned through
//             `recording`.
// searchIndex  FTS5 (trigram) over the text of every owned segment and summary, kept in step
//             by triggers (see upgradeStep(4)).
//
// Dates are INTEGER milliseconds since 1970-01-01 UTC (NULL for an invalid date). The four
// summary lists are JSON text columns. Every table has an INTEGER `pk` giving the store's own
// order of rows, used to break ties in sorting.
namespace StoreSchema {

// The version this program writes. A store with a higher version is refused, never written.
inline constexpr int kCurrentVersion = 6;

// The statements that bring a store from `fromVersion` to `fromVersion + 1`; run in one
// transaction together with the update of user_version. fromVersion is in [0, kCurrentVersion).
QStringList upgradeStep(int fromVersion);

// One query per table naming every column the program reads; fails on a damaged schema.
QStringList columnChecks();

} // namespace StoreSchema
} // namespace ql::datastore
