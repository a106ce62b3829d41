#pragma once

#include "contracts/AudioFormat.h"
#include "PulseConnection.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace ql::pulse {

// Receives a record stream's data. Called on the connection's thread, which is treated as a
// real-time thread: implementations must not lock, allocate, log or wait.
class PulseRecordSink
{
public:
    virtual ~PulseRecordSink() = default;
    // One read notification: beginRead(), then each fragment the stream holds, then endRead().
    virtual void beginRead() noexcept {}
    // `data` is null for a hole in the stream (bytes > 0 then counts the missing bytes).
    virtual void fragment(const void* data, size_t bytes) noexcept = 0;
    virtual void endRead() noexcept {}
    // Once per stream, from its PulseRecordStream::kTimingLooks-th read notification: the instant
    // (steady clock, nanoseconds since its epoch) at which the stream's first frame was recorded,
    // estimated from the arrival times of the first notifications and the bytes received by then.
    virtual void firstFrameTime(int64_t steadyNanoseconds) noexcept { (void)steadyNanoseconds; }
};

// Opening a record stream failed at `stage`; the message is "PulseAudio: <library text>".
class PulseStreamError : public PlatformError
{
public:
    enum class Stage
    {
        create,
        start
    };
    PulseStreamError(Stage stage, int code, QString message)
        : PlatformError(std::move(message)), m_stage(stage), m_code(code)
    {}
    Stage stage() const { return m_stage; }
    int code() const { return m_code; }

private:
    Stage m_stage;
    int m_code;
};

// How a record stream is opened.
struct RecordOptions
{
    // Channels to record; 0 = the source's own count and map. 2 asks for front-left/right:
    // the server mixes any other layout down.
    uint8_t channels = 0;
    // PA_STREAM_DONT_MOVE: the server never moves the stream (nor lets anyone move it); when
    // its source goes away the stream fails instead of landing on another source.
    bool dontMove = false;
};

// A record stream on one source in 32-bit float (little-endian, interleaved) at the source's
// own rate, channel count and channel map (or the channels of RecordOptions), with small
// fragments (PA_STREAM_ADJUST_LATENCY) and no media role. The instant at which the first frame
// was recorded is placed on the steady clock (sink's firstFrameTime(), firstFrameTime()): the
// server's own timing information proved off by up to tens of milliseconds at a stream's start
// (its first reports predate the stream's flow), so the estimate comes from arrival times. Holes
// the server reports reach the sink as fragments without data. Destroying it disconnects the
// stream; no sink or event call happens after the destructor returns. open() and drain() block and
// must not run on the connection's own thread; the destructor and the counters may be used from any
// thread.
class PulseRecordStream
{
public:
    enum class Event
    {
        moved,  // the server moved the stream to another source
        failed, // the server killed the stream (source removed, server error)
    };

    // Opens the stream and waits until it records. `sink` must outlive the stream; `onEvent`
    // runs on the connection's thread. Throws PulseStreamError.
    static std::unique_ptr<PulseRecordStream>
    open(std::shared_ptr<PulseConnection> connection, const SourceDescription& source,
         const QString& streamName, PulseRecordSink& sink, std::function<void(Event)> onEvent = {},
         std::chrono::milliseconds fragment = std::chrono::milliseconds(20),
         const RecordOptions& options = {});

    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // Interleaved float32 at the source's rate and channel count.
    const AudioFormat& format() const { return m_format; }
    // Index of the source the stream records from (at open).
    uint32_t sourceIndex() const { return m_sourceIndex; }
    // Fragment size the server granted, in bytes.
    uint32_t fragmentBytes() const { return m_fragmentBytes; }

    // Waits until the stream has delivered what its source recorded before the call (the
    // latency the server reports, at least two fragments), for at most `limit`. Returns false
    // when the limit passed first or the stream is no longer recording.
    bool drain(std::chrono::milliseconds limit);
    // The name of the source the stream records from now (empty once it failed).
    QString sourceName() const;
    // False once the server killed the stream.
    bool isRecording() const;

    // Relaxed counters: bytes handed to the sink (holes included), bytes of holes and their
    // number, and the server's overflow notices (data it had to throw away).
    int64_t deliveredBytes() const { return m_delivered.load(std::memory_order_relaxed); }
    int64_t holeBytes() const { return m_holeBytes.load(std::memory_order_relaxed); }
    int64_t holeCount() const { return m_holes.load(std::memory_order_relaxed); }
    int64_t overflowCount() const { return m_overflows.load(std::memory_order_relaxed); }
    // Read notifications (~one fragment each) looked at for the first-frame estimate.
    static constexpr int kTimingLooks = 5;
    // The steady-clock instant (ns) at which the source recorded the stream's first frame, or
    // 0 before the stream's kTimingLooks-th read notification.
    int64_t firstFrameTime() const { return m_firstFrameTime.load(std::memory_order_acquire); }

private:
    PulseRecordStream(std::shared_ptr<PulseConnection> connection, PulseRecordSink& sink,
                      std::function<void(Event)> onEvent);
    static void readCallback(pa_stream* stream, size_t bytes, void* self);
    static void stateCallback(pa_stream* stream, void* self);
    static void movedCallback(pa_stream* stream, void* self);
    static void overflowCallback(pa_stream* stream, void* self);

    std::shared_ptr<PulseConnection> m_connection;
    PulseRecordSink& m_sink;
    std::function<void(Event)> m_onEvent;
    pa_stream* m_stream = nullptr;
    AudioFormat m_format;
    uint32_t m_sourceIndex = PA_INVALID_INDEX;
    uint32_t m_fragmentBytes = 0;
    pa_sample_spec m_spec{};
    bool m_ready = false; // connection thread only (under the lock)
    std::atomic<int64_t> m_delivered{0};
    std::atomic<int64_t> m_holeBytes{0};
    std::atomic<int64_t> m_holes{0};
    std::atomic<int64_t> m_overflows{0};
    std::atomic<int64_t> m_firstFrameTime{0};
    // Connection thread only: the first-frame estimate over the first read notifications.
    double m_bytesPerSecond = 1;
    int m_timingLooks = 0;
    int64_t m_earliestFirstFrame = 0;
};

} // namespace ql::pulse
