#pragma once

#include <QCoro/QCoroTask>

#include <QPointer>

#include <memory>

namespace ql {

class AppViewModel;
class AudioCaptureService;
class PendingProcessing;
class RecordingRepository;

// At start-up: recovers the recordings the last process did not store (off the GUI thread),
// refreshes the library, then runs transcription and summary for every queued recording, one
// after another, through the view model, and takes each off the queue once done. A queued id
// the store no longer knows is dropped. GUI thread; ends early when the view model goes.
QCoro::Task<> recoverAndProcessAtStartup(QPointer<AppViewModel> viewModel,
                                         std::shared_ptr<AudioCaptureService> capture,
                                         std::shared_ptr<RecordingRepository> repository,
                                         std::shared_ptr<PendingProcessing> pending);

} // namespace ql
