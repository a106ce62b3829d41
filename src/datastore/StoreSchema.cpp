#include "StoreSchema.h"

namespace ql::datastore::StoreSchema {
namespace {

// The lines of a JSON array column of `row` ("new", "s"): its text elements, or for action
// items each object's title and assignee. A column that is not valid JSON gives no lines
// rather than failing the write.
QString jsonLines(const QString& row, const QString& column, bool actionItems)
{
    const QString json = row + QLatin1Char('.') + column;
    const QString array =
        QStringLiteral("json_each(CASE WHEN json_valid(%1) THEN %1 ELSE '[]' END)").arg(json);
    const QString line =
        actionItems ? QStringLiteral("json_extract(value, '$.title') ||"
                                     " ifnull(' ' || json_extract(value, '$.assignee'), '')")
                    : QStringLiteral("value");
    const QString type = actionItems ? QStringLiteral("object") : QStringLiteral("text");
    return QStringLiteral("ifnull((SELECT group_concat(%1, char(10)) FROM %2 WHERE type = '%3'),"
                          " '')")
        .arg(line, array, type);
}

// The searchable text of a summaries row, as summarySearchText() makes it from the document.
QString summaryText(const QString& row)
{
    const QString nl = QStringLiteral(" || char(10) || ");
    return row + QStringLiteral(".overview") + nl +
           jsonLines(row, QStringLiteral("decisionsJSON"), false) + nl +
           jsonLines(row, QStringLiteral("actionItemsJSON"), true) + nl +
           jsonLines(row, QStringLiteral("openQuestionsJSON"), false) + nl +
           jsonLines(row, QStringLiteral("reviewItemsJSON"), false);
}

} // namespace

QStringList upgradeStep(int fromVersion)
{
    switch (fromVersion) {
    case 0: // empty file -> version 1
        return {
            QStringLiteral("CREATE TABLE recordings ("
                           " pk INTEGER PRIMARY KEY,"
                           " id TEXT NOT NULL UNIQUE,"
                           " title TEXT NOT NULL,"
                           " startedAt INTEGER,"
                           " endedAt INTEGER,"
                           " micRelativePath TEXT NOT NULL,"
                           " systemRelativePath TEXT NOT NULL,"
                           " createdAt INTEGER)"),
            // Descending: scanned forward it yields newest first with ties in pk order, no sort.
            QStringLiteral("CREATE INDEX recordings_startedAt ON recordings(startedAt DESC)"),
            QStringLiteral("CREATE TABLE segments ("
                           " pk INTEGER PRIMARY KEY,"
                           " id TEXT NOT NULL UNIQUE,"
                           " sourceRaw TEXT NOT NULL,"
                           " startSec REAL,"
                           " endSec REAL,"
                           " text TEXT NOT NULL,"
                           " isFinal INTEGER NOT NULL,"
                           " recording INTEGER REFERENCES recordings(pk) ON DELETE CASCADE)"),
            QStringLiteral(
                "CREATE INDEX segments_recording_startSec ON segments(recording, startSec)"),
            QStringLiteral(
                "CREATE TABLE summaries ("
                " pk INTEGER PRIMARY KEY,"
                " recordingID TEXT NOT NULL UNIQUE,"
                " overview TEXT NOT NULL,"
                " decisionsJSON TEXT NOT NULL,"
                " actionItemsJSON TEXT NOT NULL,"
                " openQuestionsJSON TEXT NOT NULL,"
                " reviewItemsJSON TEXT NOT NULL,"
                " generatedAt INTEGER,"
                " recording INTEGER UNIQUE REFERENCES recordings(pk) ON DELETE CASCADE)"),
        };
    case 1: // version 1 -> 2: what a failed transcription could not do
        return {
            QStringLiteral(
                "CREATE TABLE transcriptGaps ("
                " pk INTEGER PRIMARY KEY,"
                " sourceRaw TEXT NOT NULL,"
                " startSec REAL NOT NULL,"
                " endSec REAL NOT NULL,"
                " reason TEXT NOT NULL,"
                " recording INTEGER NOT NULL REFERENCES recordings(pk) ON DELETE CASCADE)"),
            QStringLiteral("CREATE INDEX transcriptGaps_recording ON transcriptGaps(recording)"),
        };
    case 2: // version 2 -> 3: the share of the transcript the minutes were made from (NULL:
            // not known, as for minutes made before)
        return {QStringLiteral("ALTER TABLE summaries ADD COLUMN coverage REAL")};
    case 3: // version 3 -> 4: where each item of the minutes was said, and the action items
            // marked done. Evidence is made again whenever the minutes or the transcript are
            // saved; minutes stored before have none until then.
        return {
            QStringLiteral(
                "CREATE TABLE summaryEvidence ("
                " pk INTEGER PRIMARY KEY,"
                " listRaw TEXT NOT NULL,"
                " itemIndex INTEGER NOT NULL,"
                " segmentID TEXT,"
                " startSec REAL,"
                " score REAL NOT NULL,"
                " recording INTEGER NOT NULL REFERENCES recordings(pk) ON DELETE CASCADE,"
                " UNIQUE(recording, listRaw, itemIndex))"),
            QStringLiteral(
                "CREATE TABLE actionItemsDone ("
                " pk INTEGER PRIMARY KEY,"
                " title TEXT NOT NULL,"
                " recording INTEGER NOT NULL REFERENCES recordings(pk) ON DELETE CASCADE,"
                " UNIQUE(recording, title))"),
        };
    case 4: // version 4 -> 5: full-text search over transcripts and minutes
    {
        // One index row per owned segment (rowid = 2 * segments.pk) and per owned summary
        // (rowid = 2 * summaries.pk + 1), so that each is found and removed by its key. The
        // trigram tokenizer matches any substring of three or more characters, whatever the
        // language; `recording` is the owner's recordings.pk.
        const QString segmentRow =
            QStringLiteral("INSERT INTO searchIndex (rowid, text, recording) SELECT new.pk * 2,"
                           " new.text, new.recording WHERE new.recording IS NOT NULL;");
        const QString summaryRow =
            QStringLiteral("INSERT INTO searchIndex (rowid, text, recording) SELECT"
                           " new.pk * 2 + 1, %1, new.recording WHERE new.recording IS NOT NULL;")
                .arg(summaryText(QStringLiteral("new")));
        return {
            QStringLiteral("CREATE VIRTUAL TABLE searchIndex USING fts5(text, recording UNINDEXED,"
                           " tokenize = 'trigram')"),
            QStringLiteral(
                "CREATE TRIGGER segments_search_insert AFTER INSERT ON segments BEGIN ") +
                segmentRow + QStringLiteral(" END"),
            QStringLiteral(
                "CREATE TRIGGER segments_search_update AFTER UPDATE OF text, recording"
                " ON segments BEGIN DELETE FROM searchIndex WHERE rowid = old.pk * 2; ") +
                segmentRow + QStringLiteral(" END"),
            QStringLiteral("CREATE TRIGGER segments_search_delete AFTER DELETE ON segments BEGIN"
                           " DELETE FROM searchIndex WHERE rowid = old.pk * 2; END"),
            QStringLiteral("CREATE TRIGGER summaries_search_insert AFTER INSERT ON summaries"
                           " BEGIN ") +
                summaryRow + QStringLiteral(" END"),
            QStringLiteral("CREATE TRIGGER summaries_search_update AFTER UPDATE ON summaries BEGIN"
                           " DELETE FROM searchIndex WHERE rowid = old.pk * 2 + 1; ") +
                summaryRow + QStringLiteral(" END"),
            QStringLiteral("CREATE TRIGGER summaries_search_delete AFTER DELETE ON summaries BEGIN"
                           " DELETE FROM searchIndex WHERE rowid = old.pk * 2 + 1; END"),
            // What the store already holds.
            QStringLiteral("INSERT INTO searchIndex (rowid, text, recording) SELECT pk * 2, text,"
                           " recording FROM segments WHERE recording IS NOT NULL"),
            QStringLiteral("INSERT INTO searchIndex (rowid, text, recording) SELECT pk * 2 + 1, %1,"
                           " recording FROM summaries s WHERE recording IS NOT NULL")
                .arg(summaryText(QStringLiteral("s"))),
        };
    }
    case 5: // version 5 -> 6: mic segments marked as the other party's echo (kept, not shown);
            // earlier transcripts had their echoes deleted, so none of theirs is one
        return {
            QStringLiteral("ALTER TABLE segments ADD COLUMN isEcho INTEGER NOT NULL DEFAULT 0")};
    default:
        return {};
    }
}

QStringList columnChecks()
{
    return {
        QStringLiteral(
            "SELECT pk, id, title, startedAt, endedAt, micRelativePath, systemRelativePath,"
            " createdAt FROM recordings LIMIT 0"),
        QStringLiteral("SELECT pk, id, sourceRaw, startSec, endSec, text, isFinal, recording,"
                       " isEcho FROM segments LIMIT 0"),
        QStringLiteral(
            "SELECT pk, recordingID, overview, decisionsJSON, actionItemsJSON,"
            " openQuestionsJSON, reviewItemsJSON, generatedAt, recording, coverage FROM summaries"
            " LIMIT 0"),
        QStringLiteral("SELECT pk, sourceRaw, startSec, endSec, reason, recording"
                       " FROM transcriptGaps LIMIT 0"),
        QStringLiteral("SELECT pk, listRaw, itemIndex, segmentID, startSec, score, recording"
                       " FROM summaryEvidence LIMIT 0"),
        QStringLiteral("SELECT pk, title, recording FROM actionItemsDone LIMIT 0"),
        QStringLiteral("SELECT rowid, text, recording FROM searchIndex LIMIT 0"),
    };
}

} // namespace ql::datastore::StoreSchema
