#pragma once

#include "contracts/AudioCaptureService.h"
#include "contracts/SerialExecutor.h"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ql {

// A capture service that records nothing: it walks idle → recording → (paused ↔ recording) →
// finalizing → idle on request and, while "recording", publishes a synthetic level snapshot
// every 100 ms. Permissions are always authorized; no file or directory is touched.
//
// An actor: every asynchronous operation runs on its own SerialExecutor. Create it with
// make() (the level generator holds it weakly). The stream accessors are immediate and return
// the same streams on every call; the streams are never finished.
class FakeAudioCaptureService final : public AudioCaptureService,
                                      public std::enable_shared_from_this<FakeAudioCaptureService>
{
public:
    static std::shared_ptr<FakeAudioCaptureService> make();
    ~FakeAudioCaptureService() override;

    QFuture<AudioAuthorizationStatus> authorizationStatus() override;
    QFuture<AudioAuthorizationStatus> requestAuthorization() override;
    QFuture<CaptureSession> start(const QUrl& directory,
                                  const std::optional<QString>& title) override;
    QFuture<void> pause() override;
    QFuture<void> resume() override;
    QFuture<Recording> stop() override;
    QFuture<CaptureState> currentState() override;

    AsyncStream<CaptureState> stateUpdates() const override { return m_stream; }
    AsyncStream<AudioLevelSnapshot> liveAudioLevels() const override { return m_levelStream; }
    AsyncStream<TranscriptSegment> liveTranscripts() const override
    {
        return m_liveTranscriptStream;
    }

    // The synthetic snapshot of phase t (seconds of generated signal), stamped with elapsedSec.
    static AudioLevelSnapshot levelSnapshot(double t, double elapsedSec);

private:
    FakeAudioCaptureService();

    // Runs on the executor.
    void changeState(const CaptureState& state);
    void startLevelGenerator();
    void stopLevelGenerator();
    bool hasSession() const;
    static void runLevelGenerator(std::stop_token stop,
                                  std::weak_ptr<FakeAudioCaptureService> service,
                                  AsyncStream<AudioLevelSnapshot>::Continuation levels);

    AsyncStream<CaptureState>::Continuation m_continuation;
    AsyncStream<CaptureState> m_stream;
    AsyncStream<AudioLevelSnapshot>::Continuation m_levelContinuation;
    AsyncStream<AudioLevelSnapshot> m_levelStream;
    AsyncStream<TranscriptSegment> m_liveTranscriptStream;

    // Written on the executor; read by the level generator, hence the mutex.
    mutable std::mutex m_mutex;
    std::optional<QDateTime> m_startedAt;
    std::optional<CaptureSession> m_session;

    CaptureState m_currentState = CaptureState::idle(); // executor only
    std::jthread m_levelTask;                           // executor only (and the destructor)

    SerialExecutor m_executor; // last: destroyed first, so no job outlives the fields
};

} // namespace ql
