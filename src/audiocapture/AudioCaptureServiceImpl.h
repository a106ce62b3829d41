#pragma once

#include "contracts/AudioCaptureService.h"
#include "contracts/Locale.h"
#include "contracts/SerialExecutor.h"
#include "contracts/TranscriptionService.h"
#include "platform/system/SleepWakeMonitor.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace ql {

struct ActiveSession;

// The real capture service: records the microphone to "mic.m4a" and the system output to
// "system.m4a" in the directory given to start(), one capture at a time, and supervises the
// running capture (levels every 100 ms, a 2 s stall watchdog, interruptions on sleep, device
// changes and stalls, optional live transcription).
//
// An actor: every asynchronous operation runs as one job on the service's own SerialExecutor;
// stop() blocks that worker while it joins the capture's tasks, so the tasks never wait for the
// executor (the watchdog reads the state under a mutex; interruptions are posted). The stream
// accessors are immediate and thread-safe. Construct and destroy on the GUI thread.
//
// Destruction removes the sleep/wake observers. A capture still running then is torn down
// (sources stopped, tasks joined, files completed) rather than left with dangling tasks.
class AudioCaptureServiceImpl final : public AudioCaptureService
{
public:
    // The sleep/wake monitor must outlive the service; by default the process-wide one.
    explicit AudioCaptureServiceImpl(std::shared_ptr<TranscriptionService> liveTranscription = {},
                                     bool liveTranscriptionEnabled = false,
                                     std::optional<Locale> liveTranscriptionLocale = {},
                                     SleepWakeMonitor* sleepWakeMonitor = nullptr);
    ~AudioCaptureServiceImpl() override;
    AudioCaptureServiceImpl(const AudioCaptureServiceImpl&) = delete;
    AudioCaptureServiceImpl& operator=(const AudioCaptureServiceImpl&) = delete;

    QFuture<AudioAuthorizationStatus> authorizationStatus() override;
    QFuture<AudioAuthorizationStatus> requestAuthorization() override;
    QFuture<CaptureSession> start(const QUrl& directory,
                                  const std::optional<QString>& title) override;
    QFuture<void> pause() override;
    QFuture<void> resume() override;
    QFuture<Recording> stop() override;
    QFuture<CaptureState> currentState() override;

    AsyncStream<CaptureState> stateUpdates() const override { return m_stateStream; }
    AsyncStream<AudioLevelSnapshot> liveAudioLevels() const override { return m_levelStream; }
    AsyncStream<TranscriptSegment> liveTranscripts() const override
    {
        return m_liveTranscriptStream;
    }

    bool isLiveTranscriptionEnabled() const { return m_liveTranscriptionEnabled; }

    // The state as it is at this instant, without waiting for the executor (any thread).
    CaptureState stateSnapshot() const { return stateNow(); }

    // Whether captures started from now on switch on the microphone's voice processing (echo
    // cancellation against the system output, noise suppression). On by default, as
    // documented; off only for measurements and tests that compare the two. Any thread.
    void setVoiceProcessingEnabled(bool enabled) { m_voiceProcessingEnabled.store(enabled); }
    bool isVoiceProcessingEnabled() const { return m_voiceProcessingEnabled.load(); }

    // "Meeting " followed by `startedAt` in local time as "yyyy-MM-dd HH:mm".
    static QString defaultTitle(const QDateTime& startedAt);

    // Upper bound of stop()'s wait for the live-transcription tasks; past it they are cancelled.
    static constexpr std::chrono::seconds kLiveTranscriptionDrainLimit{5};

    // A weak way back to the service for the sleep/wake observers, the microphone's
    // configuration callback and the watchdog (any thread; never waits for the executor).
    struct Handle;

private:
    // Executor jobs.
    CaptureSession startJob(const QUrl& directory, const std::optional<QString>& title);
    void pauseJob();
    void resumeJob();
    Recording stopJob();
    void handleInterruption(InterruptionReason reason);
    AudioAuthorizationStatus authorizationJob(bool request);

    void setState(const CaptureState& state);
    CaptureState stateNow() const;
    void setSinksPaused(bool paused);
    void tearDown(ActiveSession& session);
    static void releaseSleepInhibitor(ActiveSession& session);

    AsyncStream<CaptureState>::Continuation m_stateContinuation;
    AsyncStream<CaptureState> m_stateStream;
    AsyncStream<AudioLevelSnapshot>::Continuation m_levelContinuation;
    AsyncStream<AudioLevelSnapshot> m_levelStream;
    AsyncStream<TranscriptSegment>::Continuation m_liveTranscriptContinuation;
    AsyncStream<TranscriptSegment> m_liveTranscriptStream;
    std::shared_ptr<TranscriptionService> m_liveTranscription;
    bool m_liveTranscriptionEnabled = false;
    std::optional<Locale> m_liveTranscriptionLocale;
    std::atomic<bool> m_voiceProcessingEnabled{true};

    mutable std::mutex m_stateMutex; // guards m_currentState for readers off the executor
    CaptureState m_currentState = CaptureState::idle();
    std::unique_ptr<ActiveSession> m_active; // executor only

    SleepWakeMonitor* m_sleepWakeMonitor = nullptr;
    std::mutex m_observersLock; // guards the two tokens
    std::optional<SleepWakeMonitor::Token> m_willSleepObserver;
    std::optional<SleepWakeMonitor::Token> m_didWakeObserver;

    std::shared_ptr<Handle> m_handle;
    SerialExecutor m_executor{QStringLiteral("AudioCaptureService")};
};

} // namespace ql
