#pragma once

#include "audiotapkit/CaptureTimeline.h"
#include "audiotapkit/EchoDelayEstimator.h"
#include "audiotapkit/MicCapture.h"
#include "audiotapkit/VoiceProcessor.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace ql {

// The microphone's delivery path behind the ring, on the delivery ("tap") thread: puts the
// capture on the shared timeline (leading silence), runs voice processing when there is a
// processor, and cuts what comes out into buffers of `bufferSize` frames for the stream.
//
// Voice processing works on 10 ms frames, mixed down to mono and written back to every
// channel. Each microphone frame is processed after the far-end frame recorded kFarEndLead
// later on the timeline, once the system tap has handed that one out; while it has not, the
// microphone frames wait (nothing blocks), up to kMaxFarEndWait of audio, after which they are
// processed with a silent far end (the system side is late, stalled or absent).
//
// The canceller's filter covers echoes from about 10 to 130 ms after the far end it is given.
// The output's reported latency is the first guess of the echo's delay; an EchoDelayEstimator
// then measures where the echo really lies on the timeline. When that falls outside kEchoReach
// (an output device's latency, a timeline error, clocks drifting apart over an hour), the far
// end is re-anchored: read from kEchoTarget before the echo on.
class MicDelivery
{
public:
    static constexpr std::chrono::milliseconds kMaxFarEndWait{500};
    // Each microphone frame goes to the canceller after the far end up to this much later on
    // the timeline: its filter then covers echoes from no delay at all (timeline errors
    // included) up to about 120 ms (without the lead, echoes under ~10 ms were cancelled by
    // only 17 dB instead of 31 on a synthetic echo).
    static constexpr std::chrono::milliseconds kFarEndLead{10};
    // At stop, how long the last frames wait for the far end still to come.
    static constexpr std::chrono::milliseconds kFinalFarEndWait{300};
    // Echo delays, after the far end given with it, the canceller handles well.
    static constexpr int kEchoReachMinMs = 15;
    static constexpr int kEchoReachMaxMs = 100;
    // Where a re-anchoring puts the echo after the far end given with it.
    static constexpr int kEchoTargetMs = 40;

    MicDelivery(AudioFormat format, uint32_t bufferSize,
                AsyncStream<PcmBufferPtr>::Continuation continuation,
                std::shared_ptr<MicCapture::DropCounter> drops,
                std::shared_ptr<CaptureTimeline> timeline,
                std::unique_ptr<VoiceProcessor> processor);

    // Frames of silence at the current end (the leading silence of the timeline).
    void silence(int64_t frames);
    // Whole frames of interleaved float samples, in capture order. Frames from the end
    // position on (see endAt()) are left out.
    void feed(const float* interleaved, int64_t frames);
    // The capture ends at this timeline position (the stop's instant).
    void endAt(int64_t position) { m_end = position; }
    // Processes what can be processed now; with `final`, everything, waiting at most
    // kFinalFarEndWait for the far end. Then hands out every whole buffer; with `final` also
    // the last shorter one.
    void drain(bool final);

    // Timeline position (frames) of the next frame fed.
    int64_t position() const { return m_position; }
    bool processing() const { return m_processor != nullptr; }
    // How far ahead of the microphone's position the far end is read now (milliseconds,
    // negative when behind), and how often it was moved.
    int farEndOffsetMs() const { return m_farOffsetMs; }
    int reanchors() const { return m_reanchors; }
    const EchoDelayEstimator* echoDelay() const { return m_echoDelay ? &*m_echoDelay : nullptr; }
    // One line on what the voice processing measured and did; nothing without processing.
    void logVoiceProcessing() const;

private:
    void emit(const float* interleaved, int64_t frames); // into the outbox
    void handOut(bool includePartial);
    // One 10 ms frame off the front of m_pending; false while it waits for the far end.
    // Hands on only the first `keep` frames (all when negative).
    bool processFrame(bool final, std::chrono::steady_clock::time_point finalDeadline,
                      int64_t keep = -1);
    // Moves the far end's reading so that an echo `delayMs` after it lies within kEchoReach.
    void reachEcho(int delayMs, bool measured);

    const AudioFormat m_format;
    const uint32_t m_channels;
    const uint32_t m_bufferSize;
    AsyncStream<PcmBufferPtr>::Continuation m_continuation;
    std::shared_ptr<MicCapture::DropCounter> m_drops;
    std::shared_ptr<CaptureTimeline> m_timeline;
    std::unique_ptr<VoiceProcessor> m_processor;

    PcmBufferPtr m_outbox;           // the buffer being filled
    std::vector<float> m_pending;    // interleaved frames waiting for processing
    size_t m_pendingStart = 0;       // first unprocessed sample in m_pending
    int64_t m_processedPosition = 0; // timeline position of the first pending frame
    int64_t m_position = 0;          // timeline position after the last frame fed
    std::optional<int64_t> m_end;    // no frame at or after this position
    std::vector<float> m_mono;       // one 10 ms frame, mono
    std::vector<float> m_far;        // one 10 ms far-end frame, for the canceller
    std::vector<float> m_farAligned; // the one at the microphone frame's own position
    std::optional<EchoDelayEstimator> m_echoDelay;
    int m_farOffsetMs = int(kFarEndLead.count());
    int m_reanchors = 0;
    bool m_latencyApplied = false;
};

} // namespace ql
