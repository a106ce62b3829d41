/*
 * Turns each repository call into a job on one executor thread, where it runs SQL against the
 * store and answers through a future. The jobs share one connection, opened on first use; the
 * helpers in the unnamed namespace get it passed in and leave transactions to their caller. A
 * write opens a Transaction, finds the recording's pk where new rows must hang on it, changes the
 * rows and commits; leaving before the commit, by return or exception, undoes the whole step.
 * Evidence is matched after the rows are written, because the matching reads the transcript back
 * through the same connection. Jobs sent through submitChange are followed by a checkpoint, while
 * the two append operations go straight to the executor and skip it.
 */
#include "RecordingRepositoryImpl.h"

#include "EntityConversions.h"
#include "EvidenceRows.h"
#include "RecordingFileRemover.h"
#include "StoreConnection.h"
#include "StoreRepair.h"
#include "TranscriptGapRows.h"

#include "contracts/AppPaths.h"
#include "contracts/QuorumError.h"
#include "contracts/RepositoryError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSqlQuery>

#include <atomic>

namespace ql {

using namespace datastore;

namespace {

// Gives each repository in the process its own connection name; atomic, so repositories built on
// different threads cannot draw the same number.
std::atomic<int> gConnectionCounter{0};

// Column list read by recordingRow(), in that order.
const QString kRecordingColumns = QStringLiteral(
    "r.id, r.title, r.startedAt, r.endedAt, r.micRelativePath, r.systemRelativePath, r.createdAt");
// Newest first; rows with equal start come in the store's order.
const QString kNewestFirst = QStringLiteral(" ORDER BY r.startedAt DESC, r.pk");

// Reads by position, so it must change together with kRecordingColumns. The seven columns take 0
// to 6, which is why queries that append columns of their own read them from 7 on.
RecordingEntity recordingRow(const QSqlQuery& q)
{
    return RecordingEntity{QUuid::fromString(q.value(0).toString()),
                           q.value(1).toString(),
                           dateFrom(q.value(2)),
                           dateFrom(q.value(3)),
                           q.value(4).toString(),
                           q.value(5).toString(),
                           dateFrom(q.value(6))};
}

// SQLite's LIMIT -1 means no limit; a negative limit or offset given by a caller counts as 0.
qint64 limitValue(std::optional<int> limit)
{
    // No limit gives -1 and so all rows, while a caller's -5 becomes LIMIT 0 and gives none.
    // SQLite accepts OFFSET only after a LIMIT, so the -1 also lets an offset be used alone.
    return limit ? std::max(0, *limit) : -1;
}

qint64 offsetValue(std::optional<int> offset)
{
    return offset ? std::max(0, *offset) : 0;
}

// The recording row's pk, or a NULL value when no row has that id.
// The row key of an existing recording. A recording that does not exist (deleted while its
// transcript or summary was being made) owns nothing: saving for it is refused with notFound,
// so no text outlives the recording it belongs to.
QVariant existingRecordingKey(StoreConnection& db, const QUuid& id)
{
    QSqlQuery q = db.fetch(QStringLiteral("SELECT pk FROM recordings WHERE id = ?"), {idText(id)});
    // The result starts before its first row, so next() both tests for a match and moves onto the
    // row that value(0) reads. Throwing here leaves the caller's transaction uncommitted.
    if (!q.next()) {
        throw RepositoryError::notFound(id);
    }
    return q.value(0);
}

// An id already stored is updated in place and keeps its pk, on which the search index keys and
// the order of equal start times depend. The owner is updated too, so a segment saved under
// another recording moves there instead of being duplicated.
const QString kUpsertSegment = QStringLiteral(
    "INSERT INTO segments (id, sourceRaw, startSec, endSec, text, isFinal, isEcho, recording)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT(id) DO UPDATE SET sourceRaw = excluded.sourceRaw, startSec = excluded.startSec,"
    " endSec = excluded.endSec, text = excluded.text, isFinal = excluded.isFinal,"
    " isEcho = excluded.isEcho, recording = excluded.recording");

// Binds the values in the column order of kUpsertSegment. The owner comes from the caller, not
// from the segment's own recordingID, so a list saved for one recording belongs to it whatever its
// segments say.
void insertSegment(QSqlQuery& upsert, const TranscriptSegment& segment, const QVariant& owner)
{
    const SegmentEntity row = makeSegmentEntity(segment);
    StoreConnection::execPrepared(upsert, {idText(row.id), row.sourceRaw, realValue(row.startSec),
                                           realValue(row.endSec), textValue(row.text),
                                           row.isFinal ? 1 : 0, row.isEcho ? 1 : 0, owner});
}

// Replaces the recording's segments with `segments`, inside the caller's transaction; the owner
// stamps the recording id.
void replaceSegments(StoreConnection& db, const QVariant& owner,
                     const QList<TranscriptSegment>& segments)
{
    // Deleting first drops stored segments that are absent from the new list; an empty list
    // therefore clears the transcript. If a later insert fails, the caller's transaction brings
    // the old rows back.
    db.write(QStringLiteral("DELETE FROM segments WHERE recording = ?"), {owner});
    // Prepared once and run again for each segment, so a long transcript does not have its SQL
    // parsed per row. An id that occurs twice in the list ends as one row with the later values.
    QSqlQuery upsert = db.prepareWrite(kUpsertSegment);
    for (const TranscriptSegment& segment : segments) {
        insertSegment(upsert, segment, owner);
    }
}

// Returns the segments by start time, with ties in pk order so that repeated reads agree. A
// recording that is unknown or has no segments gives an empty list, not an error.
QList<TranscriptSegment> readSegments(StoreConnection& db, const QUuid& recordingID)
{
    QSqlQuery q =
        db.fetch(QStringLiteral("SELECT s.id, s.sourceRaw, s.startSec, s.endSec, s.text, s.isFinal,"
                                " s.isEcho FROM segments s JOIN recordings r ON s.recording = r.pk"
                                " WHERE r.id = ? ORDER BY s.startSec, s.pk"),
                 {idText(recordingID)});
    QList<TranscriptSegment> out;
    while (q.next()) {
        const SegmentEntity row{QUuid::fromString(q.value(0).toString()),
                                q.value(1).toString(),
                                realFrom(q.value(2)),
                                realFrom(q.value(3)),
                                q.value(4).toString(),
                                q.value(5).toInt() != 0,
                                q.value(6).toInt() != 0};
        // The row itself carries only the owner's pk, so the recording's id is supplied from the
        // argument.
        out.append(toSegment(row, recordingID));
    }
    return out;
}

// A DecodingError of a JSON column passes unchanged.
std::optional<SummaryDocument> readSummary(StoreConnection& db, const QUuid& recordingID)
{
    // Looks the minutes up by the recording's id directly, without the join on pk that the
    // segments need. The column order here must match the positions read below.
    QSqlQuery q = db.fetch(
        QStringLiteral("SELECT recordingID, overview, decisionsJSON, actionItemsJSON,"
                       " openQuestionsJSON, reviewItemsJSON, generatedAt, coverage FROM summaries"
                       " WHERE recordingID = ?"),
        {idText(recordingID)});
    if (!q.next()) {
        return std::nullopt;
    }
    const SummaryEntity row{QUuid::fromString(q.value(0).toString()),
                            q.value(1).toString(),
                            q.value(2).toString(),
                            q.value(3).toString(),
                            q.value(4).toString(),
                            q.value(5).toString(),
                            dateFrom(q.value(6)),
                            q.value(7).isNull() ? std::nullopt
                                                : std::optional<double>(q.value(7).toDouble())};
    return toSummary(row);
}

// Matches the stored minutes against the stored transcript again, inside the caller's
// transaction. Minutes whose columns cannot be read get no evidence (their load fails on its
// own); that never stops the transcript or the minutes from being saved.
void refreshEvidence(StoreConnection& db, const QVariant& owner, const QUuid& recordingID)
{
    // Only a DecodingError is swallowed. A failing fetch still leaves this function, so the
    // caller's transaction rolls back instead of committing rows with stale evidence.
    std::optional<SummaryDocument> summary;
    try {
        summary = readSummary(db, recordingID);
    } catch (const DecodingError&) {
        summary.reset();
    }
    // The transcript is read only when there are minutes to match it against, which spares the
    // append path a full read while a recording has none.
    QList<TranscriptSegment> said;
    if (summary) {
        said = readSegments(db, recordingID);
        // A line marked as the other party's echo is not where anything was said.
        said.removeIf([](const TranscriptSegment& segment) { return segment.isEcho; });
    }
    // Called without minutes as well, with an empty optional and an empty list, so the evidence
    // code sees that case too and not just the successful one.
    EvidenceRows::refresh(db, owner, summary, said);
}

// The index rows whose text holds the query, as (owner recordings.pk, text), segments by
// start time before minutes. The query is only ever a bound value: three characters or more are
// matched through the trigram index as one quoted phrase (so quotes, `*`, AND, NEAR... are
// plain text); shorter ones, which no trigram can match, by LIKE over the same rows. The ESCAPE
// clause also keeps that LIKE away from the trigram index, which (SQLite 3.40) answers a
// pattern of fewer than three characters with no rows at all instead of scanning.
QString textMatchSql(const QString& query)
{
    // Counts code points, not UTF-16 units: two emoji are four QChars but only two characters, too
    // few for a trigram, so they must take the LIKE branch. textMatchValue() repeats this test and
    // has to keep the same threshold, or the bound value would not fit the operator.
    const QString filter = query.toUcs4().size() >= 3 ? QStringLiteral("searchIndex MATCH ?")
                                                      : QStringLiteral("text LIKE ? ESCAPE '\\'");
    // An even index key is twice a segment's pk and an odd one belongs to minutes: key 14 joins
    // segment 7, key 15 joins nothing. Rows without a segment have s.pk NULL, so "s.pk IS NULL" is
    // 1 for them and sorts them last. Search relies on this order when it takes the first row per
    // recording as the excerpt.
    return QStringLiteral(
               "SELECT i.recording, i.text FROM (SELECT rowid AS indexKey, recording, text"
               " FROM searchIndex WHERE ") +
           filter +
           QStringLiteral(") i LEFT JOIN segments s ON i.indexKey % 2 = 0 AND s.pk = i.indexKey / 2"
                          " ORDER BY s.pk IS NULL, s.startSec, i.indexKey");
}

// Builds the value bound to the placeholder of textMatchSql() for the same query.
QString textMatchValue(const QString& query)
{
    if (query.toUcs4().size() >= 3) {
        QString phrase = query;
        // Inside a quoted phrase a quote is written twice: say "hi" is bound as "say ""hi""".
        // Without the doubling the query's own quote would end the phrase and the rest would be
        // read as search syntax.
        phrase.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        return QLatin1Char('"') + phrase + QLatin1Char('"');
    }
    QString pattern = query;
    // The backslash must be escaped before the wildcards, or the backslashes added for % and _
    // would be doubled and stop escaping. With this order 5% becomes %5\%%, which finds a literal
    // "5%" anywhere in the text.
    pattern.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    pattern.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    pattern.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return QLatin1Char('%') + pattern + QLatin1Char('%');
}

} // namespace

RecordingRepositoryImpl::RecordingRepositoryImpl()
    : RecordingRepositoryImpl(AppPaths::pathOf(AppPaths::storeURL()))
{}

// The first repository gets the name "ql-store-1". The executor is the last member declared, so
// the path and name that its jobs read are already set when the first job is submitted.
RecordingRepositoryImpl::RecordingRepositoryImpl(const QString& storePath)
    : m_storePath(storePath),
      m_connectionName(QStringLiteral("ql-store-%1").arg(++gConnectionCounter)),
      m_executor(QStringLiteral("RecordingRepository"))
{
    // Open the file once now, on the executor thread, so that a store that cannot be opened
    // (or is not a store at all) fails here and the caller can fall back; this also repairs a
    // damaged store and brings the schema up to date. The working connection is made by the
    // first operation.
    m_executor
        .submit([this] {
            // The repair has to come before the check, which opens the same file. Its report is
            // written on the executor thread, and the wait below makes it visible to the
            // constructing thread before repairAtOpen() can be called.
            m_repair = StoreRepair::repairIfDamaged(m_storePath, m_connectionName);
            // A local connection, closed when the job ends; its "-check" suffix keeps it apart
            // from the working connection's name. waitForFinished() rethrows what the job threw,
            // so a failed open leaves the constructor as an exception.
            StoreConnection check(m_storePath, m_connectionName + QStringLiteral("-check"));
        })
        .waitForFinished();
}

// The connection must be closed on the executor thread, since a Qt SQL connection may only be used
// by the thread that made it.
RecordingRepositoryImpl::~RecordingRepositoryImpl()
{
    // Already on the executor thread, as when a job drops the last reference: waiting for a
    // submitted job here would block the very thread that has to run it.
    if (m_executor.isCurrent()) {
        checkpointNow();
        m_connection.reset();
        return;
    }
    try {
        // The executor runs one job at a time, so this one comes after the operations already
        // queued. The checkpoint precedes the reset because it needs the open connection.
        m_executor
            .submit([this] {
                checkpointNow();
                m_connection.reset();
            })
            .waitForFinished();
    } catch (...) {
        // Closing cannot fail; a shut-down executor has nothing left to close.
    }
}

void RecordingRepositoryImpl::checkpointNow()
{
    // Without a connection nothing was written through this repository.
    if (m_connection) {
        m_connection->checkpoint();
    }
}

// Takes its place in the queue like any operation, so the changes submitted before it are in the
// file once its future finishes.
QFuture<void> RecordingRepositoryImpl::checkpoint()
{
    return m_executor.submit([this] { checkpointNow(); });
}

// If opening throws, m_connection stays empty and the next operation tries again; the error
// belongs to the operation that asked.
StoreConnection& RecordingRepositoryImpl::connection()
{
    if (!m_connection) {
        m_connection = std::make_unique<StoreConnection>(m_storePath, m_connectionName);
    }
    return *m_connection;
}

// Jobs here capture their arguments by value, because the call returns before the job runs and a
// reference to the caller's object could dangle by then.
QFuture<void> RecordingRepositoryImpl::create(const Recording& recording)
{
    return submitChange([this, recording] {
        const RecordingEntity row = makeRecordingEntity(recording);
        StoreConnection& db = connection();
        Transaction transaction(db);
        // Saving a known id updates the row and keeps its pk. INSERT OR REPLACE would delete the
        // old row first, and the cascade would take its segments and summary along.
        db.write(
            QStringLiteral("INSERT INTO recordings (id, title, startedAt, endedAt, micRelativePath,"
                           " systemRelativePath, createdAt) VALUES (?, ?, ?, ?, ?, ?, ?)"
                           " ON CONFLICT(id) DO UPDATE SET title = excluded.title,"
                           " startedAt = excluded.startedAt, endedAt = excluded.endedAt,"
                           " micRelativePath = excluded.micRelativePath,"
                           " systemRelativePath = excluded.systemRelativePath, createdAt = "
                           "excluded.createdAt"),
            {idText(row.id), textValue(row.title), dateValue(row.startedAt), dateValue(row.endedAt),
             textValue(row.micRelativePath), textValue(row.systemRelativePath),
             dateValue(row.createdAt)});
        transaction.commit();
    });
}

// Runs inside the caller's job and must not post one of its own: waiting for a second job on the
// same executor would never end.
QList<RecordingStatusRow> RecordingRepositoryImpl::fetchRecordings(std::optional<int> limit,
                                                                   std::optional<int> offset,
                                                                   bool withStatus)
{
    // EXISTS stops at the first matching row, so the three flags do not cost a count of each
    // recording's segments. They follow the seven recording columns and so are read at 7, 8 and 9.
    const QString status =
        withStatus
            ? QStringLiteral(", EXISTS(SELECT 1 FROM segments s WHERE s.recording = r.pk)"
                             ", EXISTS(SELECT 1 FROM summaries m WHERE m.recording = r.pk)"
                             ", EXISTS(SELECT 1 FROM transcriptGaps g WHERE g.recording = r.pk)")
            : QString();
    QSqlQuery q = connection().fetch(QStringLiteral("SELECT ") + kRecordingColumns + status +
                                         QStringLiteral(" FROM recordings r") + kNewestFirst +
                                         QStringLiteral(" LIMIT ? OFFSET ?"),
                                     {limitValue(limit), offsetValue(offset)});
    QList<RecordingStatusRow> rows;
    StoredPathReader paths;
    while (q.next()) {
        // withStatus is tested first, so columns 7 to 9 are not read when the query did not select
        // them; the flags are then false, meaning "not asked" rather than "none".
        rows.append(RecordingStatusRow{
            toRecording(recordingRow(q), paths), withStatus && q.value(7).toBool(),
            withStatus && q.value(8).toBool(), withStatus && q.value(9).toBool()});
    }
    return rows;
}

// The status flags are neither queried nor returned here; listWithStatus() is the call for a
// caller that needs them.
QFuture<QList<Recording>> RecordingRepositoryImpl::list(std::optional<int> limit,
                                                        std::optional<int> offset)
{
    return m_executor.submit([this, limit, offset] {
        QList<Recording> out;
        const QList<RecordingStatusRow> rows = fetchRecordings(limit, offset, false);
        out.reserve(rows.size());
        for (const RecordingStatusRow& row : rows) {
            out.append(row.recording);
        }
        return out;
    });
}

QFuture<QList<RecordingStatusRow>>
RecordingRepositoryImpl::listWithStatus(std::optional<int> limit, std::optional<int> offset)
{
    return m_executor.submit(
        [this, limit, offset] { return fetchRecordings(limit, offset, true); });
}

// Collects the pks of matching recordings from titles and from the text index, then loads those
// recordings in one query. An empty query lists every recording, newest first, without excerpts.
QFuture<QList<SearchHit>> RecordingRepositoryImpl::search(const QString& query)
{
    return m_executor.submit([this, query] {
        QList<SearchHit> out;
        if (query.isEmpty()) {
            for (const RecordingStatusRow& row :
                 fetchRecordings(std::nullopt, std::nullopt, false)) {
                out.append(SearchHit{row.recording, QString()});
            }
            return out;
        }
        StoreConnection& db = connection();
        // Titles: Unicode lower-case mapping on both sides and a plain substring test, over the
        // titles only (reading every column of every row costs several times more).
        const QString needle = query.toLower();
        QSet<qint64> kept;
        QSqlQuery titles = db.fetch(QStringLiteral("SELECT pk, title FROM recordings"));
        while (titles.next()) {
            // The comparison is done in Qt because SQLite's own lower() and LIKE fold only ASCII
            // letters by default, so a title with an umlaut in capitals would be missed.
            if (titles.value(1).toString().toLower().contains(needle)) {
                kept.insert(titles.value(0).toLongLong());
            }
        }
        titles.finish();
        // Transcripts and minutes through the index; per recording the earliest matching
        // segment gives the excerpt, or else its minutes.
        QHash<qint64, QString> excerpts;
        QSqlQuery text = db.fetch(textMatchSql(query), {textMatchValue(query)});
        while (text.next()) {
            const qint64 owner = text.value(0).toLongLong();
            kept.insert(owner);
            // Rows arrive with segments by start time before minutes, so the first one seen for a
            // recording is the wanted excerpt and later ones are ignored. The recording is kept
            // either way.
            if (!excerpts.contains(owner)) {
                excerpts.insert(owner, searchExcerpt(text.value(1).toString(), query));
            }
        }
        text.finish();
        if (kept.isEmpty()) {
            return out;
        }
        // The keys travel as one bound JSON text such as [3,8], unpacked by json_each. The SQL
        // stays the same for any number of hits and cannot run into SQLite's limit on bound
        // parameters.
        QJsonArray keys;
        for (qint64 key : std::as_const(kept)) {
            keys.append(key);
        }
        QSqlQuery q =
            db.fetch(QStringLiteral("SELECT ") + kRecordingColumns +
                         QStringLiteral(", r.pk FROM recordings r"
                                        " WHERE r.pk IN (SELECT value FROM json_each(?))") +
                         kNewestFirst,
                     {QString::fromUtf8(QJsonDocument(keys).toJson(QJsonDocument::Compact))});
        StoredPathReader paths;
        while (q.next()) {
            // Column 7 is the r.pk added after the recording columns. A recording found by its
            // title alone has no entry in the hash and gets an empty excerpt.
            out.append(SearchHit{toRecording(recordingRow(q), paths),
                                 excerpts.value(q.value(7).toLongLong())});
        }
        return out;
    });
}

// An unknown id is a normal answer, an empty optional, unlike in the save operations, where it is
// an error.
QFuture<std::optional<Recording>> RecordingRepositoryImpl::get(const QUuid& id)
{
    return m_executor.submit([this, id]() -> std::optional<Recording> {
        QSqlQuery q = connection().fetch(QStringLiteral("SELECT ") + kRecordingColumns +
                                             QStringLiteral(" FROM recordings r WHERE r.id = ?"),
                                         {idText(id)});
        if (!q.next()) {
            return std::nullopt;
        }
        StoredPathReader paths;
        return toRecording(recordingRow(q), paths);
    });
}

QFuture<void> RecordingRepositoryImpl::deleteRecording(const QUuid& id, bool deleteFilesImmediately)
{
    return submitChange([this, id, deleteFilesImmediately] {
        StoreConnection& db = connection();
        // Declared outside the transaction's scope because the paths are needed after the row that
        // held them is gone.
        QStringList files;
        {
            Transaction transaction(db);
            QSqlQuery q = db.fetch(
                QStringLiteral(
                    "SELECT pk, micRelativePath, systemRelativePath FROM recordings WHERE id = ?"),
                {idText(id)});
            // Deleting an unknown id succeeds and does nothing: the transaction ends without a
            // commit and no file is touched.
            if (!q.next()) {
                return;
            }
            // Key and paths are copied out before finish(), after which the query no longer gives
            // values; finishing it also ends the read before the delete runs on the same table.
            const QVariant key = q.value(0);
            files = {q.value(1).toString(), q.value(2).toString()};
            q.finish();
            // Its segments and summary go with it (ON DELETE CASCADE).
            db.write(QStringLiteral("DELETE FROM recordings WHERE pk = ?"), {key});
            transaction.commit();
        }
        // Files go only after the commit, so a failed delete cannot leave a row whose audio is
        // missing. The other way round is possible: if a file cannot be removed, the future
        // carries the error although the row is already gone.
        if (deleteFilesImmediately) {
            RecordingFileRemover::removeRecordingFiles(files);
        }
    });
}

QFuture<void> RecordingRepositoryImpl::deleteAll(bool deleteFilesImmediately)
{
    return submitChange([this, deleteFilesImmediately] {
        StoreConnection& db = connection();
        QList<QStringList> files;
        {
            // Paths are read and rows deleted in one transaction, so the list covers exactly the
            // deleted recordings. Ordering by pk fixes the order in which their files are removed
            // afterwards.
            Transaction transaction(db);
            QSqlQuery q = db.fetch(QStringLiteral(
                "SELECT micRelativePath, systemRelativePath FROM recordings ORDER BY pk"));
            while (q.next()) {
                files.append({q.value(0).toString(), q.value(1).toString()});
            }
            q.finish();
            db.write(QStringLiteral("DELETE FROM recordings"));
            transaction.commit();
        }
        if (deleteFilesImmediately) {
            // The first failure stops here: the rows are gone, later recordings keep their files.
            for (const QStringList& recordingFiles : std::as_const(files)) {
                RecordingFileRemover::removeRecordingFiles(recordingFiles);
            }
        }
    });
}

// Replaces the segments but leaves the stored gaps as they are; saveTranscript() is the call that
// sets both together.
QFuture<void> RecordingRepositoryImpl::saveSegments(const QList<TranscriptSegment>& segments,
                                                    const QUuid& recordingID)
{
    return submitChange([this, segments, recordingID] {
        StoreConnection& db = connection();
        Transaction transaction(db);
        // Looked up before anything is written, inside the same transaction, so the pk still names
        // the recording when the rows are stored.
        const QVariant owner = existingRecordingKey(db, recordingID);
        replaceSegments(db, owner, segments);
        refreshEvidence(db, owner, recordingID);
        transaction.commit();
    });
}

// Here the segment's own recordingID decides the owner, as no separate id is passed. Sending a
// segment again with the same id updates its row.
QFuture<void> RecordingRepositoryImpl::appendSegment(const TranscriptSegment& segment)
{
    return m_executor.submit([this, segment] {
        StoreConnection& db = connection();
        Transaction transaction(db);
        const QVariant owner = existingRecordingKey(db, segment.recordingID);
        QSqlQuery upsert = db.prepareWrite(kUpsertSegment);
        insertSegment(upsert, segment, owner);
        transaction.commit();
    });
}

QFuture<QList<TranscriptSegment>> RecordingRepositoryImpl::loadSegments(const QUuid& recordingID)
{
    return m_executor.submit(
        [this, recordingID] { return readSegments(connection(), recordingID); });
}

// Gaps and evidence describe the transcript and go with it, while the minutes stay. For an unknown
// id the subquery yields NULL, which equals no row, so nothing is deleted and no error is raised.
QFuture<void> RecordingRepositoryImpl::deleteSegments(const QUuid& recordingID)
{
    return submitChange([this, recordingID] {
        StoreConnection& db = connection();
        Transaction transaction(db);
        db.write(QStringLiteral("DELETE FROM segments WHERE recording ="
                                " (SELECT pk FROM recordings WHERE id = ?)"),
                 {idText(recordingID)});
        db.write(QStringLiteral("DELETE FROM transcriptGaps WHERE recording ="
                                " (SELECT pk FROM recordings WHERE id = ?)"),
                 {idText(recordingID)});
        db.write(QStringLiteral("DELETE FROM summaryEvidence WHERE recording ="
                                " (SELECT pk FROM recordings WHERE id = ?)"),
                 {idText(recordingID)});
        transaction.commit();
    });
}

// Segments, gaps and evidence commit together, so a reader never finds new segments beside the
// gaps of the former transcript.
QFuture<void> RecordingRepositoryImpl::saveTranscript(const QList<TranscriptSegment>& segments,
                                                      const QList<TranscriptGap>& gaps,
                                                      const QUuid& recordingID)
{
    return submitChange([this, segments, gaps, recordingID] {
        StoreConnection& db = connection();
        Transaction transaction(db);
        const QVariant owner = existingRecordingKey(db, recordingID);
        replaceSegments(db, owner, segments);
        TranscriptGapRows::replace(db, owner, gaps);
        refreshEvidence(db, owner, recordingID);
        transaction.commit();
    });
}

QFuture<void> RecordingRepositoryImpl::appendTranscript(const QList<TranscriptSegment>& newSegments,
                                                        const QList<TranscriptGap>& gaps,
                                                        const QUuid& recordingID)
{
    // Stored segments stay, as nothing is deleted first; only the segments passed in are inserted
    // or, for a known id, updated. The gaps go through the same replace call as in
    // saveTranscript().
    return m_executor.submit([this, newSegments, gaps, recordingID] {
        StoreConnection& db = connection();
        Transaction transaction(db);
        const QVariant owner = existingRecordingKey(db, recordingID);
        QSqlQuery upsert = db.prepareWrite(kUpsertSegment);
        for (const TranscriptSegment& segment : newSegments) {
            insertSegment(upsert, segment, owner);
        }
        TranscriptGapRows::replace(db, owner, gaps);
        // Without minutes (a recording still captured has none) this writes nothing.
        refreshEvidence(db, owner, recordingID);
        transaction.commit();
    });
}

QFuture<QList<TranscriptGap>> RecordingRepositoryImpl::loadTranscriptGaps(const QUuid& recordingID)
{
    return m_executor.submit(
        [this, recordingID] { return TranscriptGapRows::load(connection(), recordingID); });
}

// The recording has one summary row, keyed by its id, so saving again overwrites the earlier
// minutes.
QFuture<void> RecordingRepositoryImpl::saveSummary(const SummaryDocument& summary)
{
    return submitChange([this, summary] {
        const SummaryEntity row = makeSummaryEntity(summary);
        StoreConnection& db = connection();
        Transaction transaction(db);
        const QVariant owner = existingRecordingKey(db, summary.recordingID);
        // The owner's pk is stored beside the id because the status flags look summaries up by pk,
        // whereas loading and deleting use the id. A missing coverage is bound as NULL, which
        // readSummary() turns back into no value.
        db.write(
            QStringLiteral(
                "INSERT INTO summaries (recordingID, overview, decisionsJSON, actionItemsJSON,"
                " openQuestionsJSON, reviewItemsJSON, generatedAt, recording, coverage)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
                " ON CONFLICT(recordingID) DO UPDATE SET overview = excluded.overview,"
                " decisionsJSON = excluded.decisionsJSON, actionItemsJSON = "
                "excluded.actionItemsJSON,"
                " openQuestionsJSON = excluded.openQuestionsJSON,"
                " reviewItemsJSON = excluded.reviewItemsJSON, generatedAt = excluded.generatedAt,"
                " coverage = excluded.coverage"),
            {idText(row.recordingID), textValue(row.overview), row.decisionsJSON,
             row.actionItemsJSON, row.openQuestionsJSON, row.reviewItemsJSON,
             dateValue(row.generatedAt), owner,
             row.coverage ? QVariant(*row.coverage) : QVariant()});
        // Uses the summary in hand rather than reading it back, so no decoding step can fail here.
        EvidenceRows::refresh(db, owner, summary, readSegments(db, summary.recordingID));
        transaction.commit();
    });
}

// Minutes that were never saved give an empty optional; minutes whose JSON cannot be read make the
// future carry the DecodingError.
QFuture<std::optional<SummaryDocument>>
RecordingRepositoryImpl::loadSummary(const QUuid& recordingID)
{
    return m_executor.submit(
        [this, recordingID] { return readSummary(connection(), recordingID); });
}

// The evidence is removed in the same transaction, since it refers to items of the deleted
// minutes. The transcript is left alone, and an unknown id changes nothing.
QFuture<void> RecordingRepositoryImpl::deleteSummary(const QUuid& recordingID)
{
    return submitChange([this, recordingID] {
        StoreConnection& db = connection();
        Transaction transaction(db);
        db.write(QStringLiteral("DELETE FROM summaries WHERE recordingID = ?"),
                 {idText(recordingID)});
        db.write(QStringLiteral("DELETE FROM summaryEvidence WHERE recording ="
                                " (SELECT pk FROM recordings WHERE id = ?)"),
                 {idText(recordingID)});
        transaction.commit();
    });
}

QFuture<QList<ItemEvidence>> RecordingRepositoryImpl::loadEvidence(const QUuid& recordingID)
{
    return m_executor.submit(
        [this, recordingID] { return EvidenceRows::load(connection(), recordingID); });
}

QFuture<QList<OpenActionItem>> RecordingRepositoryImpl::listOpenActionItems()
{
    return m_executor.submit([this] { return EvidenceRows::openActionItems(connection()); });
}

QFuture<void> RecordingRepositoryImpl::setActionItemDone(const QUuid& recordingID,
                                                         const QString& title, bool done)
{
    return submitChange([this, recordingID, title, done] {
        StoreConnection& db = connection();
        Transaction transaction(db);
        // The key lookup is an argument, so it runs before setDone() and an unknown recording
        // throws without any write.
        EvidenceRows::setDone(db, existingRecordingKey(db, recordingID), title, done);
        transaction.commit();
    });
}

} // namespace ql
