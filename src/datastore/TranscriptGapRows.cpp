/*
 * Keeps the stored gaps of one recording in step with a list in memory and reads them back.
 * replace() matches the new list to the stored rows purely by position, in pk order, then updates,
 * inserts or deletes to make both equally long. load() finds the rows through the recording's text
 * id instead of its pk and sorts them, so the list order given to replace() does not survive a
 * round trip.
 */
#include "TranscriptGapRows.h"

#include "EntityConversions.h"
#include "StoreConnection.h"

namespace ql::datastore::TranscriptGapRows {

void replace(StoreConnection& db, const QVariant& owner, const QList<TranscriptGap>& gaps)
{
    // The rows stay where they are and only those that differ are written: a transcript stored
    // at each settled point of a capture moves one gap per point, not all of them.
    QList<QVariant> rows;
    // The order by pk keeps each list index on the same row from one call to the next, so an
    // unchanged gap meets its own values again.
    QSqlQuery stored = db.fetch(
        QStringLiteral("SELECT pk FROM transcriptGaps WHERE recording = ? ORDER BY pk"), {owner});
    while (stored.next()) {
        rows.append(stored.value(0));
    }
    // Ends the SELECT before the same table is written.
    stored.finish();
    // IS NOT compares NULL as an ordinary value; with <> a NULL on either side would make the test
    // NULL and the row would be skipped.
    QSqlQuery update = db.prepareWrite(QStringLiteral(
        "UPDATE transcriptGaps SET sourceRaw = ?, startSec = ?, endSec = ?, reason = ?"
        " WHERE pk = ? AND (sourceRaw, startSec, endSec, reason) IS NOT (?, ?, ?, ?)"));
    QSqlQuery insert = db.prepareWrite(
        QStringLiteral("INSERT INTO transcriptGaps (sourceRaw, startSec, endSec, reason, recording)"
                       " VALUES (?, ?, ?, ?, ?)"));
    for (qsizetype i = 0; i < gaps.size(); ++i) {
        const TranscriptGap& gap = gaps[i];
        const QVariant source = rawValue(gap.source);
        const QVariant reason = textValue(gap.reason);
        // With 3 stored rows and 5 gaps, indexes 0 to 2 update and 3 and 4 insert.
        if (i < rows.size()) {
            // Binding is positional: the new values, the pk, then the same values again for the
            // comparison.
            StoreConnection::execPrepared(update,
                                          {source, gap.startSec, gap.endSec, reason, rows[i],
                                           source, gap.startSec, gap.endSec, reason});
        } else {
            StoreConnection::execPrepared(insert,
                                          {source, gap.startSec, gap.endSec, reason, owner});
        }
    }
    // With 3 stored rows and 1 gap, rows[1] and rows[2] go; an empty list removes every row of the
    // owner.
    if (rows.size() > gaps.size()) {
        QSqlQuery remove =
            db.prepareWrite(QStringLiteral("DELETE FROM transcriptGaps WHERE pk = ?"));
        for (qsizetype i = gaps.size(); i < rows.size(); ++i) {
            StoreConnection::execPrepared(remove, {rows[i]});
        }
    }
}

QList<TranscriptGap> load(StoreConnection& db, const QUuid& recordingID)
{
    // The inner join gives an empty list for an unknown id.
    QSqlQuery q = db.fetch(QStringLiteral("SELECT g.sourceRaw, g.startSec, g.endSec, g.reason"
                                          " FROM transcriptGaps g JOIN recordings r"
                                          " ON g.recording = r.pk WHERE r.id = ?"
                                          " ORDER BY g.sourceRaw, g.startSec, g.pk"),
                           {idText(recordingID)});
    QList<TranscriptGap> out;
    while (q.next()) {
        // Any stored text other than "system" reads as mic.
        const auto source = q.value(0).toString() == QLatin1String("system")
                                ? TranscriptSegment::Source::system
                                : TranscriptSegment::Source::mic;
        out.append({source, q.value(1).toDouble(), q.value(2).toDouble(), q.value(3).toString()});
    }
    return out;
}

} // namespace ql::datastore::TranscriptGapRows
