/*
 * Turns start, pause, resume and stop calls into jobs on one executor, the one place where
 * m_active is touched, and publishes each change of state through setState. startJob connects each
 * source's stream to a consumer thread, which writes into a WriterSink tied to a file, a level
 * accumulator and, when enabled, a live-transcription feed. Sleep, device changes and stalls
 * arrive on other threads and go through Handle, which queues handleInterruption as one more job.
 * stopJob and the destructor both end a capture through tearDown, where order matters: the sources
 * stop first, so that the consumers run dry and can be joined before the sinks close.
 */
#include "AudioCaptureServiceImpl.h"

#include "ActiveSession_p.h"
#include "audiotapkit/CaptureTimeline.h"
#include "audiotapkit/MicCapture.h"
#include "audiotapkit/SystemAudioTap.h"
#include "audiotapkit/WAVFileWriter.h"
#include "CaptureErrorMapping.h"
#include "CaptureSupervision.h"
#include "LevelAccumulator.h"
#include "platform/pulse/PulsePermission.h"
#include "platform/system/LogCategories.h"
#include "platform/system/SleepInhibitor.h"
#include "platform/system/UserDefaultsFlag.h"
#include "WriterSink.h"

#include <QDir>

namespace ql {

namespace {
constexpr uint32_t kMicBufferSize = 4096;
// Bounds each live-transcription feed: with 64 buffers waiting, a slow transcriber loses the
// oldest ones instead of making memory grow without limit.
constexpr size_t kLiveFeedLimit = 64;

using Kind = CaptureState::Kind;

// Reads one source's buffers and hands each to its sink until the source's stream ends.
void consumeSource(AsyncStream<PcmBufferPtr> stream, WriterSink& sink, const char* source)
{
    auto reader = stream.reader();
    try {
        // An empty result means that the stream has ended, which is how this thread finishes after
        // its source is stopped; it takes no stop token.
        while (auto buffer = reader.next()) {
            sink.write(*buffer);
        }
    } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it ends here in
        // the log and the other source's consumer carries on.
        qCCritical(lcAudio).noquote()
            << QStringLiteral("capture stream (%1) ended with: %2")
                   .arg(QLatin1String(source), describeError(std::current_exception()));
    }
}

QUrl fileIn(const QString& directoryPath, const QString& name)
{
    // QDir adds the separator where needed: "/rec" and "/rec/" both give "/rec/mic.m4a" for
    // "mic.m4a".
    return QUrl::fromLocalFile(QDir(directoryPath).filePath(name));
}
} // namespace

// Shared by callbacks that can outlive the service. They hold this object instead of the service,
// and the destructor clears the pointer under the mutex, so a callback either completes its call
// first or finds null.
struct AudioCaptureServiceImpl::Handle
{
    std::mutex mutex; // guards service
    AudioCaptureServiceImpl* service = nullptr;

    // Posts handleInterruption to the service's executor and returns at once.
    void postInterruption(InterruptionReason reason)
    {
        // The posted job keeps a bare pointer. It is queued while the lock is held, hence ahead of
        // the last job that the destructor submits and waits for, so the service still exists when
        // it runs.
        std::lock_guard lock(mutex);
        if (service) {
            service->m_executor.post([s = service, reason] { s->handleInterruption(reason); });
        }
    }

    // A service that no longer exists counts as not recording.
    bool isRecording()
    {
        std::lock_guard lock(mutex);
        // The lock order is this mutex, then m_stateMutex. Code that holds m_stateMutex must not
        // reach for the handle's mutex.
        return service && service->stateNow().kind() == Kind::recording;
    }
};

