// Fields, observation, capture control, live feeds, statuses and diagnostics of the view model.
// The library and processing operations are in AppViewModelLibrary.cpp.
#include "AppViewModel.h"

#include "ViewModelTexts.h"

#include "contracts/AppPaths.h"

#include <QCoro/QCoroFuture>

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcViewModel, "org.quorumledger.QuorumLedger.viewmodel")

namespace ql {

AppViewModel::AppViewModel(std::shared_ptr<AudioCaptureService> capture,
                           std::shared_ptr<RecordingRepository> repository,
                           std::shared_ptr<TranscriptionService> transcription,
                           std::shared_ptr<SummaryService> summary, QObject* parent)
    : QObject(parent), m_capture(std::move(capture)), m_repository(std::move(repository)),
      m_transcription(std::move(transcription)), m_summary(std::move(summary))
{
    m_derived = currentDerived();
}

AppViewModel::~AppViewModel()
{
    // The consumers hold this object weakly and end at their next resumption. Ending their
    // pending wait resumes them now, so that none stays suspended on a stream that may never
    // deliver again; values not taken yet wait for the next consumer. A consumer that another
    // view model has replaced already is left alone.
    for (const auto& task : {m_stateSubscriptionTask, m_audioLevelsTask, m_liveTranscriptsTask}) {
        if (task) {
            task->cancel();
            if (const auto endWait = task->state->endWait) {
                endWait();
            }
        }
    }
    for (const TaskHandle& handle : std::as_const(m_pipelineTasks)) {
        handle.cancel();
    }
}

template <typename T>
void AppViewModel::registerEndWait(const TaskHandle& handle, AsyncStream<T> stream,
                                   const typename AsyncStream<T>::Reader& reader)
{
    handle.state->endWait = [stream, &reader] {
        if (reader.isCurrent()) {
            stream.reader(); // replaces the reader: its pending wait ends with no value
        }
    };
}

namespace {
// Clears the consumer's endWait when its coroutine ends (the reader it points to dies with it).
template <typename Handle> struct EndWaitGuard
{
    Handle handle;
    ~EndWaitGuard() { handle.state->endWait = nullptr; }
};
} // namespace

// ---------------------------------------------------------------------------------------------
// Observation

void AppViewModel::setCaptureState(const CaptureState& state)
{
    if (m_captureState == state) {
        return;
    }
    m_captureState = state;
    Q_EMIT captureStateChanged();
    emitDerivedChanges();
}

void AppViewModel::setRecordings(const RecordingList& recordings)
{
    if (m_recordings == recordings) {
        return;
    }
    m_recordings = recordings;
    Q_EMIT recordingsChanged();
}

void AppViewModel::setSelectedRecording(const OptionalRecording& recording)
{
    if (m_selectedRecording == recording) {
        return;
    }
    m_selectedRecording = recording;
    Q_EMIT selectedRecordingChanged();
    emitDerivedChanges();
}

void AppViewModel::setSegments(const SegmentList& segments)
{
    if (m_segments == segments) {
        return;
    }
    m_segments = segments;
    Q_EMIT segmentsChanged();
}

void AppViewModel::setSummaryDocument(const OptionalSummary& summary)
{
    if (m_summaryDocument == summary) {
        return;
    }
    m_summaryDocument = summary;
    Q_EMIT summaryDocumentChanged();
}

void AppViewModel::setSummaryAvailability(const SummaryAvailability& availability)
{
    if (m_summaryAvailability == availability) {
        return;
    }
    m_summaryAvailability = availability;
    Q_EMIT summaryAvailabilityChanged();
}

void AppViewModel::setLastError(const OptionalText& message)
{
    if (m_lastError == message) {
        return;
    }
    m_lastError = message;
    Q_EMIT lastErrorChanged();
}

void AppViewModel::setBusy(bool busy)
{
    if (m_isBusy == busy) {
        return;
    }
    m_isBusy = busy;
    Q_EMIT isBusyChanged();
}

void AppViewModel::setDiagnostics(const DiagnosticsInfo& info)
{
    if (m_diagnostics == info) {
        return;
    }
    m_diagnostics = info;
    Q_EMIT diagnosticsChanged();
}

void AppViewModel::setRecordingStatuses(const RecordingStatusMap& statuses)
{
    if (m_recordingStatuses == statuses) {
        return;
    }
    m_recordingStatuses = statuses;
    Q_EMIT recordingStatusesChanged();
}

void AppViewModel::insertID(RecordingIDs& set, const QUuid& id, void (AppViewModel::*changed)())
{
    if (set.contains(id)) {
        return;
    }
    set.insert(id);
    Q_EMIT(this->*changed)();
    emitDerivedChanges();
}

void AppViewModel::removeID(RecordingIDs& set, const QUuid& id, void (AppViewModel::*changed)())
{
    if (!set.remove(id)) {
        return;
    }
    Q_EMIT(this->*changed)();
    emitDerivedChanges();
}

void AppViewModel::reportError(const QString& prefix, const std::exception_ptr& error)
{
    const QString description = describeError(error);
    qCInfo(lcViewModel).noquote() << (prefix + description);
    setLastError(prefix + description);
}

bool AppViewModel::isCapturing() const
{
    switch (m_captureState.kind()) {
    case CaptureState::Kind::recording:
    case CaptureState::Kind::paused:
    case CaptureState::Kind::interrupted:
    case CaptureState::Kind::preparing:
    case CaptureState::Kind::finalizing:
        return true;
    case CaptureState::Kind::idle:
    case CaptureState::Kind::failed:
        return false;
    }
    return false;
}

bool AppViewModel::isActivelyRecording() const
{
    return m_captureState.kind() == CaptureState::Kind::recording;
}

bool AppViewModel::isPaused() const
{
    return m_captureState.kind() == CaptureState::Kind::paused;
}

bool AppViewModel::isSelected(const QUuid& recordingID) const
{
    return m_selectedRecording && m_selectedRecording->id == recordingID;
}

bool AppViewModel::isTranscribingSelected() const
{
    return m_selectedRecording && m_transcribingIDs.contains(m_selectedRecording->id);
}

bool AppViewModel::isSummarizingSelected() const
{
    return m_selectedRecording && m_summarizingIDs.contains(m_selectedRecording->id);
}

AppViewModel::DerivedFlags AppViewModel::currentDerived() const
{
    return {isCapturing(),          isActivelyRecording(), isPaused(),
            isTranscribing(),       isSummarizing(),       isTranscribingSelected(),
            isSummarizingSelected()};
}

void AppViewModel::emitDerivedChanges()
{
    const DerivedFlags now = currentDerived();
    const DerivedFlags before = std::exchange(m_derived, now);
    if (now.isCapturing != before.isCapturing) {
        Q_EMIT isCapturingChanged();
    }
    if (now.isActivelyRecording != before.isActivelyRecording) {
        Q_EMIT isActivelyRecordingChanged();
    }
    if (now.isPaused != before.isPaused) {
        Q_EMIT isPausedChanged();
    }
    if (now.isTranscribing != before.isTranscribing) {
        Q_EMIT isTranscribingChanged();
    }
    if (now.isSummarizing != before.isSummarizing) {
        Q_EMIT isSummarizingChanged();
    }
    if (now.isTranscribingSelected != before.isTranscribingSelected) {
        Q_EMIT isTranscribingSelectedChanged();
    }
    if (now.isSummarizingSelected != before.isSummarizingSelected) {
        Q_EMIT isSummarizingSelectedChanged();
    }
}

// ---------------------------------------------------------------------------------------------
// Capture control

QCoro::Task<> AppViewModel::startRecording()
{
    QPointer<AppViewModel> self(this);
    const auto capture = m_capture;
    setBusy(true);

    std::exception_ptr error;
    try {
        AudioAuthorizationStatus status = co_await capture->authorizationStatus();
        if (!self) {
            co_return;
        }
        if (status.microphone == AudioAuthorizationStatus::State::notDetermined) {
            co_await capture->requestAuthorization();
            if (!self) {
                co_return;
            }
        }
        status = co_await capture->authorizationStatus();
        if (!self) {
            co_return;
        }
        if (status.microphone == AudioAuthorizationStatus::State::denied) {
            setLastError(texts::microphoneDenied());
            co_await refreshDiagnostics();
            if (self) {
                setBusy(false);
            }
            co_return;
        }
        const QUrl directory = AppPaths::recordingDirectory(QUuid::createUuid());
        co_await capture->start(directory, std::nullopt);
        if (!self) {
            co_return;
        }
        const CaptureState state = co_await capture->currentState();
        if (!self) {
            co_return;
        }
        setCaptureState(state);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::startFailedPrefix(), error);
    } else {
        clearLastError();
    }
    setBusy(false);
}

