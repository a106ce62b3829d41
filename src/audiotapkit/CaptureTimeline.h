#pragma once

#include "audiotapkit/FarEndReference.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace ql {

// The one timeline of a capture's two sources. Each source's record stream reports the
// steady-clock instant at which its first frame was recorded (from the sound server's timing
// information); the timeline starts at the earlier of the two, and each source puts silence of
// (its own first instant - the start) before its first frame, so that frame n of either file
// lies n / rate seconds after the start. The system output's samples also reach the
// microphone's voice processing through farEnd(), keyed by their position on this timeline.
//
// Threading: reportFirstFrame() from the sources' connection threads (real-time safe: one
// compare-exchange); leadingFrames() from the sources' consumer threads (waits, see there);
// the rest from any thread.
class CaptureTimeline
{
public:
    enum class Source
    {
        mic,
        system
    };

    // What a source keeps past the stop's instant, if its drain brings it: a first-frame
    // estimate can be late by about a fragment, and the frames recorded just before the stop
    // must not be cut for it.
    static constexpr std::chrono::milliseconds kStopSlack{20};

    // How long a source waits for the other one's first instant before it starts on its own.
    static constexpr std::chrono::milliseconds kPartnerWait{1500};

    CaptureTimeline() = default;
    CaptureTimeline(const CaptureTimeline&) = delete;
    CaptureTimeline& operator=(const CaptureTimeline&) = delete;

    // The first report of a source counts; later ones (a stream that took over) are ignored.
    // Real-time safe.
    void reportFirstFrame(Source source, int64_t steadyNanoseconds) noexcept;
    // 0 while unknown.
    int64_t firstFrameTime(Source source) const;

    // Frames of silence `source` (at `rate`) puts before its first frame. Waits until both
    // sources have reported, at most `limit` (or until `stop`); a source whose partner never
    // reported starts the timeline itself (no silence). The first call that sees both
    // instants logs the measured offset once.
    int64_t leadingFrames(Source source, double rate, std::stop_token stop,
                          std::chrono::milliseconds limit = kPartnerWait);

    // The position (frames at `rate`) of a steady-clock instant in `source`'s file: from the
    // timeline's start when both sources reported, from the source's own first frame when only
    // it did; nothing before its first frame is known.
    std::optional<int64_t> positionAt(Source source, int64_t steadyNanoseconds, double rate) const;
    static int64_t steadyNow();

    // The system stream's first frame minus the microphone's, in milliseconds, once both are
    // known.
    std::optional<double> startOffsetMs() const;

    FarEndReference& farEnd() { return m_farEnd; }

    // The output device's reported latency, from the system side before its far end opens: the
    // echo canceller's first guess of the echo's delay, until it has measured one.
    void reportOutputLatency(int milliseconds)
    {
        m_outputLatencyMs.store(milliseconds, std::memory_order_release);
    }
    int outputLatencyMs() const { return m_outputLatencyMs.load(std::memory_order_acquire); }

    // Pure rule behind leadingFrames(): frames before `own` when the timeline starts at
    // min(own, partner) (partner 0 = unknown: none).
    static int64_t leadingFramesFor(int64_t own, int64_t partner, double rate);

private:
    std::atomic<int64_t> m_first[2]{0, 0};
    std::once_flag m_logged;
    std::atomic<int> m_outputLatencyMs{0};
    FarEndReference m_farEnd;
};

} // namespace ql
