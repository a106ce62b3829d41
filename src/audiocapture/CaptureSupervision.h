#pragma once

#include "contracts/AsyncStream.h"
#include "contracts/AudioLevelSnapshot.h"
#include "contracts/TranscriptSegment.h"
#include "platform/system/UserDefaultsFlag.h"

#include <QDateTime>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace ql {

class LevelAccumulator;

// The background activities that supervise a running capture. Each run* function is the body
// of one std::jthread started by the capture service; it returns when its stop token is
// requested (level task, watchdog) or its input ends (live transcript forwarder).
namespace supervision {

inline constexpr std::chrono::milliseconds kLevelPeriod{100};
inline constexpr std::chrono::seconds kWatchdogPeriod{2};

// Sleeps for `duration` or until stop is requested; returns false when stop was requested.
bool sleepFor(std::stop_token stop, std::chrono::nanoseconds duration);

struct LevelTask
{
    std::shared_ptr<LevelAccumulator> mic;
    std::shared_ptr<LevelAccumulator> system;
    QDateTime startedAt;
    AsyncStream<AudioLevelSnapshot>::Continuation levels;
    UserDefaultsFlag everCaptured = UserDefaultsFlag::systemAudioEverCaptured();
    std::chrono::nanoseconds period = kLevelPeriod;
};

// Every period: snapshot-and-reset both accumulators (microphone first), set the everCaptured
// flag once the system peak reaches the silence threshold, and yield the snapshot. No snapshot
// is yielded once stop has been requested.
void runLevelTask(std::stop_token stop, LevelTask task);

// The tap's two flow counters, as read by the watchdog.
struct FlowCounts
{
    int64_t callCount = 0;
    int64_t bytesReceived = 0;
    friend bool operator==(const FlowCounts&, const FlowCounts&) = default;
};

struct Watchdog
{
    std::function<FlowCounts()> flow;
    // Whether the capture is in `recording` now; must not wait for the service's executor.
    std::function<bool()> isRecording;
    // Reports the stall; must not wait for the service's executor.
    std::function<void()> reportStall;
    std::chrono::nanoseconds period = kWatchdogPeriod;
};

// Declares a stall after two consecutive checks without a single callback or byte while
// recording: logs "Watchdog: IOProc stalled (...)" and calls reportStall, then keeps watching.
void runWatchdog(std::stop_token stop, Watchdog watchdog);

// Forwards every segment of one source's live recognition to the service's live transcript
// stream, unchanged. A failing recognition is logged ("live ASR (mic) failed: ...") and ends
// only this forwarder. Stop requested: stops reading and drops the recognition stream, which
// cancels the recognition.
void runLiveTranscriptForwarder(std::stop_token stop, AsyncStream<TranscriptSegment> segments,
                                TranscriptSegment::Source source,
                                AsyncStream<TranscriptSegment>::Continuation out);

} // namespace supervision
} // namespace ql
