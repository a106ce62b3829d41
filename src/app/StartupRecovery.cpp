#include "StartupRecovery.h"

#include "PendingProcessing.h"
#include "RecordingRecovery.h"
#include "StartupClock.h"

#include "appui/model/AppViewModel.h"
#include "contracts/AppPaths.h"
#include "contracts/AudioCaptureService.h"
#include "contracts/QuorumError.h"
#include "contracts/RecordingRepository.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace ql {

namespace {

// The user's own requests, and the processing of a meeting just stopped, go before the queue:
// it waits while anything else is transcribed or summarised.
QCoro::Task<> waitForOthers(QPointer<AppViewModel> viewModel)
{
    while (viewModel &&
           (!viewModel->transcribingIDs().isEmpty() || !viewModel->summarizingIDs().isEmpty())) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(250));
    }
}

} // namespace

QCoro::Task<> recoverAndProcessAtStartup(QPointer<AppViewModel> viewModel,
                                         std::shared_ptr<AudioCaptureService> capture,
                                         std::shared_ptr<RecordingRepository> repository,
                                         std::shared_ptr<PendingProcessing> pending)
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
    // What each queued recording still lacks, from the store: nothing done is done again.
    QList<Recording> queued;
    QSet<QUuid> transcribed;
    QSet<QUuid> withMinutes;
    const QList<QUuid> ids = pending->ids();
    for (const QUuid& id : ids) {
        std::optional<Recording> recording;
        bool hasTranscript = false;
        bool hasMinutes = false;
        try {
            QFuture<std::optional<Recording>> lookup = repository->get(id);
            recording = co_await lookup;
            if (recording) {
                QFuture<QList<TranscriptSegment>> loadingSegments = repository->loadSegments(id);
                const QList<TranscriptSegment> segments = co_await loadingSegments;
                hasTranscript = !segments.isEmpty();
                QFuture<std::optional<SummaryDocument>> loadingSummary =
                    repository->loadSummary(id);
                const std::optional<SummaryDocument> summary = co_await loadingSummary;
                hasMinutes = summary.has_value();
            }
        } catch (const QuorumError&) {
            co_return; // the store is unavailable: keep the queue for a later start
        }
        if (!viewModel) {
            co_return;
        }
        if (!recording) {
            pending->remove(id);
            continue;
        }
        queued.append(*recording);
        if (hasTranscript) {
            transcribed.insert(id);
        }
        if (hasMinutes) {
            withMinutes.insert(id);
        }
    }
    // The newest stored first: the meeting that just ended is the one the user looks for.
    std::stable_sort(queued.begin(), queued.end(), [](const Recording& a, const Recording& b) {
        return a.createdAt > b.createdAt;
    });
    // Transcripts first, they are what the user reads first; then the minutes.
    for (const Recording& recording : std::as_const(queued)) {
        if (!transcribed.contains(recording.id)) {
            co_await waitForOthers(viewModel);
            if (!viewModel) {
                co_return;
            }
            co_await viewModel->transcribeRecording(recording);
            if (!viewModel) {
                co_return;
            }
        }
    }
    for (const Recording& recording : std::as_const(queued)) {
        if (!withMinutes.contains(recording.id)) {
            QList<TranscriptSegment> segments;
            try {
                QFuture<QList<TranscriptSegment>> loading = repository->loadSegments(recording.id);
                segments = co_await loading;
            } catch (const QuorumError&) {
                segments.clear();
            }
            if (!viewModel) {
                co_return;
            }
            if (!segments.isEmpty()) {
                co_await waitForOthers(viewModel);
                if (!viewModel) {
                    co_return;
                }
                co_await viewModel->summarizeRecording(recording, segments);
            }
        }
        pending->remove(recording.id);
        if (viewModel) {
            co_await viewModel->refreshList();
        }
        if (!viewModel) {
            co_return;
        }
    }
}

} // namespace ql
