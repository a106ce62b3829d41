#pragma once

#include "Recording.h"
#include "RecordingStatusRow.h"
#include "SearchHit.h"
#include "SummaryDocument.h"
#include "SummaryEvidence.h"
#include "TranscriptGap.h"
#include "TranscriptSegment.h"

#include <QFuture>
#include <QList>
#include <QUuid>

#include <optional>

namespace ql {

// The library of recordings with their segments and summaries. An actor; every operation is
// asynchronous and may fail with RepositoryError or a store error (the future's exception).
// An absent limit means no limit, an absent offset means from the first row.
class RecordingRepository
{
public:
    virtual ~RecordingRepository() = default;

    virtual QFuture<void> create(const Recording& recording) = 0;
    virtual QFuture<QList<Recording>> list(std::optional<int> limit, std::optional<int> offset) = 0;
    // The recordings whose title, transcript or minutes hold the query (case-insensitively),
    // newest first, each with the matching line of its transcript or minutes; an empty query
    // gives every recording.
    virtual QFuture<QList<SearchHit>> search(const QString& query) = 0;
    virtual QFuture<std::optional<Recording>> get(const QUuid& id) = 0;
    // Removes the recording with its segments and summary; with deleteFilesImmediately also
    // its audio files.
    virtual QFuture<void> deleteRecording(const QUuid& id, bool deleteFilesImmediately) = 0;
    virtual QFuture<void> deleteAll(bool deleteFilesImmediately) = 0;
    virtual QFuture<QList<RecordingStatusRow>> listWithStatus(std::optional<int> limit,
                                                              std::optional<int> offset) = 0;
    // Replaces every stored segment of the recording.
    virtual QFuture<void> saveSegments(const QList<TranscriptSegment>& segments,
                                       const QUuid& recordingID) = 0;
    virtual QFuture<void> appendSegment(const TranscriptSegment& segment) = 0;
    virtual QFuture<QList<TranscriptSegment>> loadSegments(const QUuid& recordingID) = 0;
    // Removes the segments and the transcript gaps of the recording.
    virtual QFuture<void> deleteSegments(const QUuid& recordingID) = 0;
    // Replaces the recording's segments and the stretches its transcription could not do, in
    // one change (no gaps: the transcript is complete).
    virtual QFuture<void> saveTranscript(const QList<TranscriptSegment>& segments,
                                         const QList<TranscriptGap>& gaps,
                                         const QUuid& recordingID) = 0;
    // Adds segments to the recording's stored transcript and replaces its gaps, in one change;
    // the segments stored before stay as they are (a transcript stored piece by piece while its
    // recording is captured). A segment whose id is stored already is updated in place.
    virtual QFuture<void> appendTranscript(const QList<TranscriptSegment>& newSegments,
                                           const QList<TranscriptGap>& gaps,
                                           const QUuid& recordingID) = 0;
    // The recording's transcript gaps, by source and start.
    virtual QFuture<QList<TranscriptGap>> loadTranscriptGaps(const QUuid& recordingID) = 0;
    // Stores the one summary of summary.recordingID, replacing an earlier one.
    virtual QFuture<void> saveSummary(const SummaryDocument& summary) = 0;
    virtual QFuture<std::optional<SummaryDocument>> loadSummary(const QUuid& recordingID) = 0;
    virtual QFuture<void> deleteSummary(const QUuid& recordingID) = 0;
    // Where each item of the recording's minutes comes from in its transcript (every item of
    // the four lists, by list and index); empty when it has no minutes or no transcript.
    // Saving the minutes or the transcript makes it again.
    virtual QFuture<QList<ItemEvidence>> loadEvidence(const QUuid& recordingID) = 0;
    // The action items of every recording's minutes not marked done, newest recording first,
    // in their order within the minutes.
    virtual QFuture<QList<OpenActionItem>> listOpenActionItems() = 0;
    // Marks the recording's action item with this title done (or not done again). The mark
    // stays with the recording while its minutes hold an item of that title.
    virtual QFuture<void> setActionItemDone(const QUuid& recordingID, const QString& title,
                                            bool done) = 0;
};

} // namespace ql
