#pragma once

#include "audiotapkit/ConsumerWakeup.h"
#include "audiotapkit/SPSCByteRingBuffer.h"
#include "contracts/AsyncStream.h"
#include "contracts/AudioFormat.h"
#include "contracts/PcmBuffer.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace ql {

namespace pulse {
class PulseConnection;
class PulseRecordStream;
struct SourceDescription;
} // namespace pulse
class SystemOutputFollower;
class CaptureTimeline;
class TapTimelineLedger;

// Captures what the computer plays: a record stream on the monitor of the sound server's
// default sink (the sink's own monitor source), in 32-bit float stereo (the server mixes other
// layouts down) at the device's rate, interleaved, with ~20 ms fragments.
//
// The stream follows the output: the server may not move it on its own (so a removed output
// never lands it on the microphone); when the default sink changes, or its device goes away,
// a new stream on the new default sink's monitor takes over in the same format, placed by its
// own first-frame time (the hole between the two is silence). When no output device is left
// (or the only one left is the microphone's own), the capture records silence and waits up to
// kOutputWait for a new default before onOutputLost is called.
//
// The capture keeps the wall-clock timeline whatever happens: gaps the server reports and
// pushes the full ring refuses are counted on the real-time side and become silence of their
// length in the consumer (SystemTapConsumer); at stop the stream is drained (what the server
// recorded before the stop is still handed out) and the capture lasts up to the stop.
//
// The stream's read callback runs on the sound server connection's thread and is treated as a
// real-time path: it only probes for silence, copies bytes into the ring buffer and bumps
// relaxed counters (no lock, no allocation, no logging); when the ring holds kWakeChunks
// chunks it wakes the consumer (ConsumerWakeup: a futex wake, only when the consumer sleeps).
// The consumer thread sleeps until then (no polling), cuts the byte stream into ~20 ms buffers
// and hands them out through an AsyncStream that keeps about a minute of undelivered buffers,
// so that a stalled writer loses nothing (past that the oldest go, counted).
//
// With a timeline, the first buffer starts at the timeline's start (silence as long as the
// microphone's first frame was recorded before this one's), and every frame handed out is also
// appended, mixed down to mono, to the timeline's far-end reference for the microphone's echo
// canceller.
//
// Threading: start() and stop() may be called from any thread and serialise on an internal
// lock; the counters and captureFormat() may be read from any thread at any time. One object
// per capture: the ring and the counters are never reset.
class SystemAudioTap
{
public:
    static constexpr int64_t kRingCapacityBytes = 768000;
    // About 60 s of ~20 ms buffers: a writer stalled that long loses no audio.
    static constexpr size_t kStreamBufferLimit = 3000;
    // How long the capture bridges a moment with no output device to record.
    static constexpr std::chrono::milliseconds kOutputWait{2000};
    // How long a stream taking over may take to report its first-frame time.
    static constexpr std::chrono::milliseconds kFirstFrameWait{500};
    static constexpr int kSilenceProbeSamples = 16;
    // The consumer is woken once this many ~20 ms chunks are stored (~60 ms: three chunks per
    // wake-up of the consumer and, mostly, of the capture service's writer behind it; still
    // below the 100 ms level period and the microphone's ~85 ms buffers).
    static constexpr int64_t kWakeChunks = 3;
    static constexpr std::chrono::milliseconds kDrainLimit{400};

    // Throws AudioTapError::streamFormatUnavailable(-1) if the placeholder format is refused.
    SystemAudioTap();
    // Performs stop().
    ~SystemAudioTap();
    SystemAudioTap(const SystemAudioTap&) = delete;
    SystemAudioTap& operator=(const SystemAudioTap&) = delete;

    // Connects (or reuses the shared connection), resolves the default sink's monitor, opens
    // the record stream and starts the consumer. Blocks until the stream records or fails.
    // Throws AudioTapError (alreadyRunning, tapCreationFailed when the monitor cannot be
    // resolved, ioProcCreationFailed when the stream cannot be created, deviceStartFailed when
    // it fails to start) or PlatformError with the sound server's message when no connection
    // can be made. After a failure nothing is left behind and start() may be called again.
    AsyncStream<PcmBufferPtr> start();

    // Drains the record stream (what the server recorded before the call, for at most
    // kDrainLimit), stops it, lets the consumer hand out what the ring still holds (whole
    // frames) up to the stop's instant (silence where no stream delivered), then ends the
    // stream. Logs the counters. Does nothing when not running. `stopTime` (steady clock, ns):
    // the instant the capture as a whole was asked to stop (default: now).
    void stop(std::optional<int64_t> stopTime = std::nullopt);

    // The capture's shared timeline (null: none). Set before start().
    void setTimeline(std::shared_ptr<CaptureTimeline> timeline);