// Asking for live transcription without a service leaves it off. That test reads the member,
// because the parameter has been moved from by then, and so needs m_liveTranscription declared
// before m_liveTranscriptionEnabled.
AudioCaptureServiceImpl::AudioCaptureServiceImpl(
    std::shared_ptr<TranscriptionService> liveTranscription, bool liveTranscriptionEnabled,
    std::optional<Locale> liveTranscriptionLocale, SleepWakeMonitor* sleepWakeMonitor)
    : m_liveTranscription(std::move(liveTranscription)),
      m_liveTranscriptionEnabled(liveTranscriptionEnabled && m_liveTranscription != nullptr),
      m_liveTranscriptionLocale(std::move(liveTranscriptionLocale)),
      m_sleepWakeMonitor(sleepWakeMonitor ? sleepWakeMonitor : &SleepWakeMonitor::shared()),
      m_handle(std::make_shared<Handle>())
{
    // Buffering follows what a late reader needs: transcript segments queue without limit so that
    // none is dropped, states keep just the latest, and levels keep two because old readings are
    // of no use.
    std::tie(m_liveTranscriptStream, m_liveTranscriptContinuation) =
        AsyncStream<TranscriptSegment>::make(BufferingPolicy::unbounded());
    std::tie(m_stateStream, m_stateContinuation) =
        AsyncStream<CaptureState>::make(BufferingPolicy::bufferingNewest(1));
    std::tie(m_levelStream, m_levelContinuation) =
        AsyncStream<AudioLevelSnapshot>::make(BufferingPolicy::bufferingNewest(2));
    // Gives the first reader the initial idle state. setState could not do this, as it ignores a
    // state equal to the current one.
    m_stateContinuation.yield(m_currentState);
    // Set before the observers are added, as an event arriving earlier would find null and be
    // dropped.
    m_handle->service = this;

    std::lock_guard lock(m_observersLock);
    m_willSleepObserver =
        m_sleepWakeMonitor->addObserver(SleepWakeMonitor::Event::willSleep, [handle = m_handle] {
            handle->postInterruption(InterruptionReason::systemWillSleep);
        });
    m_didWakeObserver = m_sleepWakeMonitor->addObserver(SleepWakeMonitor::Event::didWake, [] {
        qCInfo(lcAudio).noquote() << QStringLiteral(
            "NSWorkspace.didWakeNotification: 録音は再開しません — ユーザー操作待ち");
    });
}

AudioCaptureServiceImpl::~AudioCaptureServiceImpl()
{
    {
        std::lock_guard lock(m_handle->mutex);
        // From here no callback can reach the service or queue another job. Jobs queued earlier
        // still run, ahead of the one submitted below.
        m_handle->service = nullptr;
    }
    {
        std::lock_guard lock(m_observersLock);
        for (auto* token : {&m_willSleepObserver, &m_didWakeObserver}) {
            if (*token) {
                m_sleepWakeMonitor->removeObserver(**token);
                token->reset();
            }
        }
    }
    // Blocks the calling thread until the queued jobs and this last one have run, so the members
    // outlive them all. Destroying the service from one of its own jobs would therefore wait for
    // itself. With live transcription on, the wait can include the whole drain limit.
    m_executor
        .submit([this] {
            if (m_active) {
                qCInfo(lcAudio) << "capture service destroyed while capturing; ending the capture";
                tearDown(*m_active);
                m_active.reset();
            }
        })
        .waitForFinished();
}

