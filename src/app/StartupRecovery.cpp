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
#include <QtConcurrent/QtConcurrentRun>

namespace ql {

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
    const QList<QUuid> queued = pending->ids();
    for (const QUuid& id : queued) {
        std::optional<Recording> recording;
        try {
            QFuture<std::optional<Recording>> lookup = repository->get(id);
            recording = co_await lookup;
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
        co_await viewModel->transcribeRecording(*recording);
        if (!viewModel) {
            co_return;
        }
        QList<TranscriptSegment> segments;
        try {
            QFuture<QList<TranscriptSegment>> loading = repository->loadSegments(id);
            segments = co_await loading;
        } catch (const QuorumError&) {
            segments.clear();
        }
        if (!viewModel) {
            co_return;
        }
        if (!segments.isEmpty()) {
            co_await viewModel->summarizeRecording(*recording, segments);
        }
        pending->remove(id);
        if (viewModel) {
            co_await viewModel->refreshList();
        }
    }
}

} // namespace ql
