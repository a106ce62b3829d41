// Fields, observation, capture control, live feeds, statuses and diagnostics of the view model.
// The library and processing operations are in AppViewModelLibrary.cpp.
#include "AppViewModel.h"

#include "ViewModelTexts.h"

#include "contracts/AppPaths.h"

#include <QCoro/QCoroFuture>

#include <QLoggingCategory>

#include <algorithm>

// Holds the state the GUI observes and announces a change only when a value really differs. A
// setter compares, stores and then signals; where the value feeds a derived flag,
// emitDerivedChanges() compares a fresh snapshot with m_derived afterwards. The two sets of
// running work, the failures and the stored flags together give a recording's status, which
// recomputeStatuses() rebuilds as one map. The constructor wires the timers and the work queue to
// these signals, while the destructor and endAllWork() cancel what still runs.
// refreshDiagnostics() asks the services, publishes the answers and then lets waiting work try
// again.
Q_LOGGING_CATEGORY(lcViewModel, "org.quorumledger.QuorumLedger.viewmodel")

namespace ql {

AppViewModel::AppViewModel(std::shared_ptr<AudioCaptureService> capture,
                           std::shared_ptr<RecordingRepository> repository,
                           std::shared_ptr<TranscriptionService> transcription,
                           std::shared_ptr<SummaryService> summary, QObject* parent)
    : QObject(parent), m_capture(std::move(capture)), m_repository(std::move(repository)),
      m_transcription(std::move(transcription)), m_summary(std::move(summary)),
      m_work([this](Recording recording, WorkQueue::Need need, WorkQueue::Cancelled cancelled) {
          return runPipeline(QPointer<AppViewModel>(this), std::move(recording), need,
                             std::move(cancelled));
      })
{
    // The baseline for emitDerivedChanges(); the first real change is compared with the flags as
    // they are now.
    m_derived = currentDerived();
    // The queue an earlier run left waits while anything else is transcribed or summarised.
    m_work.setOthersBusy(
        [this] { return !m_transcribingIDs.isEmpty() || !m_summarizingIDs.isEmpty(); });
    // The callback above only answers when asked, so these signals tell the queue that the answer
    // may have changed. They fire on insertion too, hence "may".
    connect(this, &AppViewModel::transcribingIDsChanged, &m_work, &WorkQueue::othersMayBeIdle);
    connect(this, &AppViewModel::summarizingIDsChanged, &m_work, &WorkQueue::othersMayBeIdle);
    m_liveSegmentsTimer.setSingleShot(true);
    connect(&m_liveSegmentsTimer, &QTimer::timeout, this, &AppViewModel::flushLiveSegments);
    // Only the interval is set here; the timer is not started by construction.
    m_engineWatch.setInterval(kEngineRecheckIntervalMs);
    connect(&m_engineWatch, &QTimer::timeout, this,
            [this] { runEngineCheck(QPointer<AppViewModel>(this)); });
    m_evidenceTimer.setSingleShot(true);
    // With a zero interval the timer fires once control is back in the event loop, so a transcript
    // and minutes replaced in one go need only one reload.
    m_evidenceTimer.setInterval(0);
    connect(&m_evidenceTimer, &QTimer::timeout, this, [this] { reloadEvidence(); });
    connect(this, &AppViewModel::segmentsChanged, this, &AppViewModel::scheduleEvidenceReload);
    // Evidence of other minutes would point their items' indexes at the wrong items.
    connect(this, &AppViewModel::summaryDocumentChanged, this, [this] {
        // Cleared at once, not by the timer. Qt calls slots in the order they were connected, and
        // this one is connected during construction, so a view told of new minutes already finds
        // the old evidence gone.
        setSummaryEvidence({});
        scheduleEvidenceReload();
    });
}

AppViewModel::~AppViewModel()
{
    // The consumers hold this object weakly and end at their next resumption. Ending their
    // pending wait resumes them now, so that none stays suspended on a stream that may never
    // deliver again; values not taken yet wait for the next consumer. A consumer that another
    // view model has replaced already is left alone.
    for (const auto& task : {m_stateSubscriptionTask, m_audioLevelsTask, m_liveTranscriptsTask}) {
        if (task) {
            // The flag is set before the wait is ended, because ending it may resume the consumer
            // immediately and the consumer must then see that it is cancelled.
            task->cancel();
            // A copy, so that the callable stays alive while it runs even if the resumed consumer
            // resets the shared one.
            if (const auto endWait = task->state->endWait) {
                endWait();
            }
        }
    }
    m_work.endAll();
    // A capture followed as it is written: its transcription stops here (what it settled is
    // stored), and stops waiting for the files.
    if (m_following) {
        // The cancel comes first: it needs the id in m_following, and the transcription should not
        // take the finished files as a reason to go on.
        m_transcription->cancel(m_following->recordingID);
        finishFollowing();
    }
    // Iterates over a copy. A resumed transcription drops its trackTranscription() guard, which
    // removes its entry from the member, since the QPointer is still set at this point of
    // destruction.
    const auto transcriptionEndWaits = m_transcriptionEndWaits;
    for (const auto& endWait : transcriptionEndWaits) {
        endWait();
    }
}

void AppViewModel::endAllWork()
{
    // Set before anything is cancelled, so code that runs during the cancellations already sees
    // isEndingWork() as true.
    m_endingWork = true;
    m_work.endAll();
    m_transcription->cancelAll();
    for (const QUuid& id : std::as_const(m_summarizingIDs)) {
        m_summary->cancel(id);
    }
    finishFollowing();
}

// ---------------------------------------------------------------------------------------------
// Observation

void AppViewModel::setCaptureState(const CaptureState& state)
{
    if (m_captureState == state) {
        return;
    }
    m_captureState = state;
    Q_EMIT captureStateChanged();
    // Derived flags are computed on every read, so a slot on captureStateChanged already reads the
    // new isCapturing(), although isCapturingChanged follows only now.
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

void AppViewModel::setSearchResult(const std::optional<QString>& query,
                                   const QHash<QUuid, QString>& excerpts)
{
    if (m_searchQuery == query && m_searchExcerpts == excerpts) {
        return;
    }
    m_searchQuery = query;
    m_searchExcerpts = excerpts;
    Q_EMIT searchResultChanged();
}

void AppViewModel::setSelectedRecording(const OptionalRecording& recording)
{
    if (m_selectedRecording == recording) {
        return;
    }
    m_selectedRecording = recording;
    Q_EMIT selectedRecordingChanged();
    // The two "selected" flags depend on which recording is selected, so they can change here
    // without any work starting or ending.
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

void AppViewModel::setTranscriptGaps(const GapList& stored)
{
    // What was left "through the end" while the recording was captured ends where it ends.
    GapList gaps = stored;
    // Taken from the selected recording, so the selection must be set before its gaps. With none
    // selected the length is 0 and the gaps stay as stored.
    const double length = m_selectedRecording ? m_selectedRecording->duration() : 0;
    for (TranscriptGap& gap : gaps) {
        if (length > 0 && gap.endSec > length) {
            // For a length of 60, a gap from 50 to 1000 becomes 50 to 60. One that starts at 70
            // ends at 70: it becomes empty, and its end never falls before its start.
            gap.endSec = std::max(gap.startSec, length);
        }
    }
    // Compared after the trimming, so the same open-ended gaps read again from the store cause no
    // signal.
    if (m_transcriptGaps == gaps) {
        return;
    }
    m_transcriptGaps = gaps;
    Q_EMIT transcriptGapsChanged();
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
    // Reset even when the text is unchanged: an error set here no longer belongs to the list
    // refresh, which may clear only its own. A caller that wants the flag must set it after this
    // call.
    m_lastErrorFromList = false;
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

// `changed` must be the signal that belongs to `set`; nothing checks the pairing. While that
// signal is delivered, status() already counts the new id, but recordingStatuses() still holds the
// old map until recomputeStatuses() has run.
void AppViewModel::insertID(RecordingIDs& set, const QUuid& id, void (AppViewModel::*changed)())
{
    if (set.contains(id)) {
        return;
    }
    set.insert(id);
    Q_EMIT(this->*changed)();
    emitDerivedChanges();
    recomputeStatuses();
}

void AppViewModel::removeID(RecordingIDs& set, const QUuid& id, void (AppViewModel::*changed)())
{
    // Removing an id that is not in the set does nothing and signals nothing, so ending the same
    // work twice is harmless.
    if (!set.remove(id)) {
        return;
    }
    Q_EMIT(this->*changed)();
    emitDerivedChanges();
    recomputeStatuses();
}

void AppViewModel::reportError(const QString& prefix, const std::exception_ptr& error)
{
    const QString description = describeError(error);
    qCInfo(lcViewModel).noquote() << (prefix + description);
    setLastError(prefix + description);
}

// True from preparing through finalizing, so it also covers the time before sound is recorded and
// after the stop while the capture is completed. The switch has no default, which lets compilers
// warn when a new kind is not handled.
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
    // The values must follow the declaration order of DerivedFlags. All are bool, so a swapped
    // pair would compile and raise the wrong signals.
    return {isCapturing(),          isActivelyRecording(), isPaused(),
            isTranscribing(),       isSummarizing(),       isTranscribingSelected(),
            isSummarizingSelected()};
}

void AppViewModel::emitDerivedChanges()
{
    const DerivedFlags now = currentDerived();
    // The new snapshot is stored before any signal goes out. A slot that changes state re-enters
    // this method and then compares with the current flags, instead of announcing the same change
    // again. Going from recording to paused signals isActivelyRecording and isPaused, but not
    // isCapturing.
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
// Statuses and diagnostics

RecordingStatus AppViewModel::status(const QUuid& recordingID) const
{
    // Running work wins over an earlier failure, so a failed recording shows as transcribing while
    // it is run again.
    if (m_transcribingIDs.contains(recordingID)) {
        return RecordingStatus::transcribing;
    }
    if (m_summarizingIDs.contains(recordingID)) {
        return RecordingStatus::summarizing;
    }
    if (m_failures.contains(recordingID)) {
        return RecordingStatus::failed;
    }
    // A recording outside the current list has no entry; without work or a failure it is reported
    // as empty or pending, even if a transcript is stored for it.
    const auto entry = m_recordingStatuses.constFind(recordingID);
    if (entry == m_recordingStatuses.cend()) {
        return m_emptyTranscriptIDs.contains(recordingID) ? RecordingStatus::emptyTranscript
                                                          : RecordingStatus::pending;
    }
    return *entry;
}

RecordingStatus AppViewModel::statusFromStore(const QUuid& id, const StoredFlags& flags) const
{
    if (m_transcribingIDs.contains(id)) {
        return RecordingStatus::transcribing;
    }
    if (m_summarizingIDs.contains(id)) {
        return RecordingStatus::summarizing;
    }
    // A transcript with stretches not done is no finished transcript, whatever else is stored;
    // the stored stretches say so after a restart, when the failure itself is forgotten.
    if (m_failures.contains(id) || flags.hasMissingStretches) {
        return RecordingStatus::failed;
    }
    // A stored summary does not count without segments: such a recording is still pending or
    // empty.
    if (!flags.hasSegments) {
        return m_emptyTranscriptIDs.contains(id) ? RecordingStatus::emptyTranscript
                                                 : RecordingStatus::pending;
    }
    return flags.hasSummary ? RecordingStatus::completed : RecordingStatus::transcribed;
}

// Builds the map anew from m_storedFlags, so recordings no longer listed drop out, and observers
// get at most one signal. It must run after a change to the flags or to a set that
// statusFromStore() reads.
void AppViewModel::recomputeStatuses()
{
    RecordingStatusMap statuses;
    statuses.reserve(m_storedFlags.size());
    for (auto it = m_storedFlags.cbegin(); it != m_storedFlags.cend(); ++it) {
        statuses.insert(it.key(), statusFromStore(it.key(), it.value()));
    }
    setRecordingStatuses(statuses);
}

// An argument without a value leaves its flag alone. Passing only hasSummary as true turns a
// transcribed recording into a completed one, once no work on it runs and no failure or missing
// stretch remains.
void AppViewModel::noteStored(const QUuid& id, std::optional<bool> hasSegments,
                              std::optional<bool> hasSummary,
                              std::optional<bool> hasMissingStretches)
{
    const auto entry = m_storedFlags.find(id);
    if (entry == m_storedFlags.end()) {
        return; // not listed: the next refresh reads it from the store
    }
    if (hasSegments) {
        entry->hasSegments = *hasSegments;
    }
    if (hasSummary) {
        entry->hasSummary = *hasSummary;
    }
    if (hasMissingStretches) {
        entry->hasMissingStretches = *hasMissingStretches;
    }
    recomputeStatuses();
}

QCoro::Task<> AppViewModel::refreshDiagnostics()
{
    QPointer<AppViewModel> self(this);
    // Local copies keep the services alive across the awaits, during which the view model may be
    // destroyed. No member may be touched until `self` has been checked.
    const auto capture = m_capture;
    const auto transcription = m_transcription;
    const auto summary = m_summary;
    // Filled locally and published only when all answers are in, so a failure halfway never shows
    // a mixture of old and new values.
    DiagnosticsInfo info;
    try {
        const AudioAuthorizationStatus authorization = co_await capture->authorizationStatus();
        const QList<Locale> locales = co_await transcription->installedLocales();
        info.transcriptionEngine = co_await transcription->engineStatus();
        info.summaryAvailability = co_await summary->availability();
        info.summaryEngine = co_await summary->engineStatus();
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
    if (!self) {
        co_return;
    }
    setDiagnostics(info);
    m_speechEngineAnswers = info.transcriptionEngine.isAvailable();
    // A refresh is also a look for engines: what waited for one may run now.
    retryWaiting(m_speechEngineAnswers, info.summaryAvailability.isAvailable());
}

} // namespace ql
