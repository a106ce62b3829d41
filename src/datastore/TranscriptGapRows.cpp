#include "TranscriptGapRows.h"

#include "EntityConversions.h"
#include "StoreConnection.h"

namespace ql::datastore::TranscriptGapRows {

void replace(StoreConnection& db, const QVariant& owner, const QList<TranscriptGap>& gaps)
{
    db.write(QStringLiteral("DELETE FROM transcriptGaps WHERE recording = ?"), {owner});
    QSqlQuery insert = db.prepareWrite(
        QStringLiteral("INSERT INTO transcriptGaps (sourceRaw, startSec, endSec, reason, recording)"
                       " VALUES (?, ?, ?, ?, ?)"));
    for (const TranscriptGap& gap : gaps) {
        StoreConnection::execPrepared(
            insert, {rawValue(gap.source), gap.startSec, gap.endSec, textValue(gap.reason), owner});
    }
}

QList<TranscriptGap> load(StoreConnection& db, const QUuid& recordingID)
{
    QSqlQuery q = db.fetch(QStringLiteral("SELECT g.sourceRaw, g.startSec, g.endSec, g.reason"
                                          " FROM transcriptGaps g JOIN recordings r"
                                          " ON g.recording = r.pk WHERE r.id = ?"
                                          " ORDER BY g.sourceRaw, g.startSec, g.pk"),
                           {idText(recordingID)});
    QList<TranscriptGap> out;
    while (q.next()) {
        const auto source = q.value(0).toString() == QLatin1String("system")
                                ? TranscriptSegment::Source::system
                                : TranscriptSegment::Source::mic;
        out.append({source, q.value(1).toDouble(), q.value(2).toDouble(), q.value(3).toString()});
    }
    return out;
}

} // namespace ql::datastore::TranscriptGapRows
