/*
 * Plays the part of an audio capture by moving through its states and producing computed levels
 * instead of sound. Each control operation is a job on one serial executor, so the checks and
 * state changes of two calls cannot interleave. Starting stores a session and launches a level
 * thread; stopping joins that thread, builds the recording from the session and clears it. The
 * session is the one thing both threads look at, under the mutex, and its absence also ends the
 * level thread.
 */
#include "FakeAudioCaptureService.h"

#include "contracts/AppPaths.h"

#include <QLocale>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <numbers>

namespace ql {
namespace {

// The generator advances its signal by 0.1 s per period, so a change here needs the same change
// there.
constexpr auto kLevelPeriod = std::chrono::milliseconds(100);

QString canonicalText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Only composes the URL; the file is not created and the directory is not checked.
QUrl fileIn(const QUrl& directory, const QString& name)
{
    return QUrl::fromLocalFile(AppPaths::pathOf(directory) + QLatin1Char('/') + name);
}

// Sleeps for the period; a stop request cuts the sleep short (the caller's checks decide).
void sleepPeriod(const std::stop_token& stop)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wake-up does not end the sleep early; only the
    // period or a stop request does. The mutex is local because there is no shared data to guard.
    wake.wait_for(lock, stop, kLevelPeriod, [] { return false; });
}

} // namespace

std::shared_ptr<FakeAudioCaptureService> FakeAudioCaptureService::make()
{
    // The constructor is private, which rules out std::make_shared. The object must be owned by a
    // shared_ptr, or weak_from_this() would give the level generator an empty reference.
    return std::shared_ptr<FakeAudioCaptureService>(new FakeAudioCaptureService());
}

FakeAudioCaptureService::FakeAudioCaptureService()
    : m_executor(QStringLiteral("FakeAudioCaptureService"))
{
    std::tie(m_stream, m_continuation) =
        AsyncStream<CaptureState>::make(BufferingPolicy::bufferingNewest(1));
    std::tie(m_levelStream, m_levelContinuation) =
        AsyncStream<AudioLevelSnapshot>::make(BufferingPolicy::bufferingNewest(2));
    // The producer side is dropped at once: this stream never yields.
    m_liveTranscriptStream =
        AsyncStream<TranscriptSegment>::make(BufferingPolicy::unbounded()).first;
    // The initial idle state has to be published here, because changeState() drops a state equal
    // to the current one.
    m_continuation.yield(m_currentState);
}

FakeAudioCaptureService::~FakeAudioCaptureService()
{
    // The level generator may have held the last reference; it must not join itself.
    if (m_levelTask.joinable() && m_levelTask.get_id() == std::this_thread::get_id()) {
        // After detaching, the loop uses only its own copies and ends at its next failed lock().
        // On any other thread the jthread's destructor requests the stop and joins.
        m_levelTask.detach();
    }
}

QFuture<AudioAuthorizationStatus> FakeAudioCaptureService::authorizationStatus()
{
    return m_executor.submit([] {
        return AudioAuthorizationStatus{AudioAuthorizationStatus::State::authorized,
                                        AudioAuthorizationStatus::State::authorized};
    });
}

QFuture<AudioAuthorizationStatus> FakeAudioCaptureService::requestAuthorization()
{
    return authorizationStatus();
}

QFuture<CaptureSession> FakeAudioCaptureService::start(const QUrl& directory,
                                                       const std::optional<QString>& title)
{
    return m_executor.submit([this, directory, title] {
        // A paused session also counts as running, so starting during a pause fails too.
        if (hasSession()) {
            throw AudioCaptureError::alreadyRecording();
        }
        const QDateTime now = QDateTime::currentDateTime();
        const QUuid id = QUuid::createUuid();
        // Only a missing title is replaced by the dated name; an empty one is kept as given.
        const QString name = title
                                 ? *title
                                 : QStringLiteral("Meeting ") +
                                       QLocale().toString(now, QStringLiteral("yyyy-MM-dd HH:mm"));
        const CaptureSession session{
            id, now, fileIn(directory, canonicalText(id) + QStringLiteral("_mic.wav")),
            fileIn(directory, canonicalText(id) + QStringLiteral("_sys.wav")), name};
        {
            // The session is stored before the generator starts, since the generator ends once it
            // finds none. The lock is released first because hasSession() takes the same
            // non-recursive mutex.
            std::lock_guard lock(m_mutex);
            m_startedAt = now;
            m_session = session;
        }
        changeState(CaptureState::recording(now));
        startLevelGenerator();
        return session;
    });
}

QFuture<void> FakeAudioCaptureService::pause()
{
    return m_executor.submit([this] {
        std::optional<QDateTime> startedAt;
        {
            std::lock_guard lock(m_mutex);
            startedAt = m_startedAt;
        }
        if (!startedAt) {
            throw AudioCaptureError::notRecording();
        }
        // Only the published state changes. The session remains, and with it the level generator
        // keeps running through the pause.
        changeState(CaptureState::paused(*startedAt, QDateTime::currentDateTime()));
    });
}

