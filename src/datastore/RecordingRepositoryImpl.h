#pragma once

#include "contracts/RecordingRepository.h"
#include "contracts/SerialExecutor.h"
#include "datastore/StoreRepair.h"

#include <QString>

#include <memory>

namespace ql {

namespace datastore {
class StoreConnection;
}

// The stored library: recordings, their transcript segments and summaries in the SQLite file
// AppPaths::storeURL(), plus removal of a recording's audio files.
//
// An actor: every operation is posted to the repository's own SerialExecutor and runs there
// one at a time; the returned future carries the result or the error. The SQLite connection
// is made lazily by the first operation on that thread, used only there, and closed and
// removed on that thread when the repository is destroyed. Each row-changing operation is one
// transaction that commits, or rolls back when any step fails.
//
// Errors: RepositoryError::ioFailed with "fetch failed: " / "save failed: " + SQLite's
// message; RepositoryError::fileDeletionFailed or ioFailed("resolve path failed: ...") while
// removing files; errors of row conversion (AppPaths' PlatformError, DecodingError of a JSON
// column) unchanged. saveSegments, saveTranscript, appendTranscript, appendSegment and saveSummary
// for a recording id with no stored recording store nothing and throw RepositoryError::notFound(id)
// (the recording was deleted meanwhile). storeUnavailable is never thrown.
//
// Saving the minutes (saveSummary) or the transcript (saveSegments, saveTranscript,
// appendTranscript) matches every item of the minutes against the final segments again in the
// same transaction; appendSegment (a transcript still growing) leaves the evidence as it is.
// appendTranscript writes only the new segments with their search-index rows and the gap rows
// that changed, so storing a growing transcript costs what is new, not what is stored.
//
// The store file alone holds the library whenever nothing writes: after every change but the
// appends of a transcript still growing (a capture's, settled by its stop's create), and when
// the repository is destroyed, the write-ahead log is checkpointed into the file and truncated,
// on the executor thread after the change's own future has finished.
class RecordingRepositoryImpl final : public RecordingRepository
{
public:
    // Opens (creating it when missing) the store at AppPaths::storeURL() on the executor thread
    // and waits for it; throws PlatformError when the support root or the store cannot be
    // opened (the caller then falls back to UnavailableRecordingRepository). Blocks briefly.
    // A damaged store is first set aside and what reads of it recovered (StoreRepair).
    RecordingRepositoryImpl();
    // The same for a store file at `storePath` (its directory must exist).
    explicit RecordingRepositoryImpl(const QString& storePath);
    // Waits for the queued operations, then closes the connection on the executor thread.
    ~RecordingRepositoryImpl() override;

    QFuture<void> create(const Recording& recording) override;
    QFuture<QList<Recording>> list(std::optional<int> limit, std::optional<int> offset) override;
    QFuture<QList<SearchHit>> search(const QString& query) override;
    QFuture<std::optional<Recording>> get(const QUuid& id) override;
    QFuture<void> deleteRecording(const QUuid& id, bool deleteFilesImmediately) override;
    QFuture<void> deleteAll(bool deleteFilesImmediately) override;
    QFuture<QList<RecordingStatusRow>> listWithStatus(std::optional<int> limit,
                                                      std::optional<int> offset) override;
    QFuture<void> saveSegments(const QList<TranscriptSegment>& segments,
                               const QUuid& recordingID) override;
    QFuture<void> appendSegment(const TranscriptSegment& segment) override;
    QFuture<QList<TranscriptSegment>> loadSegments(const QUuid& recordingID) override;
    QFuture<void> deleteSegments(const QUuid& recordingID) override;
    QFuture<void> saveTranscript(const QList<TranscriptSegment>& segments,
                                 const QList<TranscriptGap>& gaps,
                                 const QUuid& recordingID) override;
    QFuture<void> appendTranscript(const QList<TranscriptSegment>& newSegments,
                                   const QList<TranscriptGap>& gaps,
                                   const QUuid& recordingID) override;
    QFuture<QList<TranscriptGap>> loadTranscriptGaps(const QUuid& recordingID) override;
    QFuture<void> saveSummary(const SummaryDocument& summary) override;
    QFuture<std::optional<SummaryDocument>> loadSummary(const QUuid& recordingID) override;
    QFuture<void> deleteSummary(const QUuid& recordingID) override;
    QFuture<QList<ItemEvidence>> loadEvidence(const QUuid& recordingID) override;
    QFuture<QList<OpenActionItem>> listOpenActionItems() override;
    // Throws RepositoryError::notFound for a recording id with no stored recording.
    QFuture<void> setActionItemDone(const QUuid& recordingID, const QString& title,
                                    bool done) override;

    // Checkpoints the write-ahead log into the store file and truncates it (the quit calls it,
    // so that a copy of the file alone holds the last change). Never fails.
    QFuture<void> checkpoint();

    const QString& storePath() const { return m_storePath; }
    // What the check at open repaired; nothing when the store was sound.
    const std::optional<datastore::StoreRepairReport>& repairAtOpen() const { return m_repair; }

private:
    // Runs a row-changing job, then checkpoints once it is done.
    template <typename F> auto submitChange(F&& job)
    {
        auto future = m_executor.submit(std::forward<F>(job));
        m_executor.post([this] { checkpointNow(); });
        return future;
    }
    void checkpointNow();
    // Executor thread only.
    datastore::StoreConnection& connection();
    QList<RecordingStatusRow> fetchRecordings(std::optional<int> limit, std::optional<int> offset,
                                              bool withStatus);

    QString m_storePath;
    QString m_connectionName;
    std::optional<datastore::StoreRepairReport> m_repair;
    std::unique_ptr<datastore::StoreConnection> m_connection; // executor thread only
    SerialExecutor m_executor;
};

} // namespace ql
