/*
 * Declares a repository that can be used wherever a RecordingRepository is expected. Its only
 * state is the executor through which its answers are produced; no recording, transcript or
 * summary is remembered between calls. A caller can therefore go on listing and searching, and has
 * to handle failure only where it changes something.
 */
#pragma once

#include "contracts/RecordingRepository.h"
#include "contracts/SerialExecutor.h"

namespace ql {

// Stands in for the store when it cannot be opened: an empty library that refuses every
// write with RepositoryError::storeUnavailable. Touches no disk.
class UnavailableRecordingRepository final : public RecordingRepository
{
public:
    UnavailableRecordingRepository();

    QFuture<void> create(const Recording& recording) override;
    QFuture<QList<Recording>> list(std::optional<int> limit, std::optional<int> offset) override;
    QFuture<QList<SearchHit>> search(const QString& query) override;
    // The reads give an empty optional or an empty list, never the storeUnavailable error, so an
    // empty answer does not tell the caller that the store is missing.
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
    QFuture<void> setActionItemDone(const QUuid& recordingID, const QString& title,
                                    bool done) override;

private:
    // The shared ending of the methods that would change the library. A new write method should
    // return this too, so that its failure carries the same error as the others.
    QFuture<void> refuse();
    // Used by the reads and by refuse() alike, so both kinds of answer take the same route.
    SerialExecutor m_executor;
};

} // namespace ql
