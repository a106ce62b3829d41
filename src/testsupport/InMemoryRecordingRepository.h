#pragma once

#include "contracts/RecordingRepository.h"
#include "contracts/SerialExecutor.h"

#include <QHash>
#include <QSet>

#include <memory>

namespace ql {

// A repository that keeps everything in memory: recordings listed newest first, segments in
// the order stored, one summary per recording. Never fails, never checks that a recording
// exists before storing its segments or summary (evidence is matched when it is loaded), and
// touches no file (the delete flag is ignored). An actor on its own SerialExecutor; create it with
// make().
class InMemoryRecordingRepository final : public RecordingRepository
{
public:
    // Each seed recording is stored under its id; a later one with the same id wins.
    static std::shared_ptr<InMemoryRecordingRepository> make(const QList<Recording>& seed = {});

    QFuture<void> create(const Recording& recording) override;
    // Negative limits and offsets count as 0.
    QFuture<QList<Recording>> list(std::optional<int> limit, std::optional<int> offset) override;
    // Case-insensitive substring of the title; an empty query lists everything.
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
    // Each new segment goes after the stored ones that start no later (a stored id is replaced
    // where it is), so the list stays in the order the store loads it.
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
    explicit InMemoryRecordingRepository(const QList<Recording>& seed);

    // Executor only.
    QList<Recording> sortedNewestFirst() const;
    QList<Recording> window(std::optional<int> limit, std::optional<int> offset) const;

    QHash<QUuid, Recording> m_recordings;
    QHash<QUuid, QList<TranscriptSegment>> m_segments;
    QHash<QUuid, QList<TranscriptGap>> m_gaps;
    QHash<QUuid, SummaryDocument> m_summaries;
    QHash<QUuid, QSet<QString>> m_doneTitles; // action items marked done, by title
    SerialExecutor m_executor;                // last: destroyed first, so no job outlives the maps
};

} // namespace ql
