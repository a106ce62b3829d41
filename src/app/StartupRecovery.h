#pragma once

#include <QCoro/QCoroTask>

#include <QPointer>
#include <QUuid>

#include <memory>

namespace ql {

class AppViewModel;
class AudioCaptureService;
class PendingProcessing;
class RecordingRepository;

// At start-up: hands the view model's work queue its file, recovers the recordings the last
// process did not store (off the GUI thread), refreshes the library, says in lastError what a
// repair of a damaged store at open brought back (from the store and from the folders), then asks
// the work queue for what the queued recordings still lack, the newest stored first, each in its
// turn behind the user's own requests; a queued id the store no longer knows leaves the queue. Ends
// once every queued recording's job has ended. GUI thread; ends early when the view model goes.
QCoro::Task<> recoverAndProcessAtStartup(QPointer<AppViewModel> viewModel,
                                         std::shared_ptr<AudioCaptureService> capture,
                                         std::shared_ptr<RecordingRepository> repository,
                                         std::shared_ptr<PendingProcessing> pending);

} // namespace ql
