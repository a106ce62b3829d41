#include "CaptureShutdown.h"

#include "PendingProcessing.h"

#include "contracts/AudioCaptureService.h"
#include "contracts/QuorumError.h"
#include "contracts/RecordingRepository.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcQuit, "org.quorumledger.QuorumLedger.app", QtInfoMsg)

namespace ql {

std::optional<Recording> finishCaptureBeforeQuit(AudioCaptureService& capture,
                                                 RecordingRepository& repository,
                                                 PendingProcessing& pending)
{
    using Kind = CaptureState::Kind;
    try {
        auto stateFuture = capture.currentState();
        stateFuture.waitForFinished();
        const Kind kind = stateFuture.result().kind();
        if (kind != Kind::recording && kind != Kind::paused && kind != Kind::interrupted) {
            return std::nullopt;
        }
        qCInfo(lcQuit) << "quitting during a capture: stopping it and storing the recording";
        auto stopped = capture.stop();
        stopped.waitForFinished();
        const Recording recording = stopped.result();
        pending.add(recording.id);
        auto created = repository.create(recording);
        created.waitForFinished();
        qCInfo(lcQuit, "stored %s (%.2f s); it is processed at the next start",
               qUtf8Printable(recording.title), recording.duration());
        return recording;
    } catch (const QuorumError& e) {
        // A recording whose store failed is found by the next start's recovery.
        qCWarning(lcQuit).noquote() << "quitting during a capture:" << e.describe();
    } catch (const std::exception& e) {
        qCWarning(lcQuit) << "quitting during a capture:" << e.what();
    }
    return std::nullopt;
}

} // namespace ql
