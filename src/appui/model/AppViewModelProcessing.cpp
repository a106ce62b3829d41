// Transcription and summary of one recording.
#include "AppViewModel.h"

#include "Formatting.h"
#include "TranscriptKeeping.h"
#include "ViewModelTexts.h"

#include "contracts/SummaryError.h"
#include "contracts/TranscriptionError.h"

#include <QCoro/QCoroFuture>

#include <algorithm>

namespace ql {

using keeping::gapsOf;
using keeping::insertByStart;
using keeping::segmentsToKeepInBackground;

// ---------------------------------------------------------------------------------------------
// Transcription and summary

QCoro::Task<> AppViewModel::transcribeRecording(Recording recording, std::optional<Locale> locale)
{
    // Every co_await below can outlast the view model, so members are touched after one only once
    // self has been checked. The repository is held in a local for the same reason.
    QPointer<AppViewModel> self(this);
    const QUuid id = recording.id;
    // m_transcribingIDs also holds a recording that followRecording is transcribing while it is
    // captured, so a request for that one ends here too. No co_await lies between this test and
    // the insertID below, so two calls for one recording cannot both pass. From there on, each
    // return with the view model still alive has to remove the ID again, or the recording could
    // not be transcribed any more.
    if (m_transcribingIDs.contains(id) || m_endingWork) {
        co_return;
    }
    const auto repository = m_repository;
    m_autoTranscribeAttempted.remove(id);
    insertID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);

    // What an earlier run left: its segments stay (in the store and on screen) until this run's
    // are complete, and its gaps, when it failed part-way, are all this run has to do.
    QList<TranscriptSegment> before;
    QList<TranscriptGap> gapsBefore;
    try {
        before = co_await repository->loadSegments(id);
        gapsBefore = co_await repository->loadTranscriptGaps(id);
    } catch (...) {
        // Both lists go together: segments whose gaps could not be read would pass for a complete
        // transcript. The run then covers the whole recording, as if nothing had been stored.
        before.clear();
        gapsBefore.clear();
    }
    if (!self) {
        co_return;
    }
    if (deletedMeanwhile(id) || m_endingWork) {
        removeID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
        co_return;
    }
    const std::optional<TranscriptionScope> scope =
        gapsBefore.isEmpty() ? std::nullopt : std::optional(TranscriptionScope::ofGaps(gapsBefore));
    // A stored segment is kept or dropped by its source and start alone. With a gap from 60 to 120
    // s in one source, its segment starting at 30 stays, while one starting at 70 is dropped
    // because this run delivers that stretch again. Without a scope the list stays empty and the
    // new segments replace everything.
    QList<TranscriptSegment> keptBefore;
    if (scope) {
        for (const TranscriptSegment& segment : std::as_const(before)) {
            if (!scope->covers(segment.source, segment.startSec)) {
                keptBefore.append(segment);
            }
        }
    }
    // A redo of a whole transcript shows the new one only once it is complete.
    const bool showArrivals = scope || before.isEmpty();

