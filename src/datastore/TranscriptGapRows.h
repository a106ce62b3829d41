#pragma once

#include "contracts/TranscriptGap.h"

#include <QList>
#include <QUuid>
#include <QVariant>

namespace ql::datastore {

class StoreConnection;

// The transcriptGaps rows of one recording. Called on the repository's executor thread inside
// the caller's transaction; failures as StoreConnection's.
namespace TranscriptGapRows {

// Replaces the gaps owned by the recording row `owner`, writing only the rows that change.
void replace(StoreConnection& db, const QVariant& owner, const QList<TranscriptGap>& gaps);
// The gaps of the recording with id `recordingID`, by source ("mic" first) and start.
QList<TranscriptGap> load(StoreConnection& db, const QUuid& recordingID);

} // namespace TranscriptGapRows
} // namespace ql::datastore
