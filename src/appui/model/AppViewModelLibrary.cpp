// The automatic pipeline and the library operations of the view model.
#include "AppViewModel.h"

#include "Formatting.h"
#include "ViewModelTexts.h"

#include "contracts/RepositoryError.h"

#include <QCoro/QCoroFuture>

namespace ql {

namespace {

// What the store holds of the work on a recording.
struct StoredWork
{
    QList<TranscriptSegment> segments;
    QList<TranscriptGap> gaps;
    bool hasMinutes = false;
    // No stretch of the transcript is left undone.
    bool complete() const { return gaps.isEmpty(); }
};

// None when the store cannot be read.
QCoro::Task<std::optional<StoredWork>> storedWork(std::shared_ptr<RecordingRepository> repository,
                                                  QUuid id)
{
    try {
        QFuture<QList<TranscriptSegment>> segments = repository->loadSegments(id);
        QFuture<QList<TranscriptGap>> gaps = repository->loadTranscriptGaps(id);
        QFuture<std::optional<SummaryDocument>> minutes = repository->loadSummary(id);
        StoredWork stored;
        stored.segments = co_await segments;
        stored.gaps = co_await gaps;
        stored.hasMinutes = (co_await minutes).has_value();
        co_return stored;
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Pipeline

void AppViewModel::startPipeline(const Recording& recording)
{
    if (!m_endingWork) {
        // A capture transcribed while it ran leaves at most the rest to do; another is
        // transcribed whole.
        m_work.request(recording, WorkQueue::Turn::now,
                       m_followingDone.contains(recording.id) ? WorkQueue::Need::whatIsMissing
                                                              : WorkQueue::Need::transcriptAgain);
    }
}

QCoro::Task<bool> AppViewModel::runPipeline(QPointer<AppViewModel> self, Recording recording,
                                            WorkQueue::Need need, WorkQueue::Cancelled cancelled)
{
    using Need = WorkQueue::Need;
    const QUuid id = recording.id;
    // A capture transcribed while it ran leaves at most the rest to do.
    if (self && self->m_followingDone.contains(id)) {
        const QFuture<bool> following = self->m_followingDone.take(id);
        co_await following;
    }
    if (!self || cancelled->load()) {
        co_return false;
    }
    const auto repository = self->m_repository;
    // Asked to transcribe, it starts at once (the status says so as soon as it is asked);
    // otherwise what the store lacks decides.
    bool transcribes = need == Need::transcriptAgain;
    std::optional<StoredWork> stored;
    if (!transcribes) {
        stored = co_await storedWork(repository, id);
        if (!self || cancelled->load() || !stored) {
            co_return false;
        }
        // A transcript with no segments and no stretch left is complete once a transcription
        // of this run found no speech in it.
        const bool lacksTranscript =
            !stored->complete() ||
            (stored->segments.isEmpty() && !self->m_emptyTranscriptIDs.contains(id));
        transcribes = need == Need::whatIsMissing && lacksTranscript;
    }
    if (transcribes) {
        co_await self->transcribeRecording(recording, std::nullopt);
        if (!self || cancelled->load()) {
            co_return false;
        }
        stored = co_await storedWork(repository, id);
        if (!self || cancelled->load() || !stored) {
            co_return false;
        }
    }
    // Minutes of a transcript with stretches missing would leave out what was said there: they
    // wait for a run that fills them in.
    const bool summarizes = stored->complete() && !stored->segments.isEmpty() &&
                            (transcribes || need == Need::minutesAgain || !stored->hasMinutes);
    bool hasMinutes = stored->hasMinutes;
    if (summarizes) {
        co_await self->summarizeRecording(recording, format::sortedByStart(stored->segments));
        if (!self || cancelled->load()) {
            co_return false;
        }
        try {
            QFuture<std::optional<SummaryDocument>> minutes = repository->loadSummary(id);
            hasMinutes = (co_await minutes).has_value();
        } catch (...) {
            hasMinutes = false;
        }
        if (!self) {
            co_return false;
        }
    }
    // Nothing is left to do once no stretch is left undone and the minutes are stored, or, for
    // a transcript without segments, a transcription of this run found no speech in it.
    const bool finished =
        stored->complete() &&
        (stored->segments.isEmpty() ? self->m_emptyTranscriptIDs.contains(id) : hasMinutes);
    runDetachedRefresh(self);
    co_return finished;
}

QCoro::Task<> AppViewModel::runDetachedRefresh(QPointer<AppViewModel> self)
{
    if (self) {
        co_await self->refreshList();
    }
}

// ---------------------------------------------------------------------------------------------
// Library

QCoro::Task<> AppViewModel::refreshList()
{
    QPointer<AppViewModel> self(this);
    const auto repository = m_repository;
    QList<RecordingStatusRow> rows;
    std::exception_ptr error;
    try {
        rows = co_await repository->listWithStatus(std::nullopt, std::nullopt);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::listFailedPrefix(), error);
        m_lastErrorFromList = true;
        co_return;
    }
    // A listing read before a deletion may arrive after it: what was deleted stays gone.
    rows.removeIf(
        [this](const RecordingStatusRow& row) { return m_deletedIDs.contains(row.recording.id); });
    RecordingList recordings;
    recordings.reserve(rows.size());
    for (const RecordingStatusRow& row : std::as_const(rows)) {
        recordings.append(row.recording);
    }
    setSearchResult(std::nullopt, {});
    setRecordings(recordings);
    m_storedFlags.clear();
    for (const RecordingStatusRow& row : std::as_const(rows)) {
        m_storedFlags.insert(row.recording.id,
                             {row.hasSegments, row.hasSummary, row.hasMissingStretches});
    }
    recomputeStatuses();
    // A refresh runs after every pipeline and whenever the panel opens: it takes back only its
    // own failure, so that a transcription or summary error stays until the user acts.
    if (m_lastErrorFromList) {
        clearLastError();
    }
}

QCoro::Task<> AppViewModel::search(QString query)
{
    QPointer<AppViewModel> self(this);
    const auto repository = m_repository;
    QList<SearchHit> found;
    std::exception_ptr error;
    try {
        found = co_await repository->search(query);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::searchFailedPrefix(), error);
        co_return;
    }
    RecordingList recordings;
    QHash<QUuid, QString> excerpts;
    recordings.reserve(found.size());
    for (const SearchHit& hit : std::as_const(found)) {
        if (m_deletedIDs.contains(hit.recording.id)) {
            continue; // found before its deletion
        }
        recordings.append(hit.recording);
        if (!hit.excerpt.isEmpty()) {
            excerpts.insert(hit.recording.id, hit.excerpt);
        }
    }
    setSearchResult(query, excerpts);
    setRecordings(recordings);
    clearLastError();
}

QCoro::Task<> AppViewModel::select(Recording recording)
{
    QPointer<AppViewModel> self(this);
    const QUuid id = recording.id;
    const auto repository = m_repository;
    const auto summary = m_summary;
    setSelectedRecording(recording);
    // A running transcription's arrivals are shown at once and stay: the store holds nothing
    // of it yet.
    const auto live = m_liveTranscripts.value(id);
    setSegments(live ? *live : QList<TranscriptSegment>{});
    setTranscriptGaps({});
    setSummaryDocument(std::nullopt);

    // The loads are under way before any is awaited.
    auto segmentsLoad = repository->loadSegments(id);
    auto gapsLoad = repository->loadTranscriptGaps(id);
    auto summaryLoad = repository->loadSummary(id);
    QList<TranscriptSegment> stored;
    QList<TranscriptGap> storedGaps;
    std::optional<SummaryDocument> storedSummary;
    std::optional<SummaryAvailability> availability;
    std::exception_ptr error;
    try {
        stored = co_await segmentsLoad;
        storedGaps = co_await gapsLoad;
        storedSummary = co_await summaryLoad;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::detailFailedPrefix(), error);
        co_return;
    }
    // A later selection owns the detail fields now; a stale load must not overwrite them.
    if (!isSelected(id)) {
        co_return;
    }
    const QList<TranscriptSegment> sorted = format::sortedByStart(stored);
    if (const auto arrived = m_liveTranscripts.value(id)) {
        setSegments(*arrived); // newer than the store (its latest arrivals included)
    } else {
        setSegments(sorted);
    }
    // A recording still captured lacks its end, not stretches that failed.
    setTranscriptGaps(followedRecording() == id ? GapList{} : storedGaps);
    setSummaryDocument(storedSummary);