    // Dropping the stream (on any return) cancels the recognition.
    auto stream = m_transcription->transcribe(recording, locale, scope);
    auto reader = stream.reader();
    // In order of arrival, and the basis of what is stored; `shown` serves the display only.
    QList<TranscriptSegment> received;
    // The shown segments sorted by start; shared with a pending live update, so it is copied
    // at most once per update shown rather than once per segment.
    auto shown = std::make_shared<QList<TranscriptSegment>>(format::sortedByStart(keptBefore));
    const auto tracked = trackTranscription(id, stream, reader, showArrivals ? shown : nullptr);
    std::exception_ptr error;
    try {
        for (;;) {
            std::optional<TranscriptSegment> segment = co_await reader.nextAsync();
            if (!self) {
                co_return;
            }
            // An empty optional is the regular end of the stream. A failure or cancellation
            // arrives as an exception instead and is kept in `error`.
            if (!segment) {
                break;
            }
            received.append(*segment);
            if (showArrivals) {
                insertByStart(*shown, *segment);
                if (isSelected(id)) {
                    publishLiveSegments(id, shown);
                }
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // A live update still waiting for its timer would otherwise replace the final transcript on
    // screen with the list of arrivals.
    dropLiveSegments(id);
    if (deletedMeanwhile(id)) {
        removeID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
        co_return;
    }

    // A transcription that failed part-way names what it could not do: what it did is kept,
    // unless it was redoing a complete transcript, which stays as it was.
    const QList<TranscriptGap> gapsLeft = gapsOf(error);
    // Three outcomes: without an error the work is kept; with an error that names gaps it is kept
    // if this run was filling gaps or nothing was stored before; an error without gaps keeps
    // nothing. So a redo over 40 stored segments that fails half-way leaves those 40 in the store
    // and goes on to recordFailure below.
    const bool keepsWork = !error || (!gapsLeft.isEmpty() && (scope || before.isEmpty()));
    if (keepsWork) {
        const QList<TranscriptSegment> kept =
            co_await segmentsToKeepInBackground(keptBefore + received);
        if (!self) {
            co_return;
        }
        if (deletedMeanwhile(id)) {
            removeID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
            co_return;
        }
        // A whole run that found nothing writes nothing, so segments from an earlier run stay in
        // the store and the reload shows them. The ID in m_emptyTranscriptIDs tells runPipeline
        // that this recording needs no further transcription.
        if (kept.isEmpty() && !error && !scope) {
            clearFailure(id, ProcessingFailure::Stage::transcription);
            noteSucceeded(ProcessingFailure::Stage::transcription);
            insertID(m_emptyTranscriptIDs, id, &AppViewModel::emptyTranscriptIDsChanged);
            co_await reloadSelectedSegments(id);
            if (self) {
                removeID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
            }
            co_return;
        }
        // An empty result gets here only from a run over gaps or one that failed part-way. It
        // still has to be saved: the store would otherwise keep the old gaps, and the next run
        // would do them again.
        if (kept.isEmpty() && gapsLeft.isEmpty()) {
            insertID(m_emptyTranscriptIDs, id, &AppViewModel::emptyTranscriptIDsChanged);
        } else {
            removeID(m_emptyTranscriptIDs, id, &AppViewModel::emptyTranscriptIDsChanged);
        }
        std::exception_ptr saveError;
        try {
            co_await repository->saveTranscript(kept, gapsLeft, id);
        } catch (...) {
            saveError = std::current_exception();
        }
        if (!self) {
            co_return;
        }
        // A save that fails with notFound for this ID counts as a deletion, so no failure is
        // recorded for a recording that is gone.
        if (deletedMeanwhile(id, saveError)) {
            removeID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
            co_return;
        }
        if (!saveError) {
            showTranscript(id, kept, gapsLeft);
            noteStored(id, !kept.isEmpty(), std::nullopt, !gapsLeft.isEmpty());
            // The transcript is stored and shown, but stretches of it are missing: the run counts
            // as failed, and its error is not cleared.
            if (error) {
                recordFailure(recording, ProcessingFailure::Stage::transcription, error,
                              texts::transcriptionFailedPrefix());
            } else {
                clearFailure(id, ProcessingFailure::Stage::transcription);
                noteSucceeded(ProcessingFailure::Stage::transcription);
                clearLastError();
            }
            removeID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
            co_return;
        }
        // A failed save takes the place of the transcription's own error and shares the failure
        // path below.
        error = saveError;
    }

    recordFailure(recording, ProcessingFailure::Stage::transcription, error,
                  texts::transcriptionFailedPrefix());
    // Arrivals that were not stored may still be on screen; the reload puts back what the store
    // holds.
    co_await reloadSelectedSegments(id);
    if (self) {
        removeID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
    }
}

// Expects segments already in start order, as nothing is sorted here. Does nothing when another
// recording is selected.
void AppViewModel::showTranscript(const QUuid& recordingID, const QList<TranscriptSegment>& sorted,
                                  const QList<TranscriptGap>& gaps)
{
    if (isSelected(recordingID)) {
        setSegments(sorted);
        setTranscriptGaps(gaps);
    }
}

// Limits how often the transcript on screen is replaced. There is one pending slot, and a newer
// call overwrites it. The first update is shown at once; later ones wait out the rest of the
// interval: if that were 200 ms and the last update 150 ms ago, the timer would start with 50 ms.
// The pending entry points to the list the caller goes on filling, so segments that arrive during
// the wait are shown with it.
void AppViewModel::publishLiveSegments(const QUuid& recordingID,
                                       std::shared_ptr<const QList<TranscriptSegment>> sorted)
{
    m_pendingLiveSegments = PendingLiveSegments{recordingID, std::move(sorted)};
    if (m_liveSegmentsTimer.isActive()) {
        return;
    }
    const qint64 since = m_liveSegmentsPublished.isValid() ? m_liveSegmentsPublished.elapsed()
                                                           : kLiveSegmentsIntervalMs;
    if (since >= kLiveSegmentsIntervalMs) {
        flushLiveSegments();
    } else {
        m_liveSegmentsTimer.start(int(kLiveSegmentsIntervalMs - since));
    }
}

void AppViewModel::flushLiveSegments()
{
    // The slot is emptied before anything is shown, so the same update cannot be shown twice.
    const std::optional<PendingLiveSegments> pending = std::exchange(m_pendingLiveSegments, {});
    if (pending && isSelected(pending->recordingID)) {
        setSegments(*pending->sorted);
        // The interval counts from the last update really shown; one skipped because its recording
        // is no longer selected does not delay the next.
        m_liveSegmentsPublished.start();
    }
}

void AppViewModel::dropLiveSegments(const QUuid& recordingID)
{
    // Another recording's pending update keeps its place and its timer.
    if (m_pendingLiveSegments && m_pendingLiveSegments->recordingID == recordingID) {
        m_pendingLiveSegments.reset();
        m_liveSegmentsTimer.stop();
    }
}

QCoro::Task<> AppViewModel::reloadSelectedSegments(QUuid recordingID)
{
    if (!isSelected(recordingID)) {
        co_return;
    }
    QPointer<AppViewModel> self(this);
    const auto repository = m_repository;
    QList<TranscriptSegment> stored;
    QList<TranscriptGap> gaps;
    try {
        stored = co_await repository->loadSegments(recordingID);
        gaps = co_await repository->loadTranscriptGaps(recordingID);
    } catch (...) {
        // A failed load shows an empty transcript rather than half of the stored state.
        stored.clear();
        gaps.clear();
    }
    // Another recording may have been selected meanwhile; its transcript is not ours to replace.
    if (self) {
        showTranscript(recordingID, format::sortedByStart(stored), gaps);
    }
}

// Without `segments` the transcript on screen is used, so the caller must then pass the selected
// recording. Lines marked as echoes are left out; if nothing else remains, the call ends without a
// message.
QCoro::Task<> AppViewModel::summarizeRecording(Recording recording,
                                               std::optional<QList<TranscriptSegment>> segments)
{
    const QUuid id = recording.id;
    const QList<TranscriptSegment> transcript =
        withoutMarkedEchoes(segments ? *segments : m_segments);
    if (transcript.isEmpty() || m_summarizingIDs.contains(id)) {
        co_return;
    }
    // Arguments are named values, not temporaries of the co_await expression: GCC 12 may
    // destroy such temporaries twice.
    std::function<QFuture<SummaryDocument>()> generate = [summary = m_summary, transcript, id] {
        // The callable owns its copy of the transcript, so a change of selection while
        // availability is asked does not alter what is summarized.
        return summary->generate(transcript, id);
    };
    const QString failurePrefix = texts::summaryFailedPrefix();
    co_await produceSummary(recording, std::move(generate), failurePrefix);
}

QCoro::Task<> AppViewModel::regenerateSummary(std::optional<QString> hint)
{
    if (!m_selectedRecording) {
        co_return;
    }
    // Copied, because the selection may change while the minutes are being made.
    const Recording recording = *m_selectedRecording;
    const QUuid id = recording.id;
    const QList<TranscriptSegment> transcript = withoutMarkedEchoes(m_segments);
    if (transcript.isEmpty()) {
        setLastError(texts::noTranscriptYet());
        co_return;
    }
    if (m_summarizingIDs.contains(id)) {
        co_return;
    }
    std::function<QFuture<SummaryDocument>()> generate = [summary = m_summary, transcript, id,
                                                          hint] {
        return summary->regenerate(transcript, id, hint);
    };
    const QString failurePrefix = texts::regenerationFailedPrefix();
    co_await produceSummary(recording, std::move(generate), failurePrefix);
}

// The common path of first and repeated minutes: ask for availability, generate, store, then
// update the state. `generate` is a callable and not a future, so that no work starts before
// availability is known. If asking fails, generation is skipped and the error is recorded like one
// from generating.
QCoro::Task<> AppViewModel::produceSummary(Recording recording,
                                           std::function<QFuture<SummaryDocument>()> generate,
                                           QString failurePrefix)
{
    const QUuid id = recording.id;
    if (m_endingWork) {
        co_return;
    }
    QPointer<AppViewModel> self(this);
    const auto summary = m_summary;
    const auto repository = m_repository;

    std::exception_ptr error;
    std::optional<SummaryAvailability> availability;
    try {
        availability = co_await summary->availability();
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (availability) {
        setSummaryAvailability(*availability);
        if (!availability->isAvailable()) {
            recordFailure(recording, ProcessingFailure::Stage::minutes,
                          std::make_exception_ptr(SummaryError::notAvailable(availability->reason)),
                          {});
            setLastError(texts::summaryUnavailable());
            co_return;
        }
    }
    // Another summary of this recording may have started while availability was asked.
    if (!error && (m_summarizingIDs.contains(id) || deletedMeanwhile(id) || m_endingWork)) {
        co_return;
    }

    std::optional<SummaryDocument> document;
    if (!error) {
        insertID(m_summarizingIDs, id, &AppViewModel::summarizingIDsChanged);
        try {
            document = co_await generate();
            // Minutes that arrive after the recording was deleted, or after the view model is
            // gone, are dropped unsaved.
            if (self && !deletedMeanwhile(id)) {
                co_await repository->saveSummary(*document);
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!self) {
            co_return;
        }
    }
    if (deletedMeanwhile(id, error)) {
        removeID(m_summarizingIDs, id, &AppViewModel::summarizingIDsChanged);
        co_return;
    }
    if (error) {
        recordFailure(recording, ProcessingFailure::Stage::minutes, error, failurePrefix);
    } else {
        // The minutes are in the store by now whichever recording is selected; only the display
        // depends on the selection.
        if (isSelected(id)) {
            setSummaryDocument(document);
        }
        clearFailure(id, ProcessingFailure::Stage::minutes);
        noteSucceeded(ProcessingFailure::Stage::minutes);
        noteStored(id, std::nullopt, true);
        clearLastError();
    }
    removeID(m_summarizingIDs, id, &AppViewModel::summarizingIDsChanged);
}

} // namespace ql
