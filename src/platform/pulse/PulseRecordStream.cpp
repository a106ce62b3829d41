/*
 * Records from one source as 32-bit float and passes the data to a PulseRecordSink. open()
 * connects the stream and waits until it is ready; from then on the read callback on the
 * connection's thread feeds the sink, counts bytes and estimates when the first frame was
 * recorded. Other threads follow progress through the atomic counters, and drain() uses them to
 * wait until the audio still in transit has been delivered.
 */
#include "PulseRecordStream.h"

#include <algorithm>
#include <thread>

namespace ql::pulse {

// Throws PulseStreamError with stage `create` when the stream cannot be set up, and `start` when
// it fails or times out before becoming ready. On a throw the lock is released first, then `self`
// is destroyed and cleans up the stream under a lock of its own.
std::unique_ptr<PulseRecordStream>
PulseRecordStream::open(std::shared_ptr<PulseConnection> connection,
                        const SourceDescription& source, const QString& streamName,
                        PulseRecordSink& sink, std::function<void(Event)> onEvent,
                        std::chrono::milliseconds fragment, const RecordOptions& options)
{
    std::unique_ptr<PulseRecordStream> self(
        new PulseRecordStream(std::move(connection), sink, std::move(onEvent)));
    PulseConnection& conn = *self->m_connection;

    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = source.rate;
    // A channel count of 0 in the options means the source's own count.
    spec.channels = options.channels ? options.channels : source.channels;
    if (!pa_sample_spec_valid(&spec)) {
        throw PulseStreamError(PulseStreamError::Stage::create, PA_ERR_NOTSUPPORTED,
                               pulseMessage(PA_ERR_NOTSUPPORTED));
    }
    pa_channel_map ownMap;
    // A requested channel count gets the default layout for that count. Otherwise the source's
    // layout is used if it fits the spec, and a null map leaves the choice to libpulse.
    const pa_channel_map* map = nullptr;
    if (options.channels) {
        map = pa_channel_map_init_auto(&ownMap, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    } else if (pa_channel_map_compatible(&source.channelMap, &spec)) {
        map = &source.channelMap;
    }
    self->m_spec = spec;
    self->m_bytesPerSecond = double(pa_bytes_per_second(&spec));

    const QByteArray name = streamName.toUtf8();
    const QByteArray device = source.name.toUtf8();
    PulseConnection::Lock lock(conn);
    self->m_stream = pa_stream_new(conn.context(), name.constData(), &spec, map);
    if (!self->m_stream) {
        const int code = pa_context_errno(conn.context());
        throw PulseStreamError(PulseStreamError::Stage::create, code, pulseMessage(code));
    }
    pa_stream_set_state_callback(self->m_stream, &PulseRecordStream::stateCallback, self.get());
    pa_stream_set_read_callback(self->m_stream, &PulseRecordStream::readCallback, self.get());
    pa_stream_set_moved_callback(self->m_stream, &PulseRecordStream::movedCallback, self.get());
    pa_stream_set_overflow_callback(self->m_stream, &PulseRecordStream::overflowCallback,
                                    self.get());

    pa_buffer_attr attr;
    // The value -1 asks the server for its default. Only fragsize shapes a recording; tlength,
    // prebuf and minreq concern playback.
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // For example, 20 ms of 48000 Hz stereo float is 48000 * 8 bytes * 0.02 = 7680 bytes.
    attr.fragsize =
        uint32_t(pa_usec_to_bytes(pa_usec_t(fragment.count()) * PA_USEC_PER_MSEC, &spec));
    // Asks the server to set the device's own latency to suit the fragment size.
    int flags = PA_STREAM_ADJUST_LATENCY;
    if (options.dontMove) {
        flags |= PA_STREAM_DONT_MOVE;
    }
    if (pa_stream_connect_record(self->m_stream, device.constData(), &attr,
                                 pa_stream_flags_t(flags)) < 0) {
        const int code = pa_context_errno(conn.context());
        throw PulseStreamError(PulseStreamError::Stage::create, code, pulseMessage(code));
    }
    {
        // A stalled server must not hold the caller (a stop, a quit) for good.
        const PulseConnection::Deadline deadline(conn, PulseConnection::kReplyLimit);
        // stateCallback() and the deadline both signal the mainloop. The wait gives up the lock,
        // so those callbacks can run.
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(self->m_stream);
            if (state == PA_STREAM_READY) {
                break;
            }
            if (!PA_STREAM_IS_GOOD(state)) {
                const int code = pa_context_errno(conn.context()) ? pa_context_errno(conn.context())
                                                                  : PA_ERR_UNKNOWN;
                throw PulseStreamError(PulseStreamError::Stage::start, code, pulseMessage(code));
            }
            if (deadline.passed()) {
                throw PulseStreamError(PulseStreamError::Stage::start, PA_ERR_TIMEOUT,
                                       pulseMessage(PA_ERR_TIMEOUT));
            }
            pa_threaded_mainloop_wait(conn.mainloop());
        }
    }
    // Set under the lock: failures before this point are thrown from here, later ones reach
    // onEvent as Event::failed.
    self->m_ready = true;
    self->m_sourceIndex = pa_stream_get_device_index(self->m_stream);
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(self->m_stream)) {
        // The server may grant another size than the one asked for, and drain() needs the real
        // one.
        self->m_fragmentBytes = granted->fragsize;
    }
    self->m_format = AudioFormat(SampleFormat::float32, double(spec.rate), spec.channels, true);
    return self;
}

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection,
                                     PulseRecordSink& sink, std::function<void(Event)> onEvent)
    : m_connection(std::move(connection)), m_sink(sink), m_onEvent(std::move(onEvent))
{}

