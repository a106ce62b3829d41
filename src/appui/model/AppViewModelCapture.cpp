// Capture control and the consumers of the capture service's streams.
#include "AppViewModel.h"

#include "ViewModelTexts.h"

#include "contracts/AppPaths.h"

#include <QCoro/QCoroFuture>

#include <QLoggingCategory>
#include <QScopeGuard>

Q_DECLARE_LOGGING_CATEGORY(lcViewModel)

namespace ql {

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
// Capture control

QCoro::Task<> AppViewModel::startRecording()
{
    QPointer<AppViewModel> self(this);
    const auto capture = m_capture;
    setBusy(true);

    std::exception_ptr error;
    bool denied = false;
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
        denied = status.microphone == AudioAuthorizationStatus::State::denied;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::startFailedPrefix(), error);
    } else if (denied) {
        setLastError(texts::microphoneDenied());
        co_await refreshDiagnostics();
    } else {
        // The recording's folder may not be creatable (disk full, read-only data folder).
        std::optional<QUrl> directory;
        try {
            directory = AppPaths::recordingDirectory(QUuid::createUuid());
        } catch (...) {
            reportError(texts::startFailedPrefix(), std::current_exception());
        }
        if (directory) {
            // Named values, not temporaries of the co_await expression: GCC 12 may destroy
            // such temporaries twice.
            auto session = std::make_shared<std::optional<CaptureSession>>();
            std::function<QFuture<void>()> start = [capture, directory = *directory, session] {
                return capture->start(directory, std::nullopt)
                    .then([session](const CaptureSession& started) { *session = started; });
            };
            const QString failurePrefix = texts::startFailedPrefix();
            co_await runCaptureCommand(std::move(start), failurePrefix);
            if (self && *session) {
                m_sourceActivity = {}; // the levels of an earlier capture say nothing of this one
            }
            if (self && *session && m_transcribesWhileRecording) {
                beginFollowing(**session);
            }
        }
    }
    if (self) {
        setBusy(false);
    }
}

namespace {

// Finishes a stop's promise on every way out of the stop, the view model's end included.
struct StopStoreOutcome
{
    std::shared_ptr<QPromise<std::optional<Recording>>> promise;
    std::optional<Recording> stored;
    ~StopStoreOutcome()
    {
        promise->addResult(stored);
        promise->finish();
    }
};

} // namespace

QFuture<std::optional<Recording>> AppViewModel::stopBeingStored() const
{
    if (m_stopStore) {
        return m_stopStore->future();
    }
    return QtFuture::makeReadyFuture(std::optional<Recording>());
}

QCoro::Task<> AppViewModel::stopRecording()
{
    QPointer<AppViewModel> self(this);
    const auto capture = m_capture;
    const auto repository = m_repository;
    setBusy(true);
    m_stopStore = std::make_shared<QPromise<std::optional<Recording>>>();
    m_stopStore->start();
    StopStoreOutcome outcome{m_stopStore, std::nullopt};

    std::optional<Recording> finished;
    std::exception_ptr error;
    // Whatever the stop's outcome, the files are written no further.
    const auto filesComplete = qScopeGuard([self] {
        if (self) {
            self->finishFollowing();
        }
    });
    try {
        finished = co_await capture->stop();
        if (!self) {
            co_return;
        }
        finishFollowing();
        const CaptureState state = co_await capture->currentState();
        if (!self) {
            co_return;
        }
        setCaptureState(state);
        co_await repository->create(*finished);
        outcome.stored = finished;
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
    Q_EMIT recordingStored(*finished);
    // Selected while it was captured: it now has its end.
    if (isSelected(finished->id)) {
        setSelectedRecording(*finished);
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
    return runCaptureCommand([capture = m_capture] { return capture->pause(); },
                             texts::pauseFailedPrefix());
}

QCoro::Task<> AppViewModel::resumeRecording()
{
    return runCaptureCommand([capture = m_capture] { return capture->resume(); },
                             texts::resumeFailedPrefix());
}

// Start, pause and resume: run the command, then mirror the service's state; a failure is shown
// with the command's prefix, a success clears the last error.
QCoro::Task<> AppViewModel::runCaptureCommand(std::function<QFuture<void>()> command,
                                              QString failurePrefix)
{
    QPointer<AppViewModel> self(this);
    const auto capture = m_capture;
    std::exception_ptr error;
    try {
        co_await command();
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
        reportError(failurePrefix, error);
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
    endConsumer(m_stateSubscriptionTask);
    const TaskHandle handle;
    m_stateSubscriptionTask = handle;
    consumeStream(self, capture->stateUpdates(), handle, &AppViewModel::setCaptureState);
}

void AppViewModel::startObservingAudioLevels()
{
    endConsumer(m_audioLevelsTask);
    const TaskHandle handle;
    m_audioLevelsTask = handle;
    consumeStream(QPointer<AppViewModel>(this), m_capture->liveAudioLevels(), handle,
                  &AppViewModel::appendAudioLevel);
}

void AppViewModel::startObservingLiveTranscripts()
{
    endConsumer(m_liveTranscriptsTask);
    const TaskHandle handle;
    m_liveTranscriptsTask = handle;
    consumeStream(QPointer<AppViewModel>(this), m_capture->liveTranscripts(), handle,
                  &AppViewModel::appendLiveTranscriptSegment);
}

void AppViewModel::endConsumer(const std::optional<TaskHandle>& task)
{
    if (!task) {
        return;
    }
    task->cancel();
    // The service may hand out another stream than the one it waits on (a new session's): its
    // wait is ended here, or it would stay suspended on a stream that never delivers again.
    if (const auto endWait = task->state->endWait) {
        endWait();
    }
}

// Making the reader replaces any earlier consumer of the stream: its pending wait ends with no
// value, so exactly one consumer remains.
template <typename T>
QCoro::Task<> AppViewModel::consumeStream(QPointer<AppViewModel> self, AsyncStream<T> stream,
                                          TaskHandle handle, void (AppViewModel::*apply)(const T&))
{
    auto reader = stream.reader();
    registerEndWait(handle, stream, reader);
    const EndWaitGuard<TaskHandle> guard{handle};
    for (;;) {
        std::optional<T> value;
        try {
            value = co_await reader.nextAsync();
        } catch (...) {
            co_return;
        }
        if (!value || !self || handle.isCancelled()) {
            co_return;
        }
        ((*self).*apply)(*value);
    }
}

void AppViewModel::appendLiveTranscriptSegment(const TranscriptSegment& segment)
{
    m_liveTranscriptSegments.append(segment);
    Q_EMIT liveTranscriptSegmentsChanged();
}

void AppViewModel::appendAudioLevel(const AudioLevelSnapshot& snapshot)
{
    m_sourceActivity.note(snapshot);
    m_audioLevels.append(snapshot);
    const double cutoff = snapshot.elapsedSec - kAudioLevelsWindowSec;
    m_audioLevels.removeIf([cutoff](const AudioLevelSnapshot& s) { return s.elapsedSec < cutoff; });
    Q_EMIT audioLevelsChanged();
}

} // namespace ql
