/*
 * Saves a recording that is not yet stored when the program ends. One function handles a capture
 * that is still open: it stops it and stores the result itself, blocking on each future in turn.
 * The other handles a stop already begun elsewhere and only waits for its future. Both add the
 * recording's id to the pending list and report a failed stop or store as an empty result.
 */
#include "CaptureShutdown.h"

#include "processing/PendingProcessing.h"

#include "contracts/AudioCaptureService.h"
#include "contracts/QuorumError.h"
#include "contracts/RecordingRepository.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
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
        // A paused or interrupted capture still holds audio to keep, so it is stopped like a
        // running one.
        if (kind != Kind::recording && kind != Kind::paused && kind != Kind::interrupted) {
            return std::nullopt;
        }
        qCInfo(lcQuit) << "quitting during a capture: stopping it and storing the recording";
        auto stopped = capture.stop();
        stopped.waitForFinished();
        const Recording recording = stopped.result();
        // Queued before the store, so the id stays pending even when create() fails and control
        // goes to a handler below.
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

std::optional<Recording> waitForStopBeforeQuit(QFuture<std::optional<Recording>> storing,
                                               PendingProcessing& pending,
                                               std::chrono::milliseconds limit)
{
    // A default-constructed QFuture also counts as finished, so a session without a stop returns
    // here at once.
    if (storing.isFinished()) {
        return std::nullopt; // no stop under way: what an earlier stop stored is processing
    }
    qCInfo(lcQuit) << "quitting while a stop stores its recording: waiting for it";
    const QDeadlineTimer deadline(limit);
    while (!storing.isFinished() && !deadline.hasExpired()) {
        // Blocking in waitForFinished() would hang until the process is killed, because the stop
        // needs this thread's events to finish.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    if (!storing.isFinished()) {
        qCWarning(lcQuit,
                  "the stop's store did not finish within %lld ms; the next start"
                  " recovers the recording from its files",
                  qint64(limit.count()));
        return std::nullopt;
    }
    // A future that was cancelled or ended with an exception is finished but has no result;
    // calling result() on it could throw or be invalid.
    const std::optional<Recording> stored =
        storing.resultCount() > 0 ? storing.result() : std::nullopt;
    if (stored) {
        pending.add(stored->id);
        qCInfo(lcQuit, "stored %s before quitting; it is processed at the next start",
               qUtf8Printable(stored->title));
    }
    return stored;
}

} // namespace ql