PulseRecordStream::~PulseRecordStream()
{
    // open() may have thrown before the stream was created.
    if (!m_stream) {
        return;
    }
    PulseConnection::Lock lock(*m_connection);
    // Cleared before disconnecting, so that a deliberate close is not reported as a failure and no
    // callback reaches a dying object.
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(m_stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream))) {
        pa_stream_disconnect(m_stream);
    }
    pa_stream_unref(m_stream);
    m_stream = nullptr;
}

// Runs on the connection's thread. Until the first frame's time is settled it takes one timing
// look per call, then hands every readable fragment to the sink between beginRead() and endRead().
void PulseRecordStream::readCallback(pa_stream* stream, size_t, void* self)
{
    auto* me = static_cast<PulseRecordStream*>(self);
    if (me->m_firstFrameTime.load(std::memory_order_relaxed) == 0) {
        // Where the stream's first frame lies on the steady clock: the newest byte the server
        // has handed over was recorded at the latest now, so the first one at the latest
        // (now - everything received / byte rate). Transport and scheduling delays only make a
        // single look later, never earlier: the earliest of the first looks is the estimate.
        // Reading the clock and the readable size neither blocks nor allocates.
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        // Bytes already passed on plus those still waiting in the stream make up everything
        // received so far.
        const int64_t received = me->m_delivered.load(std::memory_order_relaxed) +
                                 int64_t(pa_stream_readable_size(stream));
        // At 384000 bytes per second, 38400 received bytes are 0.1 s; with the clock at 10.0 s the
        // first frame is put at 9.9 s.
        const int64_t estimate = now - int64_t(double(received) * 1e9 / me->m_bytesPerSecond);
        me->m_earliestFirstFrame =
            me->m_timingLooks == 0 ? estimate : std::min(me->m_earliestFirstFrame, estimate);
        if (++me->m_timingLooks >= kTimingLooks) {
            // Zero stands for "not known yet", so the stored time is at least 1.
            const int64_t first = std::max<int64_t>(1, me->m_earliestFirstFrame);
            me->m_firstFrameTime.store(first, std::memory_order_release);
            me->m_sink.firstFrameTime(first);
        }
    }
    me->m_sink.beginRead();
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            break; // error, or nothing left (data null and 0 bytes)
        }
        // Null data with a size above 0 is a hole in the recording. The sink gets it too and must
        // accept a null pointer.
        me->m_sink.fragment(data, bytes);
        if (!data) {
            me->m_holeBytes.fetch_add(int64_t(bytes), std::memory_order_relaxed);
            me->m_holes.fetch_add(1, std::memory_order_relaxed);
        }
        // Holes count as delivered, which keeps the byte count in step with the stream's position.
        // It grows only after fragment() has returned.
        me->m_delivered.fetch_add(int64_t(bytes), std::memory_order_relaxed);
        // Needed after a hole as well, or the next peek would return the same piece again. An
        // empty peek leaves the loop before this, as there is nothing to drop.
        pa_stream_drop(stream);
    }
    me->m_sink.endRead();
}

