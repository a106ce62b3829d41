#include "StartupRecovery.h"

#include "PendingProcessing.h"
#include "RecordingRecovery.h"
#include "StartupClock.h"

#include "appui/model/AppViewModel.h"
#include "contracts/AppPaths.h"
#include "contracts/AudioCaptureService.h"
#include "contracts/QuorumError.h"
#include "contracts/RecordingRepository.h"
#include "contracts/RecordingStatusRow.h"

#include <QCoro/QCoroFuture>
#include <QHash>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>
#include <coroutine>
#include <memory>
#include <utility>

namespace ql {

namespace {

// Resumes the awaiting coroutine, from the event loop, at the next change of what the view model
// transcribes or summarises; at once, inside its destructor, when the view model goes (the
// coroutine then finds its pointer null).
class NextProcessingChange
{
public:
    explicit NextProcessingChange(AppViewModel* viewModel) : m_viewModel(viewModel) {}

    bool await_ready() const noexcept { return m_viewModel == nullptr; }

    void await_suspend(std::coroutine_handle<> waiting)
    {
        struct Waiter
        {
            std::coroutine_handle<> handle;
            std::array<QMetaObject::Connection, 3> connections;
            bool resumed = false;
        };
        auto waiter = std::make_shared<Waiter>();
        waiter->handle = waiting;
        const auto resume = [waiter] {
            if (std::exchange(waiter->resumed, true)) {
                return;
            }
            for (const QMetaObject::Connection& connection : waiter->connections) {
                QObject::disconnect(connection);
            }
            waiter->handle.resume();
        };
        waiter->connections = {
            QObject::connect(m_viewModel, &AppViewModel::transcribingIDsChanged, m_viewModel,
                             resume, Qt::QueuedConnection),
            QObject::connect(m_viewModel, &AppViewModel::summarizingIDsChanged, m_viewModel, resume,
                             Qt::QueuedConnection),
            QObject::connect(m_viewModel, &QObject::destroyed, resume),
        };
    }

