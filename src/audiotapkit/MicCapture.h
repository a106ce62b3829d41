#pragma once

#include "audiotapkit/ConsumerWakeup.h"
#include "audiotapkit/SPSCByteRingBuffer.h"
#include "contracts/AsyncStream.h"
#include "contracts/AudioFormat.h"
#include "contracts/PcmBuffer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QString>

namespace ql {

class CaptureTimeline;
class VoiceProcessor;

namespace pulse {
class PulseConnection;
class PulseRecordStream;
class PulseDeviceWatcher;
} // namespace pulse

// Captures the user's voice: a record stream on the sound server's default source, in 32-bit
// float at the device's own rate and channel count, interleaved, with ~20 ms fragments.
//
// The stream's read callback (sound server connection thread, real-time path) only copies
// bytes into a private ring and, once a whole buffer is stored, wakes the delivery thread
// (ConsumerWakeup: a futex wake, only when that thread sleeps; no lock, no allocation). The
// delivery thread (the "tap thread") sleeps until then (no polling), cuts the bytes into
// private buffers of `bufferSize` frames and yields each to an AsyncStream that keeps the
// kStreamBufferLimit newest undelivered buffers; buffers the stream discards are counted.
//
// Gaps the server reports are filled with silence of their length, so the capture keeps the
// wall-clock timeline.
//
// Configuration changes (the default source changed, the source in use disappeared, the
// stream was moved or killed by the server) call the onConfigurationChange value that was in
// place when start() ran, on the connection's thread: the callback must be quick, callable from
// any thread, and must not call start() or stop() itself (post a task instead).
//
// Voice processing (when enabled): echo cancellation against the system output (the far-end
// reference of the capture's timeline, see setTimeline()), noise suppression and a high-pass
// filter, with WebRTC audio processing on the delivery thread (never on the read callback), on
// the signal mixed down to mono and written back to every channel. A failure to set it up is
// not an error: the capture goes on without it (voiceProcessingActive() says so, and
// voiceProcessingError() why).
//
// With a timeline, the first buffer starts at the timeline's start: silence as long as the
// other source's first frame was recorded before this one's.
//
// Threading: start()/stop() from any thread, serialised on an internal lock; captureFormat()
// and droppedBufferCount() from any thread. Writes no log lines.
class MicCapture
{
public:
    enum class State
    {
        idle,
        running
    };

    // About a minute of 4096-frame buffers at 48 kHz: a writer stalled that long loses no
    // audio, so both files keep their length and alignment.
    static constexpr size_t kStreamBufferLimit = 704;
    static constexpr std::chrono::milliseconds kDrainLimit{400};

    // What did not reach the capture as sound, over every run of this object: gaps the server
    // reported (filled with silence), its overflow notices, pushes the ring refused, and
    // buffers the stream discarded for a slow reader. Complete once stop() has returned.
    struct LossCounters
    {
        int64_t gapBytes = 0;
        int64_t serverOverflows = 0;
        int64_t refusedPushes = 0;
        int64_t streamDrops = 0;
    };

    // Counts buffers the stream had to discard. Shared with the delivery thread.
    class DropCounter
    {
    public:
        void increment()
        {
            std::lock_guard guard(m_lock);
            ++m_count;
        }
        int64_t value() const
        {
            std::lock_guard guard(m_lock);
            return m_count;
        }

    private:
        mutable std::mutex m_lock;
        int64_t m_count = 0;
    };

    // Reads a first captureFormat from the default source when a sound server is reachable
    // (otherwise a float32 48000 Hz mono interleaved placeholder). Never throws; starts nothing.
    explicit MicCapture(uint32_t bufferSize = 4096, bool voiceProcessingEnabled = true);
    // Performs stop().
    ~MicCapture();
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // Starts capturing. Throws AudioTapError::alreadyRunning when running (the running capture
    // is untouched) and AudioTapError::engineStartFailed(<sound server message>) when the
    // source cannot be recorded; the object is then idle and clean, and may be started again.
    AsyncStream<PcmBufferPtr> start();