    // Called (on a thread of the tap's) when no output device is left to record. Quick, any
    // thread; must not call start() or stop(). Set before start().
    void setOnOutputLost(std::function<void()> callback);
    // Name of the source recorded now; empty when not running or no stream records.
    QString sourceName() const;
    // Counters of what did not reach the capture as sound: gaps the server reported (filled
    // with silence), its overflow notices, and buffers the stream discarded for a slow reader.
    int64_t gapBytes() const;
    int64_t serverOverflowCount() const;
    int64_t streamDropCount() const;

    bool isRunning() const;

    // Before start(): float32, 48000 Hz, 2 channels, non-interleaved placeholder. After a
    // successful start(): the recorded stream's format (interleaved float32).
    AudioFormat captureFormat() const;

    // Relaxed atomic reads, any thread.
    int64_t droppedPushCount() const;
    int64_t ioProcCallCount() const;
    int64_t nonZeroBufferCount() const;
    int64_t receivedBytesTotal() const;

    struct FlowSnapshot
    {
        int64_t callCount = 0;
        int64_t bytesReceived = 0;
        friend bool operator==(const FlowSnapshot&, const FlowSnapshot&) = default;
    };
    // Two independent relaxed loads (not a consistent pair); for the capture watchdog.
    FlowSnapshot flowSnapshot() const;

    // --- Building blocks of the real-time callback and the consumer (public for tests) ---

    struct CounterBox
    {
        std::atomic<int64_t> value{0};
    };

    // What the real-time callback holds: the ring, the three counters, the consumer's
    // wake-up (may be null: nobody is woken) and the ledger of lost bytes, never the tap.
    struct CallbackContext
    {
        std::shared_ptr<SPSCByteRingBuffer> ring;
        std::shared_ptr<CounterBox> ioProcCalls;
        std::shared_ptr<CounterBox> nonZeroBuffers;
        std::shared_ptr<CounterBox> receivedBytes;
        std::shared_ptr<ConsumerWakeup> wakeup;
        std::shared_ptr<TapTimelineLedger> ledger;
    };

    // One buffer of one callback: data null with byteSize > 0 is a gap (stored as that many
    // zero bytes); byteSize 0 entries are skipped.
    struct RawBuffer
    {
        const void* data = nullptr;
        int64_t byteSize = 0;
    };

    // One callback over a list of buffers: counts the call, probes the first 16 floats of each
    // buffer until a non-zero sample is found, pushes each buffer whole or, when it does not
    // fit, notes it in the ledger as lost (a gap is always noted as lost: no bytes of silence
    // are stored), and adds its size to the byte total; at the end wakes the consumer when the
    // ring holds the wake-up's threshold. Real-time safe.
    static void processCallback(const CallbackContext& context,
                                std::span<const RawBuffer> buffers) noexcept;

    // Frames per consumer chunk: max(256, sampleRate / 50).
    static int64_t chunkFrames(const AudioFormat& format);
    // Builds a buffer of `format` from `count` bytes (whole frames); null when the format has
    // no frame size, the count holds no frame or the buffer cannot be made.
    static PcmBufferPtr makeBuffer(const AudioFormat& format, const std::byte* bytes,
                                   int64_t count);
    // The stop-time log lines for these counter values ("audio" category).
    static void logStopCounters(int64_t ioProcCalls, int64_t nonZeroBuffers, int64_t bytesReceived,
                                int64_t droppedPushes);

private:
    class RecordSink;
    std::unique_ptr<pulse::PulseRecordStream> openStream(const pulse::SourceDescription& source,
                                                         RecordSink& sink);
    void followOutput(const std::optional<pulse::SourceDescription>& target);
    void bridgeLostOutput();
    void retireStream();

    mutable std::mutex m_formatMutex; // guards m_captureFormat for readers outside start/stop
    AudioFormat m_captureFormat;
    std::function<void()> m_onOutputLost;        // guarded by m_formatMutex
    std::shared_ptr<CaptureTimeline> m_timeline; // guarded by m_formatMutex
    std::shared_ptr<pulse::PulseConnection> m_connection;
    std::unique_ptr<SystemOutputFollower> m_follower;
    std::function<void()> m_poke; // asks the follower for a look; safe after it is gone
    std::function<void(std::chrono::milliseconds)> m_pokeAfter; // the same, later
    mutable std::mutex m_streamMutex; // guards the stream, its sink and the fields below
    std::unique_ptr<RecordSink> m_sink;
    std::unique_ptr<pulse::PulseRecordStream> m_stream;
    CallbackContext m_activeCallback; // the running capture's, with its wake-up
    bool m_outputLost = false;
    std::optional<std::chrono::steady_clock::time_point> m_outputGoneSince;
    int64_t m_retiredGapBytes = 0; // of streams already replaced
    int64_t m_retiredOverflows = 0;
    std::shared_ptr<CounterBox> m_streamDrops = std::make_shared<CounterBox>();
    std::optional<AsyncStream<PcmBufferPtr>::Continuation> m_continuation;
    std::jthread m_consumer;
    std::atomic<bool> m_running{false};
    std::mutex m_lock; // held for the whole of start() and stop()
    CallbackContext m_callback;
    int64_t m_bytesPerFrame = 0;
};

} // namespace ql
