#include "StoreSchema.h"

namespace ql::datastore::StoreSchema {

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
    case 3: // version 3 -> 4: mic segments marked as the other party's echo (kept, not shown);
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
    };
}

} // namespace ql::datastore::StoreSchema