    try {
        availability = co_await summary->availability();
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::detailFailedPrefix(), error);
        co_return;
    }
    setSummaryAvailability(*availability);
    clearLastError();

    // Selecting is looking: work that is queued, running or failed (the user retries that)
    // is left as it is.
    if (m_work.hasWork(id) || m_transcribingIDs.contains(id) || m_failures.contains(id) ||
        m_autoTranscribeAttempted.contains(id)) {
        co_return;
    }
    const bool lacksMinutes = !sorted.isEmpty() && !storedSummary && storedGaps.isEmpty() &&
                              availability->isAvailable() && !m_summarizingIDs.contains(id);
    if ((sorted.isEmpty() || lacksMinutes) && !m_endingWork) {
        m_autoTranscribeAttempted.insert(id);
        // No transcript: transcribed again, even when an earlier run found no speech in it.
        m_work.request(recording, WorkQueue::Turn::now,
                       sorted.isEmpty() ? WorkQueue::Need::transcriptAgain
                                        : WorkQueue::Need::whatIsMissing);
    }
}

void AppViewModel::clearSelection()
{
    setSelectedRecording(std::nullopt);
    setSegments({});
    setTranscriptGaps({});
    setSummaryDocument(std::nullopt);
}

QCoro::Task<> AppViewModel::deleteRecording(Recording recording)
{
    // Its files are still being written.
    if (followedRecording() == recording.id) {
        setLastError(texts::deleteWhileRecording());
        co_return;
    }
    QPointer<AppViewModel> self(this);
    const auto repository = m_repository;
    std::exception_ptr error;
    try {
        co_await repository->deleteRecording(recording.id, true);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::deleteFailedPrefix(), error);
        co_return;
    }
    forgetDeletedRecording(recording.id);
    if (isSelected(recording.id)) {
        clearSelection();
    }
    co_await refreshList();
    if (self) {
        clearLastError();
    }
}

