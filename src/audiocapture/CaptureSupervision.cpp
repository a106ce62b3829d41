/*
 * Runs the loops that accompany an audio capture: one publishes levels, one looks for a stalled
 * data flow, one passes transcript segments on. The first two are paced by sleepFor(), whose false
 * result ends them, so a stop request cuts a sleep short instead of waiting out the period. The
 * forwarder is paced by its input instead.
 */
#include "CaptureSupervision.h"

#include "contracts/QuorumError.h"
#include "LevelAccumulator.h"
#include "platform/system/LogCategories.h"

#include <condition_variable>
#include <mutex>

namespace ql::supervision {

bool sleepFor(std::stop_token stop, std::chrono::nanoseconds duration)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing notifies this condition variable: the wait ends by timeout or through the stop
    // token, and the predicate that stays false turns a spurious wake-up into further waiting.
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

void runLevelTask(std::stop_token stop, LevelTask task)
{
    qCDebug(lcAudio) << "level emit task started";
    bool everCapturedKnown = false;
    // Milliseconds since the epoch on both sides: the same difference as startedAt.msecsTo(now)
    // without converting a local time (and reading the time zone) ten times a second.
    // (An invalid startedAt gives 0, as msecsTo does.)
    const bool startKnown = task.startedAt.isValid();
    const qint64 startedAtMs = startKnown ? task.startedAt.toMSecsSinceEpoch() : 0;
    for (;;) {
        if (stop.stop_requested() || !sleepFor(stop, task.period)) {
            break;
        }
        const auto mic = task.mic->snapshotAndReset();
        const auto system = task.system->snapshotAndReset();
        AudioLevelSnapshot snapshot;
        snapshot.elapsedSec =
            startKnown ? double(QDateTime::currentMSecsSinceEpoch() - startedAtMs) / 1000.0 : 0.0;
        snapshot.micRMS = mic.rms;
        snapshot.micPeak = mic.peak;
        snapshot.systemRMS = system.rms;
        snapshot.systemPeak = system.peak;
        // The flag is read only once a loud enough peak arrives, and written only if it is still
        // unset.
        if (!everCapturedKnown && snapshot.systemPeak >= AudioLevelSnapshot::silenceThreshold) {
            if (!task.everCaptured.value()) {
                task.everCaptured.set(true);
            }
            everCapturedKnown = true; // never cleared by the program: no need to read it again
        }
        task.levels.yield(snapshot);
    }
    qCDebug(lcAudio) << "level emit task ended";
}

void runWatchdog(std::stop_token stop, Watchdog watchdog)
{
    FlowCounts previous = watchdog.flow();
    bool suspect = false;
    while (sleepFor(stop, watchdog.period)) {
        const FlowCounts current = watchdog.flow();
        // Both counters must stand still, and a check outside recording clears the suspicion. With
        // a 2 s period and counts frozen since the check at 0 s, the check at 2 s only suspects,
        // the one at 4 s reports, and a lasting stall is reported again at 8 s.
        if (watchdog.isRecording() && current == previous) {
            if (!suspect) {
                suspect = true;
            } else {
                qCCritical(lcAudio, "Watchdog: IOProc stalled (callCount=%lld, bytes=%lld)",
                           static_cast<long long>(current.callCount),
                           static_cast<long long>(current.bytesReceived));
                watchdog.reportStall();
                suspect = false;
            }
        } else {
            suspect = false;
        }
        previous = current;
    }
}

void runLiveTranscriptForwarder(std::stop_token stop, AsyncStream<TranscriptSegment> segments,
                                TranscriptSegment::Source source,
                                AsyncStream<TranscriptSegment>::Continuation out)
{
    auto reader = segments.reader();
    try {
        while (auto segment = reader.next(stop)) {
            out.yield(std::move(*segment));
        }
    } catch (...) {
        // An exception leaving the body of a std::jthread would call std::terminate, so it has to
        // end here.
        qCCritical(lcAudio).noquote()
            << QStringLiteral("live ASR (%1) failed: %2")
                   .arg(rawValue(source), describeError(std::current_exception()));
    }
}

} // namespace ql::supervision
