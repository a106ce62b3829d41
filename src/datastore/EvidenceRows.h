#pragma once

#include "contracts/SummaryDocument.h"
#include "contracts/SummaryEvidence.h"
#include "contracts/TranscriptSegment.h"

#include <QList>
#include <QUuid>
#include <QVariant>

#include <optional>

namespace ql::datastore {

class StoreConnection;

// The summaryEvidence and actionItemsDone rows. Called on the repository's executor thread
// inside the caller's transaction; failures as StoreConnection's.
namespace EvidenceRows {

// Makes the evidence of the recording row `owner` again: none without minutes or without a
// transcript, else one row per item of the minutes matched against the segments.
void refresh(StoreConnection& db, const QVariant& owner,
             const std::optional<SummaryDocument>& summary,
             const QList<TranscriptSegment>& segments);
// Removes the evidence of the recording row `owner`.
void clear(StoreConnection& db, const QVariant& owner);
// The evidence of the recording with id `recordingID`, in the order of the minutes' lists.
QList<ItemEvidence> load(StoreConnection& db, const QUuid& recordingID);
// Every recording's action items whose titles are not marked done, newest recording first.
// A DecodingError of an action-items column is thrown.
QList<OpenActionItem> openActionItems(StoreConnection& db);
void setDone(StoreConnection& db, const QVariant& owner, const QString& title, bool done);

} // namespace EvidenceRows
} // namespace ql::datastore
