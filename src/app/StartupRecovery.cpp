#include "StartupRecovery.h"

#include "RecordingRecovery.h"
#include "StartupClock.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/ViewModelTexts.h"
#include "contracts/AppPaths.h"
#include "contracts/AudioCaptureService.h"
#include "contracts/QuorumError.h"
#include "contracts/RecordingRepository.h"
#include "contracts/RecordingStatusRow.h"
#include "datastore/RecordingRepositoryImpl.h"
#include "processing/PendingProcessing.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QHash>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <memory>
#include <utility>

namespace ql {

QCoro::Task<> recoverAndProcessAtStartup(QPointer<AppViewModel> viewModel,
                                         std::shared_ptr<AudioCaptureService> capture,
                                         std::shared_ptr<RecordingRepository> repository,
                                         std::shared_ptr<PendingProcessing> pending)
{
    if (viewModel) {
        viewModel->work().setQueueFile(pending);
    }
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
    if (!viewModel) {
        co_return;
    }
    // A library found damaged at open was repaired: what was read back from it and what its
    // folders gave back, said once.
    if (const auto store = std::dynamic_pointer_cast<RecordingRepositoryImpl>(repository)) {
        if (const auto& repair = store->repairAtOpen()) {
            viewModel->setLastError(
                texts::libraryRepaired(repair->recoveredRecordings, int(recovered.size()),
                                       QDir::toNativeSeparators(repair->setAsidePath)));
        }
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
    QFuture<QList<QUuid>> reading = QtConcurrent::run([pending] { return pending->ids(); });
    const QList<QUuid> ids = co_await reading;
    if (!viewModel) {
        co_return;
    }
    for (const QUuid& id : ids) {
        if (const auto row = stored.constFind(id); row != stored.cend()) {
            queued.append(row->recording);
        } else {
            viewModel->work().forget(id);
        }
    }
    // The newest stored first: the meeting that just ended is the one the user looks for.
    std::stable_sort(queued.begin(), queued.end(), [](const Recording& a, const Recording& b) {
        return a.createdAt > b.createdAt;
    });
    // Each waits for its turn behind the user's own requests; what the store holds already is
    // not done again.
    QList<QFuture<bool>> served;
    for (const Recording& recording : std::as_const(queued)) {
        served.append(viewModel->work().request(recording, WorkQueue::Turn::whenIdle));
    }
    for (QFuture<bool>& each : served) {
        co_await each;
    }
}

} // namespace ql