QCoro::Task<> AppViewModel::stopRecording()
{
    QPointer<AppViewModel> self(this);
    const auto capture = m_capture;
    const auto repository = m_repository;
    setBusy(true);

    std::optional<Recording> finished;
    std::exception_ptr error;
    try {
        finished = co_await capture->stop();
        if (!self) {
            co_return;
        }
        const CaptureState state = co_await capture->currentState();
        if (!self) {
            co_return;
        }
        setCaptureState(state);
        co_await repository->create(*finished);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::stopFailedPrefix(), error);
        setBusy(false);
        co_return;
    }
    clearLastError();
    co_await refreshList();
    if (!self) {
        co_return;
    }
    startPipeline(*finished);
    setBusy(false);
}

QCoro::Task<> AppViewModel::pauseRecording()
{
    QPointer<AppViewModel> self(this);
    const auto capture = m_capture;
    std::exception_ptr error;
    try {
        co_await capture->pause();
        if (!self) {
            co_return;
        }
        const CaptureState state = co_await capture->currentState();
        if (!self) {
            co_return;
        }
        setCaptureState(state);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::pauseFailedPrefix(), error);
    } else {
        clearLastError();
    }
}

QCoro::Task<> AppViewModel::resumeRecording()
{
    QPointer<AppViewModel> self(this);
    const auto capture = m_capture;
    std::exception_ptr error;
    try {
        co_await capture->resume();
        if (!self) {
            co_return;
        }
        const CaptureState state = co_await capture->currentState();
        if (!self) {
            co_return;
        }
        setCaptureState(state);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::resumeFailedPrefix(), error);
    } else {
        clearLastError();
    }
}