QString AudioCaptureServiceImpl::defaultTitle(const QDateTime& startedAt)
{
    return QStringLiteral("Meeting ") +
           startedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QFuture<AudioAuthorizationStatus> AudioCaptureServiceImpl::authorizationStatus()
{
    return m_executor.submit([this] { return authorizationJob(false); });
}

QFuture<AudioAuthorizationStatus> AudioCaptureServiceImpl::requestAuthorization()
{
    return m_executor.submit([this] { return authorizationJob(true); });
}

QFuture<CaptureSession> AudioCaptureServiceImpl::start(const QUrl& directory,
                                                       const std::optional<QString>& title)
{
    // Directory and title are captured by value, because the job may run after the caller's
    // references are gone.
    return m_executor.submit([this, directory, title] { return startJob(directory, title); });
}

QFuture<void> AudioCaptureServiceImpl::pause()
{
    return m_executor.submit([this] { pauseJob(); });
}

QFuture<void> AudioCaptureServiceImpl::resume()
{
    return m_executor.submit([this] { resumeJob(); });
}

QFuture<Recording> AudioCaptureServiceImpl::stop()
{
    return m_executor.submit([this] { return stopJob(); });
}

QFuture<CaptureState> AudioCaptureServiceImpl::currentState()
{
    // Answers after the jobs queued before it, whereas stateSnapshot() may still show the state
    // from before they ran.
    return m_executor.submit([this] { return stateNow(); });
}

// Called from executor jobs only. A job can therefore read the state, decide and set a new one
// without another change slipping in between.
void AudioCaptureServiceImpl::setState(const CaptureState& state)
{
    std::lock_guard lock(m_stateMutex);
    if (state == m_currentState) {
        return;
    }
    m_currentState = state;
    m_stateContinuation.yield(state);
}

CaptureState AudioCaptureServiceImpl::stateNow() const
{
    std::lock_guard lock(m_stateMutex);
    return m_currentState;
}

AudioAuthorizationStatus AudioCaptureServiceImpl::authorizationJob(bool request)
{
    // There is no permission prompt here: a request connects once, as the query does.
    Q_UNUSED(request);
    AudioAuthorizationStatus status;
    status.microphone = pulse::probeMicrophoneAuthorization();
    // A stored flag answers for the system output, so this field is either authorized or
    // notDetermined and never reports a refusal.
    status.systemAudio = UserDefaultsFlag::systemAudioEverCaptured().value()
                             ? AudioAuthorizationStatus::State::authorized
                             : AudioAuthorizationStatus::State::notDetermined;
    return status;
}

// Builds the capture in a local object and moves it into m_active at the very end. A failure on
// the way leaves m_active null, so the next start is not refused, but each step must undo what the
// earlier ones started.
CaptureSession AudioCaptureServiceImpl::startJob(const QUrl& directory,
                                                 const std::optional<QString>& title)
{
    // Tested before the state changes, so a refused second start leaves the running capture's
    // state alone.
    if (m_active) {
        throw AudioCaptureError::alreadyRecording();
    }
    setState(CaptureState::preparing());
    // Publishes the failed state and returns the same error for the throw, so that stream readers
    // and the caller learn the same cause.
    const auto fail = [this](const AudioCaptureError& error) {
        setState(CaptureState::failed(error));
        return error;
    };

    auto active = std::make_unique<ActiveSession>();
    CaptureSession& session = active->session;
    session.id = QUuid::createUuid();
    session.startedAt = QDateTime::currentDateTime();
    // Only a missing title gets the default; an empty one from the caller is kept.
    session.title = title ? *title : defaultTitle(session.startedAt);

    // A URL that is not a local file becomes an empty path and is refused together with folders
    // that cannot be made. mkpath also succeeds when the folder already exists.
    const QString directoryPath = directory.isLocalFile() ? directory.toLocalFile() : QString();
    if (directoryPath.isEmpty() || !QDir().mkpath(directoryPath)) {
        throw fail(AudioCaptureError::outputDirectoryUnavailable(directory));
    }
    session.micAudioURL = fileIn(directoryPath, QStringLiteral("mic.m4a"));
    session.systemAudioURL = fileIn(directoryPath, QStringLiteral("system.m4a"));

    // Both sources on one timeline: each file starts at the earlier stream's first frame, and
    // the system output reaches the microphone's echo canceller at its place on it.
    auto timeline = std::make_shared<CaptureTimeline>();
    active->timeline = timeline;
    AsyncStream<PcmBufferPtr> micStream;
    try {
        active->mic = std::make_shared<MicCapture>(kMicBufferSize, m_voiceProcessingEnabled.load());
        // The timeline and the callback go in before start(), since buffers and device changes can
        // arrive from then on.
        active->mic->setTimeline(timeline);
        // An interruption raised while this job runs waits behind it in the executor. It is
        // handled once the state is recording, or finds no m_active if the start failed.
        active->mic->setOnConfigurationChange([handle = m_handle] {
            handle->postInterruption(InterruptionReason::engineConfigurationChanged);
        });
        micStream = active->mic->start();
    } catch (...) {
        throw fail(mapCaptureError(std::current_exception()));
    }
    // Voice processing is an extra: failing to set it up costs a warning, not the capture.
    if (active->mic->voiceProcessingEnabled() && !active->mic->voiceProcessingActive()) {
        qCWarning(lcAudio,
                  "microphone voice processing could not be set up (%s); recording "
                  "without it",
                  qUtf8Printable(active->mic->voiceProcessingError()));
    }

    AsyncStream<PcmBufferPtr> tapStream;
    try {
        active->tap = std::make_shared<SystemAudioTap>();
        active->tap->setTimeline(timeline);
        // No output device left to record: the system side stops delivering, as a stall does.
        active->tap->setOnOutputLost([handle = m_handle] {
            handle->postInterruption(InterruptionReason::audioFlowStalled);
        });
        tapStream = active->tap->start();
    } catch (...) {
        // The microphone is already running and m_active does not know about it yet, so it has to
        // be stopped here.
        active->mic->stop();
        throw fail(mapCaptureError(std::current_exception()));
    }

    std::shared_ptr<WAVFileWriter> micWriter;
    std::shared_ptr<WAVFileWriter> systemWriter;
    try {
        micWriter = std::make_shared<WAVFileWriter>(
            session.micAudioURL, active->mic->captureFormat(), WAVFileWriter::Format::alac);
        systemWriter = std::make_shared<WAVFileWriter>(
            session.systemAudioURL, active->tap->captureFormat(), WAVFileWriter::Format::alac);
    } catch (...) {
        active->mic->stop();
        active->tap->stop();
        throw fail(mapCaptureError(std::current_exception()));
    }

    try {
        auto micLevels = std::make_shared<LevelAccumulator>();
        auto systemLevels = std::make_shared<LevelAccumulator>();

        std::optional<AsyncStream<PcmBufferPtr>::Continuation> micFeed;
        std::optional<AsyncStream<PcmBufferPtr>::Continuation> systemFeed;
        if (m_liveTranscriptionEnabled) {
            const std::pair<TranscriptSegment::Source, AudioFormat> sources[] = {
                {TranscriptSegment::Source::mic, active->mic->captureFormat()},
                {TranscriptSegment::Source::system, active->tap->captureFormat()},
            };
            for (const auto& [source, format] : sources) {
                auto [feedStream, feed] = AsyncStream<PcmBufferPtr>::make(
                    BufferingPolicy::bufferingNewest(kLiveFeedLimit));
                auto segments = m_liveTranscription->transcribeLive(
                    feedStream, format, session.id, source, m_liveTranscriptionLocale);
                // The promise lets tearDown wait for the forwarder with a time limit, which
                // joining a thread does not offer.
                auto ended = std::make_shared<std::promise<void>>();
                LiveTranscriptionTask task;
                task.ended = ended->get_future().share();
                task.thread = std::jthread([segments = std::move(segments), source,
                                            out = m_liveTranscriptContinuation,
                                            ended](std::stop_token stop) mutable {
                    supervision::runLiveTranscriptForwarder(stop, std::move(segments), source, out);
                    ended->set_value();
                });
                active->liveASRTasks.push_back(std::move(task));
                (source == TranscriptSegment::Source::mic ? micFeed : systemFeed) = feed;
            }
        }

        active->micSink = std::make_shared<WriterSink>(micWriter, micLevels, micFeed);
        active->systemSink = std::make_shared<WriterSink>(systemWriter, systemLevels, systemFeed);
        // Gives up the local references and leaves the writers' lifetime to the sinks.
        micWriter.reset();
        systemWriter.reset();

        // Each source has its own thread, so a slow write to one file does not hold up the other.
        // The thread shares ownership of its sink.
        active->micTask = std::jthread(
            [stream = micStream, sink = active->micSink] { consumeSource(stream, *sink, "mic"); });
        active->systemTask = std::jthread([stream = tapStream, sink = active->systemSink] {
            consumeSource(stream, *sink, "system");
        });
        active->levelEmitTask =
            std::jthread(supervision::runLevelTask,
                         supervision::LevelTask{micLevels, systemLevels, session.startedAt,
                                                m_levelContinuation});
        // The callbacks supply the tap's call and byte counts, tell whether the capture is
        // recording, and report a stall. They hold the tap and the handle; waiting for the
        // executor here would deadlock with stopJob, which occupies it while joining this thread.
        active->watchdogTask =
            std::jthread(supervision::runWatchdog,
                         supervision::Watchdog{
                             [tap = active->tap] {
                                 const auto flow = tap->flowSnapshot();
                                 return supervision::FlowCounts{flow.callCount, flow.bytesReceived};
                             },
                             [handle = m_handle] { return handle->isRecording(); },
                             [handle = m_handle] {
                                 handle->postInterruption(InterruptionReason::audioFlowStalled);
                             }});
    } catch (...) {
        // tearDown accepts a half-built capture, because it checks each source, sink and thread
        // before using it.
        const AudioCaptureError error = mapCaptureError(std::current_exception());
        tearDown(*active);
        throw fail(error);
    }

    qCInfo(lcAudio, "AudioCaptureServiceImpl.start: micFormat=%s sysFormat=%s",
           qUtf8Printable(active->mic->captureFormat().description()),
           qUtf8Printable(active->tap->captureFormat().description()));
    qCInfo(lcAudio, "microphone voice processing: %s",
           active->mic->voiceProcessingActive() ? "on (echo cancellation, noise suppression)"
                                                : "off");
    // Taken last, so the failure paths above have nothing to give back. A null result is not an
    // error: the capture goes on without delaying sleep.
    active->sleepInhibitor = m_sleepWakeMonitor->inhibitSleep(
        QStringLiteral("Pausing the recording before the machine sleeps"));
    if (active->sleepInhibitor) {
        qCInfo(lcAudio) << "sleep delay lock taken";
    }
    const CaptureSession result = session;
    m_active = std::move(active);
    setState(CaptureState::recording(result.startedAt));
    return result;
}

// Both files pause (or resume) at one instant: the same position on the capture's timeline,
// cut inside a buffer where needed.
void AudioCaptureServiceImpl::setSinksPaused(bool paused)
{
    // Read once, before either sink is touched; two readings would cut the files at different
    // places.
    const int64_t now = CaptureTimeline::steadyNow();
    const auto apply = [&](WriterSink& sink, CaptureTimeline::Source source, double rate) {
        // Positions count frames at the source's own rate, so one instant gives two numbers: 2 s
        // is 96000 at 48000 Hz and 88200 at 44100 Hz, and both are logged as 2.000 s. Without a
        // position, the sink is switched with no chosen cut point.
        const auto at =
            m_active->timeline ? m_active->timeline->positionAt(source, now, rate) : std::nullopt;
        if (at) {
            qCInfo(lcAudio, "%s file %s at %.3f s of the timeline",
                   source == CaptureTimeline::Source::mic ? "microphone" : "system",
                   paused ? "pauses" : "resumes", double(*at) / rate);
            sink.setPausedAt(paused, *at);
        } else {
            sink.setPaused(paused);
        }
    };
    apply(*m_active->micSink, CaptureTimeline::Source::mic,
          m_active->mic->captureFormat().sampleRate());
    apply(*m_active->systemSink, CaptureTimeline::Source::system,
          m_active->tap->captureFormat().sampleRate());
}

void AudioCaptureServiceImpl::pauseJob()
{
    if (!m_active) {
        throw AudioCaptureError::notRecording();
    }
    const CaptureState state = stateNow();
    switch (state.kind()) {
    case Kind::recording:
        setSinksPaused(true);
        // Published after the sinks have been told to pause. The start time travels from state to
        // state, because stopJob takes the recording's start from there.
        setState(CaptureState::paused(state.startedAt(), QDateTime::currentDateTime()));
        return;
    // Pausing twice succeeds and keeps the time of the first pause.
    case Kind::paused:
        return;
    default:
        throw AudioCaptureError::notRecording();
    }
}

void AudioCaptureServiceImpl::resumeJob()
{
    if (!m_active) {
        throw AudioCaptureError::notRecording();
    }
    const CaptureState state = stateNow();
    switch (state.kind()) {
    case Kind::paused:
        setSinksPaused(false);
        setState(CaptureState::recording(state.startedAt()));
        return;
    case Kind::recording:
        return;
    // An interrupted capture ends up here: it can be stopped, but not resumed.
    default:
        throw AudioCaptureError::notRecording();
    }
}

void AudioCaptureServiceImpl::handleInterruption(InterruptionReason reason)
{
    // The job may have been queued just before a stop, or during a start that failed; then there
    // is nothing left to interrupt.
    if (!m_active) {
        return;
    }
    const CaptureState state = stateNow();
    // The first interruption wins. If a stall is reported after systemWillSleep, the state keeps
    // systemWillSleep as its reason.
    if (state.kind() != Kind::recording && state.kind() != Kind::paused) {
        return;
    }
    qCInfo(lcAudio, "AudioCaptureServiceImpl.handleInterruption: reason=%s",
           qUtf8Printable(caseName(reason)));
    // Only the sinks are paused. The sources and their consumer threads run on until stopJob ends
    // them.
    setSinksPaused(true);
    setState(CaptureState::interrupted(reason, state.startedAt(), QDateTime::currentDateTime()));
    // The capture writes nothing more: sleep need not wait for it any longer.
    releaseSleepInhibitor(*m_active);
}

// Can run twice for one capture, on the interruption and again in tearDown; the second call finds
// a null pointer and does nothing.
void AudioCaptureServiceImpl::releaseSleepInhibitor(ActiveSession& session)
{
    if (session.sleepInhibitor) {
        session.sleepInhibitor.reset();
        qCInfo(lcAudio) << "sleep delay lock released";
    }
}

Recording AudioCaptureServiceImpl::stopJob()
{
    if (!m_active) {
        throw AudioCaptureError::notRecording();
    }
    const CaptureState state = stateNow();
    // An interrupted capture is accepted too, since stopping is how its files get completed.
    if (state.kind() != Kind::recording && state.kind() != Kind::paused &&
        state.kind() != Kind::interrupted) {
        throw AudioCaptureError::notRecording();
    }
    const QDateTime startedAt = state.startedAt();
    // Announced before the teardown, which can take seconds. It also makes the watchdog's
    // recording check false, and an interruption queued meanwhile runs after this job and finds no
    // m_active.
    setState(CaptureState::finalizing());
    tearDown(*m_active);

    Recording recording;
    recording.id = m_active->session.id;
    recording.title = m_active->session.title;
    recording.startedAt = startedAt;
    recording.micAudioURL = m_active->session.micAudioURL;
    recording.systemAudioURL = m_active->session.systemAudioURL;
    recording.endedAt = QDateTime::currentDateTime();
    recording.createdAt = QDateTime::currentDateTime();
    // Cleared before idle is published, so that idle means a new start will be accepted.
    m_active.reset();
    setState(CaptureState::idle());
    return recording;
}

// Ends every part of a capture that exists, in stop's order: supervision cancelled, sources
// stopped, consumers drained and joined, sinks closed (files completed, live feeds ended), then
// the live-transcription tasks awaited for at most kLiveTranscriptionDrainLimit.
void AudioCaptureServiceImpl::tearDown(ActiveSession& a)
{
    // These only ask; the joins come further down. The watchdog is told before the tap stops,
    // because a stopped tap delivers nothing more, just like a stalled one.
    a.levelEmitTask.request_stop();
    a.watchdogTask.request_stop();
    // Both files end at this instant: the two sources are drained side by side, so that
    // neither hands out more while the other drains.
    const int64_t stopTime = CaptureTimeline::steadyNow();
    std::jthread tapStop;
    if (a.tap) {
        tapStop = std::jthread([tap = a.tap, stopTime] { tap->stop(stopTime); });
    }
    if (a.mic) {
        a.mic->stop(stopTime);
        // Read after stop() so that losses during the final drain are counted as well.
        const MicCapture::LossCounters lost = a.mic->lossCounters();
        qCInfo(lcAudio,
               "MicCapture.stop: gapBytes=%lld serverOverflows=%lld refusedPushes=%lld "
               "streamDrops=%lld",
               static_cast<long long>(lost.gapBytes), static_cast<long long>(lost.serverOverflows),
               static_cast<long long>(lost.refusedPushes),
               static_cast<long long>(lost.streamDrops));
    }
    // The tap has to be finished before the joins below, as the system consumer waits for the end
    // of its stream.
    if (tapStop.joinable()) {
        tapStop.join();
    }
    // A thread that was never started is not joinable, which happens when a start fails halfway.
    for (std::jthread* task : {&a.micTask, &a.systemTask, &a.levelEmitTask, &a.watchdogTask}) {
        if (task->joinable()) {
            task->join();
        }
    }
    // Closed only now that no consumer can write any more. The wait for live transcription below
    // depends on it, since a forwarder would otherwise still expect input.
    if (a.micSink) {
        a.micSink->close();
    }
    if (a.systemSink) {
        a.systemSink->close();
    }
    // The files are complete, so sleep need not wait for the transcription as well.
    releaseSleepInhibitor(a);
    if (a.liveASRTasks.empty()) {
        return;
    }
    // One deadline for all tasks: if the first takes 4 s, the second has 1 s left, so the waits
    // together stay within 5 s.
    const auto deadline = std::chrono::steady_clock::now() + kLiveTranscriptionDrainLimit;
    bool allEnded = true;
    for (LiveTranscriptionTask& task : a.liveASRTasks) {
        // The wait stands before the && so that it runs for each task, even after one has timed
        // out. Once the deadline has passed, the remaining waits merely check.
        allEnded = task.ended.wait_until(deadline) == std::future_status::ready && allEnded;
    }
    if (!allEnded) {
        qCInfo(lcAudio) << "live transcription did not finish within"
                        << kLiveTranscriptionDrainLimit.count() << "s after stop; cancelling it";
    }
    // For a finished task the stop request changes nothing. For the others join() has no time
    // limit, so the forwarder has to heed its stop token.
    for (LiveTranscriptionTask& task : a.liveASRTasks) {
        task.thread.request_stop();
        task.thread.join();
    }
    a.liveASRTasks.clear();
}

} // namespace ql