QFuture<void> FakeAudioCaptureService::resume()
{
    return m_executor.submit([this] {
        std::optional<QDateTime> startedAt;
        {
            std::lock_guard lock(m_mutex);
            startedAt = m_startedAt;
        }
        if (!startedAt) {
            throw AudioCaptureError::notRecording();
        }
        // The original start time is used again, so a pause does not shift it.
        changeState(CaptureState::recording(*startedAt));
    });
}

QFuture<Recording> FakeAudioCaptureService::stop()
{
    return m_executor.submit([this] {
        std::optional<QDateTime> startedAt;
        std::optional<CaptureSession> session;
        {
            std::lock_guard lock(m_mutex);
            startedAt = m_startedAt;
            session = m_session;
        }
        if (!startedAt || !session) {
            throw AudioCaptureError::notRecording();
        }
        // This joins the generator, so it must happen without holding m_mutex: the generator may
        // be waiting for it in hasSession(). It also means that no level is published after the
        // finalizing state.
        stopLevelGenerator();
        changeState(CaptureState::finalizing());
        const QDateTime endedAt = QDateTime::currentDateTime();
        Recording recording{session->id,
                            session->title,
                            *startedAt,
                            endedAt,
                            session->micAudioURL,
                            session->systemAudioURL,
                            QDateTime::currentDateTime()};
        {
            // Both fields are cleared together; from here pause, resume and stop fail with
            // notRecording, and start is accepted again.
            std::lock_guard lock(m_mutex);
            m_startedAt.reset();
            m_session.reset();
        }
        changeState(CaptureState::idle());
        return recording;
    });
}

QFuture<CaptureState> FakeAudioCaptureService::currentState()
{
    // Reading on the executor needs no lock and reflects the operations submitted before this
    // call.
    return m_executor.submit([this] { return m_currentState; });
}

void FakeAudioCaptureService::changeState(const CaptureState& state)
{
    if (state == m_currentState) {
        return;
    }
    m_currentState = state;
    m_continuation.yield(state);
}

bool FakeAudioCaptureService::hasSession() const
{
    std::lock_guard lock(m_mutex);
    return m_session.has_value();
}

void FakeAudioCaptureService::startLevelGenerator()
{
    // Assigning to a jthread that still runs would join it as well; stopping first makes the order
    // explicit for a repeated start.
    stopLevelGenerator();
    m_levelTask = std::jthread(&FakeAudioCaptureService::runLevelGenerator, weak_from_this(),
                               m_levelContinuation);
}

void FakeAudioCaptureService::stopLevelGenerator()
{
    // Cancelling is enough: the generator never waits for this executor, so it ends within one
    // period; joining here keeps at most one generator alive.
    if (m_levelTask.joinable()) {
        m_levelTask.request_stop();
        m_levelTask.join();
    }
}

// Depends only on its arguments, so a test can compute the expected values. At t = 0, micRMS is
// 0.05 and its scaled value 0.125, while systemRMS is about 0.116 and its scaled value about
// 0.256. micRMS stays within 0.05 to 0.30 and systemRMS within 0.03 to 0.21.
AudioLevelSnapshot FakeAudioCaptureService::levelSnapshot(double t, double elapsedSec)
{
    const double x = t * std::numbers::pi;
    const double micRMS = std::abs(std::sin(0.7 * x)) * 0.25 + 0.05;
    const double systemRMS = std::abs(std::sin(1.3 * x + 0.5)) * 0.18 + 0.03;
    return {elapsedSec, float(micRMS), float(std::min(2.5 * micRMS, 1.0)), float(systemRMS),
            float(std::min(2.2 * systemRMS, 1.0))};
}

void FakeAudioCaptureService::runLevelGenerator(
    std::stop_token stop, std::weak_ptr<FakeAudioCaptureService> service,
    AsyncStream<AudioLevelSnapshot>::Continuation levels)
{
    const auto t0 = std::chrono::steady_clock::now();
    const auto elapsed = [t0] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double t = 0;
    if (stop.stop_requested()) {
        return;
    }
    // The first snapshot, at t = 0, goes out at once, before the service is looked up.
    levels.yield(levelSnapshot(t, elapsed()));
    sleepPeriod(stop);
    for (;;) {
        {
            // The strong reference lives only in this block. Held during the sleep, it would keep
            // an abandoned service alive; released here, it may be the last one and run the
            // destructor on this thread.
            const auto alive = service.lock();
            if (!alive || !alive->hasSession()) {
                return;
            }
        }
        if (stop.stop_requested()) {
            return;
        }
        // The phase advances by a fixed step, so the sequence of levels is the same in each run,
        // whereas elapsed() follows the real clock and drifts from it.
        t += 0.1;
        levels.yield(levelSnapshot(t, elapsed()));
        sleepPeriod(stop);
    }
}

} // namespace ql
