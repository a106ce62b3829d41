// The processing pipeline and the library operations of the view model.
#include "AppViewModel.h"

#include "Formatting.h"
#include "ViewModelTexts.h"

#include <QCoro/QCoroFuture>

namespace ql {
namespace {

// The segments a finished transcription keeps: the final ones, or every one when none is final;
// sorted by start time.
QList<TranscriptSegment> segmentsToKeep(const QList<TranscriptSegment>& received)
{
    QList<TranscriptSegment> finals;
    for (const TranscriptSegment& segment : received) {
        if (segment.isFinal) {
            finals.append(segment);
        }
    }
    return format::sortedByStart(finals.isEmpty() ? received : finals);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Pipeline

void AppViewModel::startPipeline(const Recording& recording)
{
    if (const auto running = m_pipelineTasks.constFind(recording.id);
        running != m_pipelineTasks.cend()) {
        running->cancel();
    }
    const TaskHandle handle;
    m_pipelineTasks.insert(recording.id, handle);
    runPipeline(QPointer<AppViewModel>(this), recording, handle);
}

QCoro::Task<> AppViewModel::runPipeline(QPointer<AppViewModel> self, Recording recording,
                                        TaskHandle handle)
{
    if (self) {
        co_await self->transcribeRecording(recording, std::nullopt);
    }
    if (self && !handle.isCancelled()) {
        const auto repository = self->m_repository;
        QList<TranscriptSegment> stored;
        try {
            stored = co_await repository->loadSegments(recording.id);
        } catch (...) {
            stored.clear();
        }
        if (self && !stored.isEmpty()) {
            co_await self->summarizeRecording(recording, stored);
        }
    }
    if (!self) {
        co_return;
    }
    // A pipeline started meanwhile for the same recording owns the entry now.
    if (const auto entry = self->m_pipelineTasks.constFind(recording.id);
        entry != self->m_pipelineTasks.cend() && entry->state == handle.state) {
        self->m_pipelineTasks.erase(entry);
    }
    runDetachedRefresh(self);
}

QCoro::Task<> AppViewModel::runDetachedRefresh(QPointer<AppViewModel> self)
{
    if (self) {
        co_await self->refreshList();
    }
}

QCoro::Task<> AppViewModel::runAutomaticSummary(QPointer<AppViewModel> self, Recording recording,
                                                QList<TranscriptSegment> segments)
{
    if (self) {
        co_await self->summarizeRecording(recording, segments);
    }
}

// ---------------------------------------------------------------------------------------------
// Transcription and summary

QCoro::Task<> AppViewModel::transcribeRecording(Recording recording, std::optional<Locale> locale)
{
    QPointer<AppViewModel> self(this);
    const QUuid id = recording.id;
    if (m_transcribingIDs.contains(id)) {
        co_return;
    }
    const auto repository = m_repository;
    m_autoTranscribeAttempted.remove(id);
    insertID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
    if (isSelected(id)) {
        setSegments({});
    }

    // Dropping the stream (on any return) cancels the recognition.
    auto stream = m_transcription->transcribe(recording, locale);
    auto reader = stream.reader();
    QList<TranscriptSegment> received;
    std::exception_ptr error;
    try {
        for (;;) {
            std::optional<TranscriptSegment> segment = co_await reader.nextAsync();
            if (!self) {
                co_return;
            }
            if (!segment) {
                break;
            }
            received.append(*segment);
            if (isSelected(id)) {
                setSegments(format::sortedByStart(received));
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }

    if (!error) {
        const QList<TranscriptSegment> kept = segmentsToKeep(received);
        if (kept.isEmpty()) {
            insertID(m_emptyTranscriptIDs, id, &AppViewModel::emptyTranscriptIDsChanged);
            co_await reloadSelectedSegments(id);
            if (self) {
                removeID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
            }
            co_return;
        }
        removeID(m_emptyTranscriptIDs, id, &AppViewModel::emptyTranscriptIDsChanged);
        try {
            co_await repository->saveSegments(kept, id);
        } catch (...) {
            error = std::current_exception();
        }
        if (!self) {
            co_return;
        }
        if (!error) {
            if (isSelected(id)) {
                setSegments(kept);
            }
            clearLastError();
            removeID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
            co_return;
        }
    }

    reportError(texts::transcriptionFailedPrefix(), error);
    co_await reloadSelectedSegments(id);
    if (self) {
        removeID(m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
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
    try {
        stored = co_await repository->loadSegments(recordingID);
    } catch (...) {
        stored.clear();
    }
    // Another recording may have been selected meanwhile; its transcript is not ours to replace.
    if (self && isSelected(recordingID)) {
        setSegments(format::sortedByStart(stored));
    }
}

QCoro::Task<> AppViewModel::summarizeRecording(Recording recording,
                                               std::optional<QList<TranscriptSegment>> segments)
{
    QPointer<AppViewModel> self(this);
    const QUuid id = recording.id;
    const QList<TranscriptSegment> transcript = segments ? *segments : m_segments;
    if (transcript.isEmpty() || m_summarizingIDs.contains(id)) {
        co_return;
    }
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
            setLastError(texts::summaryUnavailable());
            co_return;
        }
    }
    // Another summary of this recording may have started while availability was asked.
    if (!error && m_summarizingIDs.contains(id)) {
        co_return;
    }

    std::optional<SummaryDocument> document;
    if (!error) {
        insertID(m_summarizingIDs, id, &AppViewModel::summarizingIDsChanged);
        try {
            document = co_await summary->generate(transcript, id);
            if (self) {
                co_await repository->saveSummary(*document);
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!self) {
            co_return;
        }
    }
    if (error) {
        reportError(texts::summaryFailedPrefix(), error);
    } else {
        if (isSelected(id)) {
            setSummaryDocument(document);
        }
        clearLastError();
    }
    removeID(m_summarizingIDs, id, &AppViewModel::summarizingIDsChanged);
}

QCoro::Task<> AppViewModel::regenerateSummary(std::optional<QString> hint)
{
    QPointer<AppViewModel> self(this);
    if (!m_selectedRecording) {
        co_return;
    }
    const QUuid id = m_selectedRecording->id;
    if (m_segments.isEmpty()) {
        setLastError(texts::noTranscriptYet());
        co_return;
    }
    if (m_summarizingIDs.contains(id)) {
        co_return;
    }
    const QList<TranscriptSegment> transcript = m_segments;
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
            setLastError(texts::summaryUnavailable());
            co_return;
        }
    }
    if (!error && m_summarizingIDs.contains(id)) {
        co_return;
    }

    std::optional<SummaryDocument> document;
    if (!error) {
        insertID(m_summarizingIDs, id, &AppViewModel::summarizingIDsChanged);
        try {
            document = co_await summary->regenerate(transcript, id, hint);
            if (self) {
                co_await repository->saveSummary(*document);
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!self) {
            co_return;
        }
    }
    if (error) {
        reportError(texts::regenerationFailedPrefix(), error);
    } else {
        if (isSelected(id)) {
            setSummaryDocument(document);
        }
        clearLastError();
    }
    removeID(m_summarizingIDs, id, &AppViewModel::summarizingIDsChanged);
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
        co_return;
    }
    RecordingList recordings;
    recordings.reserve(rows.size());
    for (const RecordingStatusRow& row : std::as_const(rows)) {
        recordings.append(row.recording);
    }
    setRecordings(recordings);
    setRecordingStatuses(statusesFor(rows));
    clearLastError();
}

QCoro::Task<> AppViewModel::search(QString query)
{
    QPointer<AppViewModel> self(this);
    const auto repository = m_repository;
    RecordingList found;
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
    setRecordings(found);
    clearLastError();
}

QCoro::Task<> AppViewModel::select(Recording recording)
{
    QPointer<AppViewModel> self(this);
    const QUuid id = recording.id;
    const auto repository = m_repository;
    const auto summary = m_summary;
    setSelectedRecording(recording);
    setSegments({});
    setSummaryDocument(std::nullopt);

    // Both loads are under way before either is awaited.
    auto segmentsLoad = repository->loadSegments(id);
    auto summaryLoad = repository->loadSummary(id);
    QList<TranscriptSegment> stored;
    std::optional<SummaryDocument> storedSummary;
    std::optional<SummaryAvailability> availability;
    std::exception_ptr error;
    try {
        stored = co_await segmentsLoad;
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
    setSegments(sorted);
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

    if (!sorted.isEmpty()) {
        if (!storedSummary && availability->isAvailable() && !m_summarizingIDs.contains(id) &&
            !m_autoTranscribeAttempted.contains(id)) {
            m_autoTranscribeAttempted.insert(id);
            runAutomaticSummary(self, recording, sorted);
        }
    } else if (!m_pipelineTasks.contains(id) && !m_autoTranscribeAttempted.contains(id)) {
        m_autoTranscribeAttempted.insert(id);
        startPipeline(recording);
    }
}

void AppViewModel::clearSelection()
{
    setSelectedRecording(std::nullopt);
    setSegments({});
    setSummaryDocument(std::nullopt);
}

QCoro::Task<> AppViewModel::deleteRecording(Recording recording)
{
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
    if (isSelected(recording.id)) {
        clearSelection();
    }
    co_await refreshList();
    if (self) {
        clearLastError();
    }
}

QCoro::Task<MeetingMinutes> AppViewModel::minutes(Recording recording)
{
    const auto repository = m_repository;
    const QList<TranscriptSegment> stored = co_await repository->loadSegments(recording.id);
    const std::optional<SummaryDocument> storedSummary =
        co_await repository->loadSummary(recording.id);
    co_return MeetingMinutes{recording, format::sortedByStart(stored), storedSummary};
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
