#pragma once

#include "contracts/AudioFormat.h"
#include "PulseConnection.h"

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

// A record stream on one source in 32-bit float (little-endian, interleaved) at the source's
// own rate, channel count and channel map, with small fragments (PA_STREAM_ADJUST_LATENCY) and
// no media role. Destroying it disconnects the stream; no sink or event call happens after the
// destructor returns. open() blocks and must not run on the connection's own thread; the
// destructor may run on any thread.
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
         std::chrono::milliseconds fragment = std::chrono::milliseconds(20));

    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // Interleaved float32 at the source's rate and channel count.
    const AudioFormat& format() const { return m_format; }
    // Index of the source the stream records from (at open).
    uint32_t sourceIndex() const { return m_sourceIndex; }
    // Fragment size the server granted, in bytes.
    uint32_t fragmentBytes() const { return m_fragmentBytes; }

private:
    PulseRecordStream(std::shared_ptr<PulseConnection> connection, PulseRecordSink& sink,
                      std::function<void(Event)> onEvent);
    static void readCallback(pa_stream* stream, size_t bytes, void* self);
    static void stateCallback(pa_stream* stream, void* self);
    static void movedCallback(pa_stream* stream, void* self);

    std::shared_ptr<PulseConnection> m_connection;
    PulseRecordSink& m_sink;
    std::function<void(Event)> m_onEvent;
    pa_stream* m_stream = nullptr;
    AudioFormat m_format;
    uint32_t m_sourceIndex = PA_INVALID_INDEX;
    uint32_t m_fragmentBytes = 0;
    bool m_ready = false; // connection thread only (under the lock)
};

} // namespace ql::pulse