    // Drains the record stream (what the source recorded before the call, for at most
    // kDrainLimit), stops recording, hands out the frames still held (a last, shorter buffer),
    // then ends the stream. Does nothing when idle. The drop counter is not reset. With a
    // timeline, the capture ends at `stopTime` (steady clock, ns; default: now): what the
    // drain brings in past that instant is left out.
    void stop(std::optional<int64_t> stopTime = std::nullopt);

    LossCounters lossCounters() const;

    State state() const;
    AudioFormat captureFormat() const;
    int64_t droppedBufferCount() const { return m_dropCounter->value(); }
    uint32_t bufferSize() const { return m_bufferSize; }
    bool voiceProcessingEnabled() const { return m_voiceProcessingEnabled; }

    // The capture's shared timeline (null: none; the capture starts at its own first frame and
    // voice processing has no far end). Set before start().
    void setTimeline(std::shared_ptr<CaptureTimeline> timeline);
    // After start(): whether voice processing runs in this capture, and why not.
    bool voiceProcessingActive() const;
    QString voiceProcessingError() const;

    // Set before start(); later changes do not affect a running capture.
    void setOnConfigurationChange(std::function<void()> callback);
    std::function<void()> onConfigurationChange() const;

    // --- Building blocks of the delivery path (public for tests) ---

    // A private copy with the same format, frame capacity and frame length and the same
    // samples in every plane; null for sample types other than float32/float64/int16/int32.
    static PcmBufferPtr copyBuffer(const PcmBuffer& delivered);
    // The tap callback: copies `delivered` and yields the copy; counts a drop when the stream
    // discarded its oldest buffer to make room. A buffer that cannot be copied is skipped.
    static void deliver(const PcmBuffer& delivered,
                        const AsyncStream<PcmBufferPtr>::Continuation& continuation,
                        DropCounter& drops);
    // The same for a buffer nobody else holds: yields it as it is (no copy).
    static void deliverPrivate(PcmBufferPtr buffer,
                               const AsyncStream<PcmBufferPtr>::Continuation& continuation,
                               DropCounter& drops);

private:
    class RecordSink;
    std::shared_ptr<CaptureTimeline> timeline() const;
    static void deliveryLoop(std::stop_token stop, std::shared_ptr<SPSCByteRingBuffer> ring,
                             std::shared_ptr<ConsumerWakeup> wakeup, AudioFormat format,
                             uint32_t bufferSize,
                             AsyncStream<PcmBufferPtr>::Continuation continuation,
                             std::shared_ptr<DropCounter> drops,
                             std::shared_ptr<CaptureTimeline> timeline,
                             std::unique_ptr<VoiceProcessor> processor,
                             std::shared_ptr<std::atomic<int64_t>> stopTime);

    const uint32_t m_bufferSize;
    const bool m_voiceProcessingEnabled;
    mutable std::mutex m_fieldMutex; // guards m_captureFormat, m_onConfigurationChange, m_state,
                                     // m_counters
    AudioFormat m_captureFormat;
    std::function<void()> m_onConfigurationChange;
    State m_state = State::idle;
    LossCounters m_counters;
    std::shared_ptr<CaptureTimeline> m_timeline;
    bool m_voiceProcessingActive = false;
    QString m_voiceProcessingError;
    std::mutex m_lock; // held for the whole of start() and stop()
    std::shared_ptr<DropCounter> m_dropCounter = std::make_shared<DropCounter>();
    std::shared_ptr<pulse::PulseConnection> m_connection;
    std::shared_ptr<SPSCByteRingBuffer> m_ring;
    std::unique_ptr<RecordSink> m_sink;
    std::unique_ptr<pulse::PulseRecordStream> m_stream;
    std::unique_ptr<pulse::PulseDeviceWatcher> m_watcher;
    std::optional<AsyncStream<PcmBufferPtr>::Continuation> m_continuation;
    std::shared_ptr<std::atomic<int64_t>> m_stopTime; // 0 while running
    std::jthread m_delivery;
};

} // namespace ql
