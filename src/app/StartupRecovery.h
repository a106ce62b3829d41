#pragma once

#include <QCoro/QCoroTask>

#include <QPointer>
#include <QUuid>

#include <functional>
#include <memory>

namespace ql {

class AppViewModel;
class AudioCaptureService;
class PendingProcessing;
class RecordingRepository;

// At start-up: recovers the recordings the last process did not store (off the GUI thread),
// refreshes the library, then does what the queued recordings still lack, through the view
// model, one after another, the newest stored first: the missing transcripts, then the missing
// minutes; what the store already holds is not done again. Each recording leaves the queue once
// its minutes are done (or cannot be: no transcript). The user's own requests go first: each
// step waits while anything else is being processed. A queued id the store no longer knows is
// dropped. A finished recording leaves the queue through `dequeue` when given (the program's
// writer of the queue file, off the GUI thread), else at once. GUI thread; ends early when the
// view model goes.
QCoro::Task<> recoverAndProcessAtStartup(QPointer<AppViewModel> viewModel,
                                         std::shared_ptr<AudioCaptureService> capture,
                                         std::shared_ptr<RecordingRepository> repository,
                                         std::shared_ptr<PendingProcessing> pending,
                                         std::function<void(QUuid)> dequeue = {});

} // namespace ql