void AppViewModel::forgetDeletedRecording(const QUuid& id)
{
    m_deletedIDs.insert(id);
    m_work.forget(id);
    // Ends the running transcription's wait: it sees the deletion and stores nothing. The
    // service is told too: dropping the stream alone leaves a recognition that has begun
    // running, and the engine busy with a recording that no longer exists.
    if (m_transcribingIDs.contains(id)) {
        m_transcription->cancel(id);
    }
    if (const auto endWait = m_transcriptionEndWaits.value(id)) {
        endWait();
    }
    // Its minutes, made or queued, would hold the summary queue for a recording that is gone.
    m_summary->cancel(id);
    removeID(m_emptyTranscriptIDs, id, &AppViewModel::emptyTranscriptIDsChanged);
    m_autoTranscribeAttempted.remove(id);
    m_liveTranscripts.remove(id);
    m_automaticRetries.remove(id);
    clearFailure(id, ProcessingFailure::Stage::transcription);
    clearFailure(id, ProcessingFailure::Stage::minutes);
    if (m_storedFlags.remove(id)) {
        recomputeStatuses();
    }
}

bool AppViewModel::deletedMeanwhile(const QUuid& id, const std::exception_ptr& error)
{
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const RepositoryError& e) {
            if (e.kind() == RepositoryError::Kind::notFound && e.id() == id) {
                m_deletedIDs.insert(id);
            }
        } catch (...) {
        }
    }
    return m_deletedIDs.contains(id);
}

QCoro::Task<MeetingMinutes> AppViewModel::minutes(Recording recording)
{
    const auto repository = m_repository;
    const QList<TranscriptSegment> stored = co_await repository->loadSegments(recording.id);
    const std::optional<SummaryDocument> storedSummary =
        co_await repository->loadSummary(recording.id);
    // Lines marked as echoes stay in the store but are no part of the minutes.
    co_return MeetingMinutes{recording, format::sortedByStart(withoutMarkedEchoes(stored)),
                             storedSummary};
}

QCoro::Task<> AppViewModel::retryAllPendingTranscriptions()
{
    QPointer<AppViewModel> self(this);
    const RecordingList snapshot = m_recordings;
    for (const Recording& recording : snapshot) {
        if (!self) {
            co_return;
        }
        const RecordingStatus current = self->status(recording.id);
        if (current == RecordingStatus::pending || current == RecordingStatus::emptyTranscript ||
            current == RecordingStatus::failed) {
            co_await self->transcribeRecording(recording, std::nullopt);
        }
    }
    if (self) {
        co_await self->refreshList();
    }
}

} // namespace ql
