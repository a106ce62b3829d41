#pragma once

#include "DiagnosticsInfo.h"
#include "MeetingMinutes.h"
#include "ProcessingFailure.h"
#include "RecordingStatus.h"
#include "SourceActivity.h"

#include "contracts/AudioCaptureService.h"
#include "contracts/Locale.h"
#include "contracts/RecordingRepository.h"
#include "contracts/SummaryService.h"
#include "contracts/TranscriptionService.h"

#include "processing/WorkQueue.h"

#include <QCoro/QCoroTask>

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace ql {

using RecordingIDs = QSet<QUuid>;
using RecordingList = QList<Recording>;
using SegmentList = QList<TranscriptSegment>;
using GapList = QList<TranscriptGap>;
using LevelList = QList<AudioLevelSnapshot>;
using OptionalRecording = std::optional<Recording>;
using OptionalSummary = std::optional<SummaryDocument>;
using OptionalText = std::optional<QString>;
using EvidenceList = QList<ItemEvidence>;
using OpenActionList = QList<OpenActionItem>;

// The one observable application object: capture control, the live feeds, the processing
// pipeline (transcribe, then summarise), the library actions, list statuses and diagnostics.
//
// Threading: lives on the GUI thread; every member is called there. Operations are coroutines
// that run on the GUI thread and interleave only where they await a service; the returned task
// may be dropped (the work goes on). No operation throws to its caller except minutes(), and
// failures are shown through lastError as a fixed prefix followed by the error's textual form.
// Coroutines that may outlive the object (stream consumers, pipelines, automatic summaries)
// hold it through a QPointer and end at their next resumption once it is gone; destroying the
// view model while they wait is safe.
//
// Observation: each observed field has a Q_PROPERTY whose NOTIFY signal fires only when the
// value really changes (sets on a real insertion or removal). Derived flags have their own
// signals, emitted when the flag's value changes.
class AppViewModel : public QObject
{
    Q_OBJECT

    Q_PROPERTY(ql::CaptureState captureState READ captureState NOTIFY captureStateChanged)
    Q_PROPERTY(ql::RecordingList recordings READ recordings NOTIFY recordingsChanged)
    Q_PROPERTY(ql::OptionalRecording selectedRecording READ selectedRecording NOTIFY
                   selectedRecordingChanged)
    Q_PROPERTY(ql::SegmentList segments READ segments NOTIFY segmentsChanged)
    Q_PROPERTY(ql::GapList transcriptGaps READ transcriptGaps NOTIFY transcriptGapsChanged)
    Q_PROPERTY(
        ql::OptionalSummary summaryDocument READ summaryDocument NOTIFY summaryDocumentChanged)
    Q_PROPERTY(ql::EvidenceList summaryEvidence READ summaryEvidence NOTIFY summaryEvidenceChanged)
    Q_PROPERTY(
        ql::OpenActionList openActionItems READ openActionItems NOTIFY openActionItemsChanged)
    Q_PROPERTY(ql::SummaryAvailability summaryAvailability READ summaryAvailability NOTIFY
                   summaryAvailabilityChanged)
    Q_PROPERTY(ql::OptionalText lastError READ lastError WRITE setLastError NOTIFY lastErrorChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(ql::RecordingIDs transcribingIDs READ transcribingIDs NOTIFY transcribingIDsChanged)
    Q_PROPERTY(ql::RecordingIDs summarizingIDs READ summarizingIDs NOTIFY summarizingIDsChanged)
    Q_PROPERTY(ql::DiagnosticsInfo diagnostics READ diagnostics NOTIFY diagnosticsChanged)
    Q_PROPERTY(ql::SegmentList liveTranscriptSegments READ liveTranscriptSegments NOTIFY
                   liveTranscriptSegmentsChanged)
    Q_PROPERTY(ql::LevelList audioLevels READ audioLevels NOTIFY audioLevelsChanged)
    Q_PROPERTY(ql::RecordingIDs emptyTranscriptIDs READ emptyTranscriptIDs NOTIFY
                   emptyTranscriptIDsChanged)
    Q_PROPERTY(ql::RecordingStatusMap recordingStatuses READ recordingStatuses NOTIFY
                   recordingStatusesChanged)
    Q_PROPERTY(ql::ProcessingFailureMap processingFailures READ processingFailures NOTIFY
                   processingFailuresChanged)

    Q_PROPERTY(bool isCapturing READ isCapturing NOTIFY isCapturingChanged)
    Q_PROPERTY(bool isActivelyRecording READ isActivelyRecording NOTIFY isActivelyRecordingChanged)
    Q_PROPERTY(bool isPaused READ isPaused NOTIFY isPausedChanged)
    Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY isTranscribingChanged)
    Q_PROPERTY(bool isSummarizing READ isSummarizing NOTIFY isSummarizingChanged)
    Q_PROPERTY(bool isTranscribingSelected READ isTranscribingSelected NOTIFY
                   isTranscribingSelectedChanged)
    Q_PROPERTY(
        bool isSummarizingSelected READ isSummarizingSelected NOTIFY isSummarizingSelectedChanged)

public:
    // Length of the level history kept in audioLevels, seconds.
    static constexpr double kAudioLevelsWindowSec = 4.0;
    // While the selected recording is transcribed, `segments` follows the arriving segments at
    // most once per this interval (a fast transcription delivers hundreds per second).
    static constexpr int kLiveSegmentsIntervalMs = 250;
    // While a recording waits for an engine, whether one answers is asked this often.
    static constexpr int kEngineRecheckIntervalMs = 20000;
    // Automatic retries of one recording waiting for an engine, per run of the program; after
    // them the failure stays until the user asks again.
    static constexpr int kMaxAutomaticRetries = 3;

    // Stores the four services; starts nothing.
    AppViewModel(std::shared_ptr<AudioCaptureService> capture,
                 std::shared_ptr<RecordingRepository> repository,
                 std::shared_ptr<TranscriptionService> transcription,
                 std::shared_ptr<SummaryService> summary, QObject* parent = nullptr);
    ~AppViewModel() override;

    // --- services (never replaced) ---
    const std::shared_ptr<AudioCaptureService>& capture() const { return m_capture; }
    const std::shared_ptr<RecordingRepository>& repository() const { return m_repository; }
    const std::shared_ptr<TranscriptionService>& transcription() const { return m_transcription; }
    const std::shared_ptr<SummaryService>& summary() const { return m_summary; }

    // --- observed fields ---
    const CaptureState& captureState() const { return m_captureState; }
    const RecordingList& recordings() const { return m_recordings; }
    const OptionalRecording& selectedRecording() const { return m_selectedRecording; }
    // The query whose result `recordings` holds, none when it holds the whole library.
    const std::optional<QString>& searchQuery() const { return m_searchQuery; }
    // For a recording of the last search: the line of its transcript or minutes that matched
    // (empty when only its title did, or when the list is not a search result).
    QString searchExcerpt(const QUuid& recordingID) const
    {
        return m_searchExcerpts.value(recordingID);
    }
    // Transcript of the selected recording, ascending startSec.
    const SegmentList& segments() const { return m_segments; }
    // What the selected recording's transcription could not do (a re-run fills it in), by
    // source and start.
    const GapList& transcriptGaps() const { return m_transcriptGaps; }
    const OptionalSummary& summaryDocument() const { return m_summaryDocument; }
    // Where the items of the selected recording's minutes were said, as stored with them;
    // follows the shown minutes and transcript shortly after they change (empty while either
    // is missing).
    const EvidenceList& summaryEvidence() const { return m_summaryEvidence; }
    // The action items of every recording not marked done, in openactions::sorted order as of
    // the last refreshOpenActionItems().
    const OpenActionList& openActionItems() const { return m_openActionItems; }
    const SummaryAvailability& summaryAvailability() const { return m_summaryAvailability; }
    const OptionalText& lastError() const { return m_lastError; }
    // Also used by the export section of the detail view to report its failures. A list
    // refresh clears only an error that a list refresh set; every other error stays until an
    // operation the user starts replaces or clears it.
    void setLastError(const OptionalText& message);
    bool isBusy() const { return m_isBusy; }
    const RecordingIDs& transcribingIDs() const { return m_transcribingIDs; }
    const RecordingIDs& summarizingIDs() const { return m_summarizingIDs; }
    const DiagnosticsInfo& diagnostics() const { return m_diagnostics; }
    // Every live segment received, in arrival order.
    const SegmentList& liveTranscriptSegments() const { return m_liveTranscriptSegments; }
    // Level history of the last kAudioLevelsWindowSec seconds, oldest first.
    const LevelList& audioLevels() const { return m_audioLevels; }
    // What the levels have said of each source since the capture began (follows audioLevels).
    const SourceActivity& sourceActivity() const { return m_sourceActivity; }
    const RecordingIDs& emptyTranscriptIDs() const { return m_emptyTranscriptIDs; }
    // Status per listed recording, kept up to date as work starts, ends and stores results
    // (the same value status() gives for a listed recording).
    const RecordingStatusMap& recordingStatuses() const { return m_recordingStatuses; }
    // Why the latest transcription or minutes of a recording failed, until that step succeeds.
    const ProcessingFailureMap& processingFailures() const { return m_failures; }
    std::optional<ProcessingFailure> failure(const QUuid& recordingID) const;
    // The selected recording's failure at `stage`, if its last run of that stage failed.
    std::optional<ProcessingFailure> selectedFailure(ProcessingFailure::Stage stage) const;
    // The latest outcome of a stage in this run, whatever the recording: the failure of its
    // latest run, none once a later run succeeded (or before any failed). Changes are
    // announced by processingFailuresChanged.
    std::optional<ProcessingFailure> lastFailure(ProcessingFailure::Stage stage) const;

    // --- derived flags (computed on every read) ---
    bool isCapturing() const;
    bool isActivelyRecording() const;
    bool isPaused() const;
    bool isTranscribing() const { return !m_transcribingIDs.isEmpty(); }
    bool isSummarizing() const { return !m_summarizingIDs.isEmpty(); }
    bool isTranscribingSelected() const;
    bool isSummarizingSelected() const;

    // --- capture control ---
    QCoro::Task<> startRecording();
    QCoro::Task<> pauseRecording();
    QCoro::Task<> resumeRecording();
    QCoro::Task<> stopRecording();
    // The recording a stop is storing: finished with it once stored, with nothing when the stop
    // or the store failed or no stop is under way. The quit path waits for it.
    QFuture<std::optional<Recording>> stopBeingStored() const;
    // Reads the current state, then (re)starts the single consumer of the state stream.
    QCoro::Task<> subscribeToCaptureState();
    // (Re)starts the consumer of the level stream. Immediate.
    void startObservingAudioLevels();
    // (Re)starts the consumer of the live transcript stream. Immediate.
    void startObservingLiveTranscripts();
    // Asks for the permissions (result ignored), then refreshes the diagnostics.
    QCoro::Task<> requestAudioPermissions();

    // --- library and processing ---
    QCoro::Task<> refreshList();
    QCoro::Task<> search(QString query);
    QCoro::Task<> select(Recording recording);
    void clearSelection();
    QCoro::Task<> deleteRecording(Recording recording);
    QCoro::Task<> transcribeRecording(Recording recording,
                                      std::optional<Locale> locale = std::nullopt);
    QCoro::Task<>
    summarizeRecording(Recording recording,
                       std::optional<QList<TranscriptSegment>> segments = std::nullopt);
    QCoro::Task<> regenerateSummary(std::optional<QString> hint);
    QCoro::Task<> retryAllPendingTranscriptions();
    // Runs again what failed for the recording: its transcription (then its minutes), or its
    // minutes from the stored transcript. Asked by the user (再実行).
    QCoro::Task<> retryProcessing(Recording recording);
    // When an engine answers now, runs again, oldest recording first and one after the other,
    // what failed for want of it. Also run by a timer while a recording waits for an engine,
    // and after every diagnostics refresh.
    QCoro::Task<> retryWaitingForEngine();
    // Changes how often an engine is looked for while a recording waits for one.
    void setEngineRecheckInterval(int ms);
    // Reads the open action items of every recording; a failure is shown under its prefix.
    QCoro::Task<> refreshOpenActionItems();
    // Marks the item done in the store, then refreshes the open action items.
    QCoro::Task<> markActionItemDone(OpenActionItem item);
    // The recording with its stored segments (sorted by start) and stored summary. Throws the
    // repository's error; changes no field.
    QCoro::Task<MeetingMinutes> minutes(Recording recording);

    // --- status and diagnostics ---
    // Immediate: running work first, then the statuses of the last list refresh.
    RecordingStatus status(const QUuid& recordingID) const;
    QCoro::Task<> refreshDiagnostics();

    // The work on the recordings: every transcription and minutes this view model runs on its
    // own (after 停止, on selection, 再実行, the automatic retry) is a request to it, and the
    // queue an earlier run left is handed to it at start-up.
    WorkQueue& work() { return m_work; }

    // Whether a capture is transcribed while it runs (on from the start of the next capture):
    // its recording is stored when the capture starts, its transcript grows in the store as
    // pieces are recognised, and a stop only waits for the rest. Off: transcribed after the stop.
    bool transcribesWhileRecording() const { return m_transcribesWhileRecording; }
    void setTranscribesWhileRecording(bool on);
    // The recording of the running capture while it is transcribed as it is captured.
    std::optional<QUuid> followedRecording() const
    {
        return m_following ? std::optional(m_following->recordingID) : std::nullopt;
    }

    // The program is quitting: every job on a recording is cancelled (pipelines, transcriptions
    // and minutes, the following of a capture included) and none starts from now on. What was
    // not finished stays in the queue of work for the next start.
    void endAllWork();
    bool isEndingWork() const { return m_endingWork; }

    // True while work on the recording runs or waits for its turn.
    bool hasPipelineTask(const QUuid& recordingID) const { return m_work.hasWork(recordingID); }

Q_SIGNALS:
    void captureStateChanged();
    void recordingsChanged();
    // searchQuery or the excerpts changed.
    void searchResultChanged();
    void selectedRecordingChanged();
    void segmentsChanged();
    void transcriptGapsChanged();
    void summaryDocumentChanged();
    void summaryEvidenceChanged();
    void openActionItemsChanged();
    void summaryAvailabilityChanged();
    void lastErrorChanged();
    void isBusyChanged();
    void transcribingIDsChanged();
    void summarizingIDsChanged();
    void diagnosticsChanged();
    void liveTranscriptSegmentsChanged();
    void audioLevelsChanged();
    void emptyTranscriptIDsChanged();
    void recordingStatusesChanged();
    void processingFailuresChanged();

    void isCapturingChanged();
    void isActivelyRecordingChanged();
    void isPausedChanged();
    void isTranscribingChanged();
    void isSummarizingChanged();
    void isTranscribingSelectedChanged();
    void isSummarizingSelectedChanged();
    void transcribesWhileRecordingChanged();
    // followedRecording() changed: a capture transcribed while it runs began or stopped.
    void followedRecordingChanged();

    // A recording finished by stopRecording() was stored (its files are complete).
    void recordingStored(const ql::Recording& recording);

private:
    // A running background task: cancellation is a flag the task checks at its resumption points.
    // A stream consumer also leaves a way to end its pending wait (while it is still the
    // stream's consumer), used when the view model goes away.
    struct TaskHandle
    {
        struct Shared
        {
            std::atomic<bool> cancelled = false;
            std::function<void()> endWait; // GUI thread only
        };
        std::shared_ptr<Shared> state = std::make_shared<Shared>();
        void cancel() const { state->cancelled.store(true); }
        bool isCancelled() const { return state->cancelled.load(); }
    };

    struct DerivedFlags
    {
        bool isCapturing = false;
        bool isActivelyRecording = false;
        bool isPaused = false;
        bool isTranscribing = false;
        bool isSummarizing = false;
        bool isTranscribingSelected = false;
        bool isSummarizingSelected = false;
    };

    // Field writers: store and notify only on a real change.
    void setCaptureState(const CaptureState& state);
    void setRecordings(const RecordingList& recordings);
    void setSearchResult(const std::optional<QString>& query,
                         const QHash<QUuid, QString>& excerpts);
    void setSelectedRecording(const OptionalRecording& recording);
    void setSegments(const SegmentList& segments);
    void setTranscriptGaps(const GapList& gaps);
    void setSummaryDocument(const OptionalSummary& summary);
    void setSummaryAvailability(const SummaryAvailability& availability);
    void setSummaryEvidence(const EvidenceList& evidence);
    void setOpenActionItems(const OpenActionList& items);
    // Loads the selected recording's evidence once the current burst of detail changes is over.
    void scheduleEvidenceReload();
    QCoro::Task<> reloadEvidence();
    void setBusy(bool busy);
    void setDiagnostics(const DiagnosticsInfo& info);
    void setRecordingStatuses(const RecordingStatusMap& statuses);
    void insertID(RecordingIDs& set, const QUuid& id, void (AppViewModel::*changed)());
    void removeID(RecordingIDs& set, const QUuid& id, void (AppViewModel::*changed)());
    void clearLastError() { setLastError(std::nullopt); }
    void reportError(const QString& prefix, const std::exception_ptr& error);
    QCoro::Task<> runCaptureCommand(std::function<QFuture<void>()> command, QString failurePrefix);
    DerivedFlags currentDerived() const;
    void emitDerivedChanges();

    bool isSelected(const QUuid& recordingID) const;
    // After a successful delete: cancels the recording's pipeline, ends its transcription and
    // forgets its ids, so nothing more is stored or shown for it.
    void forgetDeletedRecording(const QUuid& id);
    // Whether the recording was deleted while it was processed: deleted here, or a save for it
    // refused by the repository with notFound (`error`, when given). Such a run ends silently.
    bool deletedMeanwhile(const QUuid& id, const std::exception_ptr& error = nullptr);
    // Shows `sorted` as the selected recording's transcript now or, when it was updated less
    // than kLiveSegmentsIntervalMs ago, once that interval is over (the latest list wins).
    void publishLiveSegments(const QUuid& recordingID,
                             std::shared_ptr<const QList<TranscriptSegment>> sorted);
    void flushLiveSegments();
    // Forgets a pending live update of the recording (its transcription has ended).
    void dropLiveSegments(const QUuid& recordingID);
    // Reloads the selected transcript and its gaps from the store after a transcription that
    // kept nothing.
    QCoro::Task<> reloadSelectedSegments(QUuid recordingID);
    // Shows the recording's transcript and gaps when it is selected.
    void showTranscript(const QUuid& recordingID, const QList<TranscriptSegment>& sorted,
                        const QList<TranscriptGap>& gaps);
    // Checks availability, then runs `generate`, stores and shows the minutes; a failure is
    // reported under `failurePrefix`.
    QCoro::Task<> produceSummary(Recording recording,
                                 std::function<QFuture<SummaryDocument>()> generate,
                                 QString failurePrefix);

    // Consumers of the capture service's streams (long-lived; hold the view model weakly).
    // Each value goes to `apply` until the stream ends, the task is cancelled or the view
    // model goes.
    template <typename T>
    static QCoro::Task<> consumeStream(QPointer<AppViewModel> self, AsyncStream<T> stream,
                                       TaskHandle handle, void (AppViewModel::*apply)(const T&));
    // Cancels the consumer of `task` and ends its pending wait, so that it ends now.
    static void endConsumer(const std::optional<TaskHandle>& task);
    // Lets the destructor end the consumer's pending wait while its reader is still current.
    template <typename T>
    static void registerEndWait(const TaskHandle& handle, AsyncStream<T> stream,
                                const typename AsyncStream<T>::Reader& reader);
    // While a transcription of `id` reads `reader`: the destructor can end its pending wait (so
    // that it does not stay suspended on a stream that may never deliver again), and `shown`,
    // when given, is what selecting the recording shows until its transcript is stored. Undone
    // when the returned guard goes.
    template <typename T>
    std::shared_ptr<void> trackTranscription(const QUuid& id, AsyncStream<T> stream,
                                             const typename AsyncStream<T>::Reader& reader,
                                             std::shared_ptr<QList<TranscriptSegment>> shown);
    void appendAudioLevel(const AudioLevelSnapshot& snapshot);
    void appendLiveTranscriptSegment(const TranscriptSegment& segment);

    // Transcription while capturing: stores the session's recording, then follows its files
    // until the growth is finished; `done` tells, once that transcription has ended, whether
    // the stored transcript is complete.
    void beginFollowing(const CaptureSession& session);
    static QCoro::Task<> followRecording(QPointer<AppViewModel> self, Recording recording,
                                         std::shared_ptr<RecordingGrowth> growth,
                                         std::shared_ptr<QPromise<bool>> done);
    // Says that the files of a followed capture are complete (the capture has stopped).
    void finishFollowing();

    // Asks for what the recording lacks (its transcript, then its minutes), at once.
    void startPipeline(const Recording& recording);
    // The job of the work queue: what `need` asks, from what the store holds; the list is
    // refreshed after it. Tells whether nothing is left to do for the recording.
    static QCoro::Task<bool> runPipeline(QPointer<AppViewModel> self, Recording recording,
                                         WorkQueue::Need need, WorkQueue::Cancelled cancelled);
    static QCoro::Task<> runDetachedRefresh(QPointer<AppViewModel> self);

    // Stored-data facts per listed recording, from the last list refresh and kept current as
    // this view model stores transcripts and minutes.
    struct StoredFlags
    {
        bool hasSegments = false;
        bool hasSummary = false;
        bool hasMissingStretches = false;
    };
    // Recomputes recordingStatuses from the stored flags and the work running now.
    void recomputeStatuses();
    RecordingStatus statusFromStore(const QUuid& id, const StoredFlags& flags) const;
    void noteStored(const QUuid& id, std::optional<bool> hasSegments,
                    std::optional<bool> hasSummary,
                    std::optional<bool> hasMissingStretches = std::nullopt);

    // Failures: `recordFailure` keeps what `error` says went wrong in `stage` (a cancellation
    // is none), shows it in lastError under `prefix` (empty: lastError is left alone) and looks
    // for an engine while it waits for one. `clearFailure` forgets a failure of `stage`.
    void recordFailure(const Recording& recording, ProcessingFailure::Stage stage,
                       const std::exception_ptr& error, const QString& prefix);
    void clearFailure(const QUuid& id, ProcessingFailure::Stage stage);
    // A run of `stage` succeeded: the stage's latest outcome is no longer a failure.
    void noteSucceeded(ProcessingFailure::Stage stage);
    // Failures that wait for an engine and have automatic retries left.
    QList<ProcessingFailure> failuresWaitingForEngine() const;
    void updateEngineWatch();
    // Retries the failures waiting for an engine that answers now, oldest recording first.
    QCoro::Task<> retryWaiting(bool speechEngineAnswers, bool minutesEngineAnswers);
    static QCoro::Task<> runRetry(QPointer<AppViewModel> self, ProcessingFailure failure);
    static QCoro::Task<> runEngineCheck(QPointer<AppViewModel> self);

    std::shared_ptr<AudioCaptureService> m_capture;
    std::shared_ptr<RecordingRepository> m_repository;
    std::shared_ptr<TranscriptionService> m_transcription;
    std::shared_ptr<SummaryService> m_summary;

    CaptureState m_captureState = CaptureState::idle();
    RecordingList m_recordings;
    std::optional<QString> m_searchQuery;
    QHash<QUuid, QString> m_searchExcerpts;
    OptionalRecording m_selectedRecording;
    SegmentList m_segments;
    GapList m_transcriptGaps;
    OptionalSummary m_summaryDocument;
    EvidenceList m_summaryEvidence;
    OpenActionList m_openActionItems;
    QTimer m_evidenceTimer;
    quint64 m_evidenceGeneration = 0;
    SummaryAvailability m_summaryAvailability = SummaryAvailability::available();
    OptionalText m_lastError;
    // lastError holds the list refresh's own failure (the only error a refresh clears).
    bool m_lastErrorFromList = false;
    bool m_isBusy = false;
    std::shared_ptr<QPromise<std::optional<Recording>>> m_stopStore;
    RecordingIDs m_transcribingIDs;
    RecordingIDs m_summarizingIDs;
    DiagnosticsInfo m_diagnostics = DiagnosticsInfo::empty();
    std::optional<TaskHandle> m_stateSubscriptionTask;
    std::optional<TaskHandle> m_audioLevelsTask;
    std::optional<TaskHandle> m_liveTranscriptsTask;
    SegmentList m_liveTranscriptSegments;
    // Per recording being transcribed: ends the wait for its next segment (destructor only).
    QHash<QUuid, std::function<void()>> m_transcriptionEndWaits;
    RecordingIDs m_autoTranscribeAttempted;
    // Recordings deleted in this run of the program (not observed).
    RecordingIDs m_deletedIDs;
    LevelList m_audioLevels;
    SourceActivity m_sourceActivity;
    RecordingIDs m_emptyTranscriptIDs;
    RecordingStatusMap m_recordingStatuses;
    QHash<QUuid, StoredFlags> m_storedFlags;
    ProcessingFailureMap m_failures;
    std::optional<ProcessingFailure> m_lastTranscriptionFailure;
    std::optional<ProcessingFailure> m_lastMinutesFailure;
    // Automatic retries per recording in this run.
    QHash<QUuid, int> m_automaticRetries;
    QTimer m_engineWatch;
    bool m_retryingWaiting = false;
    // Whether the latest probe found a speech engine (tells an unsupported language apart from
    // no engine at all).
    bool m_speechEngineAnswers = false;
    // The transcript shown so far by each running transcription that shows its arrivals, so
    // that selecting the recording again shows it at once.
    QHash<QUuid, std::shared_ptr<QList<TranscriptSegment>>> m_liveTranscripts;

    struct PendingLiveSegments
    {
        QUuid recordingID;
        std::shared_ptr<const QList<TranscriptSegment>> sorted;
    };
    std::optional<PendingLiveSegments> m_pendingLiveSegments;
    QTimer m_liveSegmentsTimer;
    QElapsedTimer m_liveSegmentsPublished;

    DerivedFlags m_derived;

    bool m_transcribesWhileRecording = false;
    bool m_endingWork = false;
    struct Following
    {
        QUuid recordingID;
        std::shared_ptr<RecordingGrowth> growth;
    };
    // The running capture, while it is transcribed as it is captured.
    std::optional<Following> m_following;
    // Per recording transcribed while captured: whether its stored transcript is complete, once
    // that transcription has ended.
    QHash<QUuid, QFuture<bool>> m_followingDone;
    // Last, so that it goes first: its jobs call back into this object.
    WorkQueue m_work;
};

template <typename T>
std::shared_ptr<void>
AppViewModel::trackTranscription(const QUuid& id, AsyncStream<T> stream,
                                 const typename AsyncStream<T>::Reader& reader,
                                 std::shared_ptr<QList<TranscriptSegment>> shown)
{
    m_transcriptionEndWaits.insert(id, [stream, &reader] {
        if (reader.isCurrent()) {
            stream.reader(); // replaces the reader: its pending wait ends with no value
        }
    });
    if (shown) {
        m_liveTranscripts.insert(id, shown);
    }
    return std::shared_ptr<void>(nullptr, [self = QPointer<AppViewModel>(this), id, shown](void*) {
        if (self) {
            self->m_transcriptionEndWaits.remove(id);
            if (shown && self->m_liveTranscripts.value(id) == shown) {
                self->m_liveTranscripts.remove(id);
            }
        }
    });
}

} // namespace ql