void PulseRecordStream::stateCallback(pa_stream* stream, void* self)
{
    auto* me = static_cast<PulseRecordStream*>(self);
    // Wakes the loop in open(), which waits for this change of state.
    me->m_connection->signal();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (me->m_ready && !PA_STREAM_IS_GOOD(state)) {
        // Cleared before reporting, so that a failed stream is reported once.
        me->m_ready = false;
        if (me->m_onEvent) {
            me->m_onEvent(Event::failed);
        }
    }
}

void PulseRecordStream::movedCallback(pa_stream*, void* self)
{
    auto* me = static_cast<PulseRecordStream*>(self);
    if (me->m_onEvent) {
        me->m_onEvent(Event::moved);
    }
}

void PulseRecordStream::overflowCallback(pa_stream*, void* self)
{
    static_cast<PulseRecordStream*>(self)->m_overflows.fetch_add(1, std::memory_order_relaxed);
}

bool PulseRecordStream::isRecording() const
{
    PulseConnection::Lock lock(*m_connection);
    return m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY;
}

// Asks the stream rather than remembering the name given to open(), since the server may have
// moved it to another source.
QString PulseRecordStream::sourceName() const
{
    PulseConnection::Lock lock(*m_connection);
    if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        return {};
    }
    const char* name = pa_stream_get_device_name(m_stream);
    return name ? QString::fromUtf8(name) : QString();
}

// Returns true once enough bytes have arrived after the call to cover what was in transit when it
// began. Call it off the connection's thread, because sleeping there would hold up the very
// callbacks it waits for.
bool PulseRecordStream::drain(std::chrono::milliseconds limit)
{
    // Taken before the timing query, so the time that query needs counts against the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Two fragments are the least to wait for. With 7680-byte fragments that is 15360 bytes, or 40
    // ms at 384000 bytes per second; a reported latency of 60 ms raises it to 23040.
    int64_t pending = 2 * int64_t(m_fragmentBytes);
    int64_t start = 0;
    {
        PulseConnection::Lock lock(*m_connection);
        if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY) {
            return false;
        }
        // Read under the lock, so no read callback is halfway through its counting.
        start = deliveredBytes();
        try {
            m_connection->waitFor(pa_stream_update_timing_info(
                m_stream,
                [](pa_stream*, int, void* userdata) {
                    static_cast<PulseConnection*>(userdata)->signal();
                },
                m_connection.get()));
            pa_usec_t latency = 0;
            int negative = 0;
            // An unknown or negative latency leaves the two-fragment minimum in place.
            if (pa_stream_get_latency(m_stream, &latency, &negative) == 0 && !negative) {
                pending = std::max(pending, int64_t(pa_usec_to_bytes(latency, &m_spec)));
            }
        } catch (const PulseConnectError&) {
            return false;
        }
    }
    // The read callback runs on the connection's thread; look at its counter from here.
    while (deliveredBytes() - start < pending) {
        // A stream that stopped recording delivers nothing more, so waiting out the limit would be
        // pointless.
        if (std::chrono::steady_clock::now() >= deadline || !isRecording()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace ql::pulse
