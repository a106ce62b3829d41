/*
 * Wraps the fake capture service and decides per call whether the fake answers or the script does:
 * a set error or scriptedState answers in its place, and the fake is then not reached. Permission
 * answers, audio levels and live transcripts come from this class alone. The script is read at the
 * moment of each call, so a test sets it before the code under test calls. Scripted answers and
 * failures pass through a SerialExecutor, so callers get them as futures.
 */
#pragma once

// The fake capture service with test-fed streams and scripted answers; GUI thread only.

#include "ScriptedDoubles.h"

#include "testsupport/FakeAudioCaptureService.h"

namespace ql::test {

// The fake capture service with scripted permission answers: authorizationStatus() answers
// from the queue (the last answer repeats), and a request moves to `afterRequest` if set.
class ScriptedCapture final : public AudioCaptureService
{
public:
    ScriptedCapture()
        : m_inner(FakeAudioCaptureService::make()), m_executor(QStringLiteral("ScriptedCapture"))
    {
        std::tie(m_levels, levelFeed) =
            AsyncStream<AudioLevelSnapshot>::make(BufferingPolicy::bufferingNewest(2));
        std::tie(m_live, liveFeed) = AsyncStream<TranscriptSegment>::make();
        std::tie(m_states, stateFeed) =
            AsyncStream<CaptureState>::make(BufferingPolicy::bufferingNewest(1));
    }

    // When set, currentState() answers this and stateUpdates() is the test-fed stream.
    std::optional<CaptureState> scriptedState;
    // Yielding here does not touch scriptedState. A test that moves the state for both
    // currentState() and the stream sets the field and yields.
    AsyncStream<CaptureState>::Continuation stateFeed;

    // Producer sides of the level and live transcript streams (the fake's own are not used).
    AsyncStream<AudioLevelSnapshot>::Continuation levelFeed;
    AsyncStream<TranscriptSegment>::Continuation liveFeed;

    // One value, not a list: every status call gives it until the test or a request with
    // afterRequest set replaces it.
    AudioAuthorizationStatus status{AudioAuthorizationStatus::State::authorized,
                                    AudioAuthorizationStatus::State::authorized};
    std::optional<AudioAuthorizationStatus> afterRequest;
    int statusCalls = 0;
    int requestCalls = 0;
    int startCalls = 0;
    std::exception_ptr startError;
    std::exception_ptr stopError;
    std::exception_ptr pauseError;

    const std::shared_ptr<FakeAudioCaptureService>& inner() const { return m_inner; }

    // While set, status answers wait until releaseStatus().
    bool holdStatus = false;
    void releaseStatus()
    {
        // The list is emptied before the closures run, so a status call made while they complete
        // waits for the next release instead of changing the list being walked.
        const auto held = std::exchange(m_heldStatus, {});
        for (const auto& complete : held) {
            complete();
        }
    }

    QFuture<AudioAuthorizationStatus> authorizationStatus() override
    {
        ++statusCalls;
        return answerStatus();
    }
    QFuture<AudioAuthorizationStatus> requestAuthorization() override
    {
        ++requestCalls;
        // The new status is stored before answering, so this request and later
        // authorizationStatus() calls agree.
        if (afterRequest) {
            status = *afterRequest;
        }
        return answerStatus();
    }
    QFuture<CaptureSession> start(const QUrl& directory,
                                  const std::optional<QString>& title) override
    {
        ++startCalls;
        // A refused start is still counted, but the fake never hears of it.
        if (startError) {
            return failedFuture<CaptureSession>(m_executor, startError);
        }
        return m_inner->start(directory, title);
    }
    QFuture<void> pause() override
    {
        return pauseError ? failedFuture<void>(m_executor, pauseError) : m_inner->pause();
    }
    QFuture<void> resume() override { return m_inner->resume(); }
    QFuture<Recording> stop() override
    {
        return stopError ? failedFuture<Recording>(m_executor, stopError) : m_inner->stop();
    }
    QFuture<CaptureState> currentState() override
    {
        if (scriptedState) {
            return m_executor.submit([s = *scriptedState] { return s; });
        }
        return m_inner->currentState();
    }
    AsyncStream<CaptureState> stateUpdates() const override
    {
        // The choice is made when the stream is asked for. Setting scriptedState afterwards does
        // not redirect a stream already handed out.
        return scriptedState ? m_states : m_inner->stateUpdates();
    }
    AsyncStream<AudioLevelSnapshot> liveAudioLevels() const override { return m_levels; }
    AsyncStream<TranscriptSegment> liveTranscripts() const override { return m_live; }

private:
    QFuture<AudioAuthorizationStatus> answerStatus()
    {
        if (holdStatus) {
            // QPromise can only be moved while std::function needs a copyable closure, hence the
            // shared pointer.
            auto promise = std::make_shared<QPromise<AudioAuthorizationStatus>>();
            promise->start();
            // The status is copied now, so a change made during the wait does not alter this
            // answer.
            m_heldStatus.append([promise, s = status] {
                promise->addResult(s);
                promise->finish();
            });
            return promise->future();
        }
        return m_executor.submit([s = status] { return s; });
    }

    QList<std::function<void()>> m_heldStatus;
    std::shared_ptr<FakeAudioCaptureService> m_inner;
    AsyncStream<AudioLevelSnapshot> m_levels;
    AsyncStream<TranscriptSegment> m_live;
    AsyncStream<CaptureState> m_states;
    SerialExecutor m_executor;
};

} // namespace ql::test