    void await_resume() const noexcept {}

private:
    AppViewModel* m_viewModel;
};

// What the store holds of a recording's transcript.
struct StoredTranscript
{
    bool readable = false;
    bool hasSegments = false;
    bool complete = false; // no stretch left undone
};

QCoro::Task<StoredTranscript> storedTranscript(std::shared_ptr<RecordingRepository> repository,
                                               QUuid id)
{
    try {
        QFuture<QList<TranscriptSegment>> segments = repository->loadSegments(id);
        QFuture<QList<TranscriptGap>> gaps = repository->loadTranscriptGaps(id);
        const bool hasSegments = !(co_await segments).isEmpty();
        const bool complete = (co_await gaps).isEmpty();
        co_return StoredTranscript{true, hasSegments, complete};
    } catch (const QuorumError&) {
        co_return StoredTranscript{};
    }
}

// Whether the store lacks the recording's complete transcript: it has none, or one with
// stretches not done (a capture transcribed while it ran and cut off, a transcription that
// failed part-way).
QCoro::Task<bool> lacksTranscript(std::shared_ptr<RecordingRepository> repository, QUuid id)
{
    const StoredTranscript stored = co_await storedTranscript(repository, id);
    co_return !stored.hasSegments || !stored.complete;
}

QCoro::Task<bool> hasMinutes(std::shared_ptr<RecordingRepository> repository, QUuid id)
{
    try {
        QFuture<std::optional<SummaryDocument>> summary = repository->loadSummary(id);
        co_return (co_await summary).has_value();
    } catch (const QuorumError&) {
        co_return false;
    }
}

QCoro::Task<> summarizeFromStore(QPointer<AppViewModel> viewModel,
                                 std::shared_ptr<RecordingRepository> repository,
                                 Recording recording)
{
    QList<TranscriptSegment> segments;
    try {
        QFuture<QList<TranscriptSegment>> loading = repository->loadSegments(recording.id);
        segments = co_await loading;
    } catch (const QuorumError&) {
        co_return;
    }
    if (viewModel) {
        co_await viewModel->summarizeRecording(recording, segments);
    }
}

// The user's own requests, and the processing of a meeting just stopped, go before the queue:
// it waits while anything else is transcribed or summarised.
QCoro::Task<> waitForOthers(QPointer<AppViewModel> viewModel)
{
    while (viewModel &&
           (!viewModel->transcribingIDs().isEmpty() || !viewModel->summarizingIDs().isEmpty())) {
        co_await NextProcessingChange(viewModel.data());
    }
}

} // namespace

QCoro::Task<> recoverAndProcessAtStartup(QPointer<AppViewModel> viewModel,
                                         std::shared_ptr<AudioCaptureService> capture,
                                         std::shared_ptr<RecordingRepository> repository,
                                         std::shared_ptr<PendingProcessing> pending,
                                         std::function<void(QUuid)> dequeue)
{
    QString root;
    try {
        root = AppPaths::pathOf(AppPaths::recordingsRoot());
    } catch (const QuorumError&) {
        co_return; // no support directory: nothing to recover
    }
    // Locals, not temporaries, around each co_await: temporaries that live across a suspension
    // are destroyed twice by the compiler we build with.
    // A user quick enough to start recording during the scan: that capture's folder is not
    // recovered.
    const auto captureRunning = [capture] {
        auto state = capture->currentState();
        state.waitForFinished();
        const auto kind = state.result().kind();
        return kind != CaptureState::Kind::idle && kind != CaptureState::Kind::failed;
    };
    // Folders made since this process started are its own captures' (running, paused over
    // the freshness window, or being stored): never recovered.
    const double sinceStart = StartupClock::millisecondsSinceProcessStart();
    const QDateTime ownSince =
        sinceStart >= 0 ? QDateTime::currentDateTime().addMSecs(-qint64(sinceStart)) : QDateTime();
    QFuture<QList<Recording>> recovery = QtConcurrent::run([repository, pending, root,
                                                            captureRunning, ownSince] {
        return RecordingRecovery::recover(*repository, root, *pending, captureRunning, ownSince);
    });
    const QList<Recording> recovered = co_await recovery;
    if (!viewModel) {
        co_return;
    }
    if (!recovered.isEmpty()) {
        co_await viewModel->refreshList();
    }
    // What each queued recording still lacks, from the store's flags: nothing done is done
    // again.
    QList<RecordingStatusRow> rows;
    try {
        QFuture<QList<RecordingStatusRow>> listing =
            repository->listWithStatus(std::nullopt, std::nullopt);
        rows = co_await listing;
    } catch (const QuorumError&) {
        co_return; // the store is unavailable: keep the queue for a later start
    }
    if (!viewModel) {
        co_return;
    }
    QHash<QUuid, RecordingStatusRow> stored;
    for (const RecordingStatusRow& row : std::as_const(rows)) {
        stored.insert(row.recording.id, row);
    }
    QList<Recording> queued;
    QSet<QUuid> withMinutes;
    const QList<QUuid> ids = pending->ids();
    for (const QUuid& id : ids) {
        const auto row = stored.constFind(id);
        if (row == stored.cend()) {
            pending->remove(id);
            continue;
        }
        queued.append(row->recording);
        if (row->hasSummary) {
            withMinutes.insert(id);
        }
    }
    // Selecting a queued recording shows it and starts nothing: it keeps its turn.
    for (const Recording& recording : std::as_const(queued)) {
        viewModel->setQueued(recording.id, true);
    }
    // The newest stored first: the meeting that just ended is the one the user looks for.
    std::stable_sort(queued.begin(), queued.end(), [](const Recording& a, const Recording& b) {
        return a.createdAt > b.createdAt;
    });
    // Transcripts first, they are what the user reads first; then the minutes.
    for (const Recording& recording : std::as_const(queued)) {
        if (!co_await lacksTranscript(repository, recording.id)) {
            continue;
        }
        co_await waitForOthers(viewModel);
        if (!viewModel) {
            co_return;
        }
        // The user may have had it transcribed meanwhile.
        if (co_await lacksTranscript(repository, recording.id) && viewModel) {
            co_await viewModel->transcribeRecording(recording);
        }
        if (!viewModel) {
            co_return;
        }
    }
    // Minutes only of a complete transcript: a recording whose transcription could not be
    // completed keeps its place in the queue (and its stored stretches say why) until a later
    // run completes it, whether the automatic retry once its engine answers or a later start.
    for (const Recording& recording : std::as_const(queued)) {
        const StoredTranscript transcript = co_await storedTranscript(repository, recording.id);
        if (!viewModel) {
            co_return;
        }
        if (transcript.readable && transcript.complete && transcript.hasSegments &&
            !withMinutes.contains(recording.id)) {
            co_await waitForOthers(viewModel);
            if (!viewModel) {
                co_return;
            }
            // The user may have had the minutes made meanwhile.
            if (!co_await hasMinutes(repository, recording.id)) {
                co_await summarizeFromStore(viewModel, repository, recording);
            }
        }
        if (!viewModel) {
            co_return;
        }
        if (co_await viewModel->processingFinished(recording.id)) {
            dequeue ? dequeue(recording.id) : pending->remove(recording.id);
        }
        if (viewModel) {
            viewModel->setQueued(recording.id, false);
            co_await viewModel->refreshList();
        }
        if (!viewModel) {
            co_return;
        }
    }
}

} // namespace ql