QCoro::Task<> AppViewModel::requestAudioPermissions()
{
    QPointer<AppViewModel> self(this);
    const auto capture = m_capture;
    try {
        co_await capture->requestAuthorization();
    } catch (...) {
        qCWarning(lcViewModel).noquote()
            << "permission request failed:" << describeError(std::current_exception());
    }
    if (self) {
        co_await refreshDiagnostics();
    }
}

// ---------------------------------------------------------------------------------------------
// Live feeds

QCoro::Task<> AppViewModel::subscribeToCaptureState()
{
    QPointer<AppViewModel> self(this);
    const auto capture = m_capture;
    try {
        const CaptureState state = co_await capture->currentState();
        if (!self) {
            co_return;
        }
        setCaptureState(state);
    } catch (...) {
        if (!self) {
            co_return;
        }
        qCWarning(lcViewModel).noquote()
            << "reading the capture state failed:" << describeError(std::current_exception());
    }
    if (m_stateSubscriptionTask) {
        m_stateSubscriptionTask->cancel();
    }
    const TaskHandle handle;
    m_stateSubscriptionTask = handle;
    consumeStates(self, capture->stateUpdates(), handle);
}

void AppViewModel::startObservingAudioLevels()
{
    if (m_audioLevelsTask) {
        m_audioLevelsTask->cancel();
    }
    const TaskHandle handle;
    m_audioLevelsTask = handle;
    consumeLevels(QPointer<AppViewModel>(this), m_capture->liveAudioLevels(), handle);
}

void AppViewModel::startObservingLiveTranscripts()
{
    if (m_liveTranscriptsTask) {
        m_liveTranscriptsTask->cancel();
    }
    const TaskHandle handle;
    m_liveTranscriptsTask = handle;
    consumeLiveTranscripts(QPointer<AppViewModel>(this), m_capture->liveTranscripts(), handle);
}

// Making the reader replaces any earlier consumer of the stream: its pending wait ends with no
// value, so exactly one consumer remains.
QCoro::Task<> AppViewModel::consumeStates(QPointer<AppViewModel> self,
                                          AsyncStream<CaptureState> stream, TaskHandle handle)
{
    auto reader = stream.reader();
    registerEndWait(handle, stream, reader);
    const EndWaitGuard<TaskHandle> guard{handle};
    for (;;) {
        std::optional<CaptureState> state;
        try {
            state = co_await reader.nextAsync();
        } catch (...) {
            co_return;
        }
        if (!state || !self || handle.isCancelled()) {
            co_return;
        }
        self->setCaptureState(*state);
    }
}

