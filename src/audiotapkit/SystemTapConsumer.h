#pragma once

#include "audiotapkit/ConsumerWakeup.h"
#include "audiotapkit/SPSCByteRingBuffer.h"
#include "audiotapkit/SystemAudioTap.h"
#include "audiotapkit/TapTimelineLedger.h"
#include "contracts/AsyncStream.h"
#include "contracts/AudioFormat.h"
#include "contracts/PcmBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace ql {

class CaptureTimeline;
class FarEndReference;

// The system tap's consumer: takes the ring's bytes and hands them out as ~20 ms buffers that
// lie where they belong on the capture's timeline. Frame n handed out is always frame n of the
// system file:
//   - leading silence puts the first stream's first frame at the timeline's place;
//   - bytes that never reached the ring (gaps, refused pushes; TapTimelineLedger) come out as
//     silence of their length, at their place;
//   - a stream that takes over after a device switch is placed by its own first-frame time: the
//     hole before it is filled with silence (or, when it overlaps what was handed out, its first
//     frames are skipped), and the length is logged;
//   - at stop, silence runs up to the stop's instant when no stream delivered that far (the
//     output had gone), and what the drain brings in past that instant is left out.
// Every frame of the timeline (silence included) also goes to the far-end reference.
//
// One thread only (the consumer's); allocation, logging and waiting are allowed here.
class SystemTapConsumer
{
public:
    SystemTapConsumer(std::shared_ptr<SPSCByteRingBuffer> ring,
                      std::shared_ptr<TapTimelineLedger> ledger, AudioFormat format,
                      AsyncStream<PcmBufferPtr>::Continuation continuation,
                      std::shared_ptr<SystemAudioTap::CounterBox> streamDrops,
                      FarEndReference* farEnd);

    // Silence before the first stream's first frame (the timeline's leading silence).
    void begin(int64_t leadingFrames);
    // Hands out one buffer (a whole chunk, or up to the next loss or switch), the silence of a
    // loss, or applies a switch. False when nothing can be done yet; with `final`, whatever
    // the ring holds is taken even if it is less than a chunk.
    bool step(bool final);
    // Takes everything left, pads up to the stop's instant, closes the far end and ends the
    // stream.
    void finish();

    // Frames of the timeline handed out so far.
    int64_t position() const { return m_position; }

    // The thread's whole life: leading silence from the timeline (when there is one), then
    // sleeps until the wake-up's threshold, hands out, and finishes at stop.
    static void run(std::stop_token stop, std::shared_ptr<SPSCByteRingBuffer> ring,
                    std::shared_ptr<ConsumerWakeup> wakeup,
                    std::shared_ptr<TapTimelineLedger> ledger, AudioFormat format,
                    AsyncStream<PcmBufferPtr>::Continuation continuation,
                    std::shared_ptr<SystemAudioTap::CounterBox> streamDrops,
                    std::shared_ptr<CaptureTimeline> timeline);

private:
    void silence(int64_t frames);
    void hand(PcmBufferPtr buffer, bool onTimeline);
    void applySplice(const TapTimelineLedger::Splice& splice);
    // The timeline position of the steady-clock instant, from the first stream's first frame.
    std::optional<int64_t> positionAt(int64_t steadyNanoseconds) const;
    std::optional<int64_t> endPosition();

    std::shared_ptr<SPSCByteRingBuffer> m_ring;
    std::shared_ptr<TapTimelineLedger> m_ledger;
    const AudioFormat m_format;
    AsyncStream<PcmBufferPtr>::Continuation m_continuation;
    std::shared_ptr<SystemAudioTap::CounterBox> m_streamDrops;
    FarEndReference* m_farEnd;
    const int64_t m_frameBytes;
    const int64_t m_chunkFrames;
    std::vector<std::byte> m_scratch;
    int64_t m_position = 0;      // frames of the timeline handed out
    int64_t m_firstPosition = 0; // where the first stream's first frame lies
    int64_t m_popped = 0;        // ring bytes taken
    int64_t m_lostSeen = 0;      // lost bytes already made up
    int64_t m_skipFrames = 0;    // frames of a new stream that overlap what was handed out
    bool m_endDecided = false;
    std::optional<int64_t> m_end; // no frame at or after this position (set at stop)
};

} // namespace ql