QCoro::Task<> AppViewModel::consumeLevels(QPointer<AppViewModel> self,
                                          AsyncStream<AudioLevelSnapshot> stream, TaskHandle handle)
{
    auto reader = stream.reader();
    registerEndWait(handle, stream, reader);
    const EndWaitGuard<TaskHandle> guard{handle};
    for (;;) {
        std::optional<AudioLevelSnapshot> snapshot;
        try {
            snapshot = co_await reader.nextAsync();
        } catch (...) {
            co_return;
        }
        if (!snapshot || !self || handle.isCancelled()) {
            co_return;
        }
        self->appendAudioLevel(*snapshot);
    }
}

QCoro::Task<> AppViewModel::consumeLiveTranscripts(QPointer<AppViewModel> self,
                                                   AsyncStream<TranscriptSegment> stream,
                                                   TaskHandle handle)
{
    auto reader = stream.reader();
    registerEndWait(handle, stream, reader);
    const EndWaitGuard<TaskHandle> guard{handle};
    for (;;) {
        std::optional<TranscriptSegment> segment;
        try {
            segment = co_await reader.nextAsync();
        } catch (...) {
            co_return;
        }
        if (!segment || !self || handle.isCancelled()) {
            co_return;
        }
        self->m_liveTranscriptSegments.append(*segment);
        Q_EMIT self->liveTranscriptSegmentsChanged();
    }
}

void AppViewModel::appendAudioLevel(const AudioLevelSnapshot& snapshot)
{
    m_audioLevels.append(snapshot);
    const double cutoff = snapshot.elapsedSec - kAudioLevelsWindowSec;
    m_audioLevels.removeIf([cutoff](const AudioLevelSnapshot& s) { return s.elapsedSec < cutoff; });
    Q_EMIT audioLevelsChanged();
}

// ---------------------------------------------------------------------------------------------
// Statuses and diagnostics

RecordingStatus AppViewModel::status(const QUuid& recordingID) const
{
    if (m_transcribingIDs.contains(recordingID)) {
        return RecordingStatus::transcribing;
    }
    if (m_summarizingIDs.contains(recordingID)) {
        return RecordingStatus::summarizing;
    }
    const auto entry = m_recordingStatuses.constFind(recordingID);
    if (entry == m_recordingStatuses.cend()) {
        return m_emptyTranscriptIDs.contains(recordingID) ? RecordingStatus::emptyTranscript
                                                          : RecordingStatus::pending;
    }
    return *entry;
}

RecordingStatusMap AppViewModel::statusesFor(const QList<RecordingStatusRow>& rows) const
{
    RecordingStatusMap statuses;
    for (const RecordingStatusRow& row : rows) {
        const QUuid& id = row.recording.id;
        RecordingStatus status = RecordingStatus::completed;
        if (m_transcribingIDs.contains(id)) {
            status = RecordingStatus::transcribing;
        } else if (m_summarizingIDs.contains(id)) {
            status = RecordingStatus::summarizing;
        } else if (!row.hasSegments) {
            status = m_emptyTranscriptIDs.contains(id) ? RecordingStatus::emptyTranscript
                                                       : RecordingStatus::pending;
        } else if (!row.hasSummary) {
            status = RecordingStatus::transcribed;
        }
        statuses.insert(id, status);
    }
    return statuses;
}

QCoro::Task<> AppViewModel::refreshDiagnostics()
{
    QPointer<AppViewModel> self(this);
    const auto capture = m_capture;
    const auto transcription = m_transcription;
    const auto summary = m_summary;
    DiagnosticsInfo info;
    try {
        const AudioAuthorizationStatus authorization = co_await capture->authorizationStatus();
        const QList<Locale> locales = co_await transcription->installedLocales();
        info.summaryAvailability = co_await summary->availability();
        info.micAuthorization = authorization.microphone;
        info.systemAudioAuthorization = authorization.systemAudio;
        for (const Locale& locale : locales) {
            info.installedLocales.append(locale.identifier());
        }
    } catch (...) {
        // The services answer these without failing; a shut-down service keeps the old snapshot.
        qCWarning(lcViewModel).noquote()
            << "diagnostics unavailable:" << describeError(std::current_exception());
        co_return;
    }
    if (self) {
        setDiagnostics(info);
    }
}

} // namespace ql
