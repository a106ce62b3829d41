/*
 * Records the default PulseAudio source and hands the sound out as a stream of PCM buffers.
 * Fragments go from the connection's read callback through RecordSink into a byte ring;
 * deliveryLoop(), on its own thread, takes whole buffers from the ring and feeds them to a
 * MicDelivery, which holds the optional voice processor. start() builds this chain from the
 * reading end to the recording end, and stop() takes it down from the recording end, so that what
 * was recorded still reaches the stream. m_lock serialises start() and stop(), while m_fieldMutex
 * guards the fields that other threads query.
 */
#include "MicCapture.h"

#include "audiotapkit/AudioTapError.h"
#include "audiotapkit/CaptureTimeline.h"
#include "audiotapkit/MicDelivery.h"
#include "audiotapkit/VoiceProcessor.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseDeviceWatcher.h"
#include "platform/pulse/PulseRecordStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ql {

namespace {

constexpr auto kFragment = std::chrono::milliseconds(20);
// Slack between the read callback and the delivery thread, in seconds of audio.
constexpr int64_t kRingSeconds = 2;

} // namespace

// The read callback: copies each fragment into the ring and, at the end of the callback, wakes
// the delivery thread when a whole buffer is stored. Connection thread only.
class MicCapture::RecordSink final : public pulse::PulseRecordSink
{
public:
    RecordSink(std::shared_ptr<SPSCByteRingBuffer> ring, std::shared_ptr<ConsumerWakeup> wakeup,
               std::shared_ptr<CaptureTimeline> timeline)
        : m_ring(std::move(ring)), m_wakeup(std::move(wakeup)), m_timeline(std::move(timeline))
    {}
    void firstFrameTime(int64_t steadyNanoseconds) noexcept override
    {
        if (m_timeline) {
            m_timeline->reportFirstFrame(CaptureTimeline::Source::mic, steadyNanoseconds);
        }
    }
    void fragment(const void* data, size_t bytes) noexcept override
    {
        if (bytes == 0) {
            return;
        }
        if (data) {
            // The result is not looked at here: the ring counts the pushes it refuses, and stop()
            // adds that count to the loss counters.
            m_ring->push(data, int64_t(bytes));
        } else {
            m_ring->pushSilence(int64_t(bytes)); // a gap the server reported keeps its length
        }
    }
    void endRead() noexcept override
    {
        // Seen from here the count is an upper bound: at worst a needless wake-up.
        m_wakeup->notifyIfAtLeast(m_ring->availableForRead());
    }

private:
    std::shared_ptr<SPSCByteRingBuffer> m_ring;
    std::shared_ptr<ConsumerWakeup> m_wakeup;
    std::shared_ptr<CaptureTimeline> m_timeline;
};

// A buffer size of 0 is raised to 1, because the wake-up threshold, the scratch buffer and the
// delivery loop's reads are all multiples of it. The format set here is provisional; start() looks
// the source up again and replaces it.
MicCapture::MicCapture(uint32_t bufferSize, bool voiceProcessingEnabled)
    : m_bufferSize(std::max<uint32_t>(bufferSize, 1)),
      m_voiceProcessingEnabled(voiceProcessingEnabled),
      m_captureFormat(SampleFormat::float32, 48000.0, 1, true)
{
    try {
        auto connection = pulse::PulseConnection::shared();
        const auto defaults = connection->serverDefaults();
        if (!defaults.sourceName.isEmpty()) {
            if (auto source = connection->sourceByName(defaults.sourceName)) {
                m_captureFormat = AudioFormat(SampleFormat::float32, double(source->rate),
                                              source->channels, true);
            }
        }
    } catch (const QuorumError&) {
        // No server yet: start() reports it.
    }
}

MicCapture::~MicCapture()
{
    // Without this call the members would be destroyed in reverse order, and m_delivery, declared
    // last, would be joined before the record stream had been drained.
    stop();
}

AsyncStream<PcmBufferPtr> MicCapture::start()
{
    // Lock order is m_lock first, then m_fieldMutex, which state() takes on the next line. Until
    // the stream and the watcher both exist, everything lives in local variables, so a throw
    // leaves the members as they were.
    std::lock_guard guard(m_lock);
    if (state() == State::running) {
        throw AudioTapError::alreadyRunning();
    }
    std::shared_ptr<pulse::PulseConnection> connection;
    std::optional<pulse::SourceDescription> source;
    QString defaultSource;
    try {
        connection = pulse::PulseConnection::shared();
        defaultSource = connection->serverDefaults().sourceName;
        if (defaultSource.isEmpty()) {
            throw AudioTapError::engineStartFailed(
                QStringLiteral("PulseAudio: the sound server has no default source"));
        }
        source = connection->sourceByName(defaultSource);
        if (!source) {
            throw AudioTapError::engineStartFailed(QStringLiteral("PulseAudio: no source named ") +
                                                   defaultSource);
        }
    } catch (const pulse::PulseConnectError& e) {
        throw AudioTapError::engineStartFailed(e.describe());
    }

    // Voice processing works at rates with whole 10 ms frames up to 48 kHz: any other rate is
    // recorded at 48 kHz (the server resamples).
    if (m_voiceProcessingEnabled &&
        (VoiceProcessor::frameSize(int(source->rate)) == 0 || source->rate > 48000)) {
        // For example, 96000 Hz is over the limit and 11025 Hz would need 110.25 frames per 10 ms,
        // so both become 48000. The format, the processor, the ring size and the stream opened
        // below all follow this changed value.
        source->rate = 48000;
    }
    const AudioFormat format(SampleFormat::float32, double(source->rate), source->channels, true);
    std::unique_ptr<VoiceProcessor> processor;
    QString processorError;
    if (m_voiceProcessingEnabled) {
        processor = VoiceProcessor::create(int(source->rate), &processorError);
    }
    // Read now, because the processor is moved into the delivery thread below and the pointer here
    // is null afterwards.
    const bool processing = processor != nullptr;
    const std::shared_ptr<CaptureTimeline> timeline = this->timeline();
    const int64_t bytesPerFrame = format.bytesPerFrame();
    // At 48 kHz with 4096-frame buffers the two seconds win: 96000 frames against 8192. With
    // 100000-frame buffers the second term wins with 200000 frames; a ring smaller than one buffer
    // could never reach the wake-up threshold.
    const int64_t ringBytes =
        std::max<int64_t>(int64_t(source->rate) * kRingSeconds, int64_t(m_bufferSize) * 2) *
            bytesPerFrame +
        1;
    auto ring = std::make_shared<SPSCByteRingBuffer>(ringBytes);
    auto [stream, continuation] =
        AsyncStream<PcmBufferPtr>::make(BufferingPolicy::bufferingNewest(kStreamBufferLimit));
    // The delivery thread sleeps until the ring holds one whole buffer (or a stop is requested).
    auto wakeup = std::make_shared<ConsumerWakeup>(int64_t(m_bufferSize) * bytesPerFrame);
    auto stopTime = std::make_shared<std::atomic<int64_t>>(0);
    // The thread starts before recording does, so it is ready for the first fragment.
    // deliveryLoop() is static and gets copies or shared ownership of all it uses, never this
    // object; std::jthread supplies the stop token as its first argument.
    std::jthread delivery(&MicCapture::deliveryLoop, ring, wakeup, format, m_bufferSize,
                          continuation, m_dropCounter, timeline, std::move(processor), stopTime);
    auto sink = std::make_unique<RecordSink>(ring, wakeup, timeline);

    // The callback in place now is the one the running capture calls.
    const std::function<void()> onChange = onConfigurationChange();
    std::unique_ptr<pulse::PulseRecordStream> recordStream;
    std::unique_ptr<pulse::PulseDeviceWatcher> watcher;
    try {
        recordStream = pulse::PulseRecordStream::open(
            connection, *source, QStringLiteral("microphone capture"), *sink,
            [onChange](pulse::PulseRecordStream::Event) {
                if (onChange) {
                    onChange();
                }
            },
            kFragment);
        watcher = std::make_unique<pulse::PulseDeviceWatcher>(
            connection, defaultSource, recordStream->sourceIndex(), onChange);
    } catch (const QuorumError& e) {
        // The stream goes first, since it calls into the local sink and fills the ring. Only then
        // is the delivery thread stopped and joined, and the caller gets the exception instead of
        // a stream.
        recordStream.reset();
        delivery.request_stop();
        delivery.join();
        continuation.finish();
        throw AudioTapError::engineStartFailed(e.describe());
    }

    {
        // A separate short lock, so that state() or captureFormat() on another thread does not
        // have to wait for a start() or a draining stop() that holds m_lock.
        std::lock_guard fields(m_fieldMutex);
        m_captureFormat = format;
        m_state = State::running;
        m_voiceProcessingActive = processing;
        m_voiceProcessingError = m_voiceProcessingEnabled ? processorError : QString();
    }
    m_connection = std::move(connection);
    m_ring = std::move(ring);
    m_sink = std::move(sink);
    m_stream = std::move(recordStream);
    m_watcher = std::move(watcher);
    m_continuation = continuation;
    m_stopTime = std::move(stopTime);
    m_delivery = std::move(delivery);
    return stream;
}

void MicCapture::stop(std::optional<int64_t> stopTime)
{
    std::lock_guard guard(m_lock);
    if (state() == State::idle) {
        return;
    }
    // Stored before the drain, so the delivery thread already knows where to end when the drained
    // fragments arrive. Stored later, sound from after the stop could have been handed out by
    // then.
    m_stopTime->store(stopTime ? *stopTime : CaptureTimeline::steadyNow(),
                      std::memory_order_release);
    m_watcher.reset();
    if (m_stream) {
        m_stream->drain(kDrainLimit); // what the source recorded before the stop
        std::lock_guard fields(m_fieldMutex);
        // Added up while the stream still exists, as its counts go with it. The totals run on over
        // later captures.
        m_counters.gapBytes += m_stream->holeBytes();
        m_counters.serverOverflows += m_stream->overflowCount();
    }
    m_stream.reset(); // no read callback after this
    // The stream was opened with a reference to the sink, so the sink must outlive it.
    m_sink.reset();
    // The delivery thread hands out the frames still held, then ends the stream.
    if (m_delivery.joinable()) {
        // Comes after the stream is gone: the ring gets no more data, and the loop's final drain
        // can work from a fixed amount.
        m_delivery.request_stop();
        m_delivery.join();
    }
    if (m_continuation) {
        m_continuation->finish();
        m_continuation.reset();
    }
    // Held to the end of the function, so a thread that sees State::idle after a run also finds
    // that run's counters complete.
    std::lock_guard fields(m_fieldMutex);
    m_counters.refusedPushes += m_ring->droppedPushCount();
    m_ring.reset();
    m_connection.reset();
    m_state = State::idle;
}

MicCapture::LossCounters MicCapture::lossCounters() const
{
    std::lock_guard guard(m_fieldMutex);
    LossCounters counters = m_counters;
    // Drops are counted live by the delivery thread under the counter's own lock. The other three
    // fields grow only in stop(), so during a capture they show earlier runs.
    counters.streamDrops = m_dropCounter->value();
    return counters;
}

MicCapture::State MicCapture::state() const
{
    std::lock_guard guard(m_fieldMutex);
    return m_state;
}

AudioFormat MicCapture::captureFormat() const
{
    std::lock_guard guard(m_fieldMutex);
    return m_captureFormat;
}

void MicCapture::setTimeline(std::shared_ptr<CaptureTimeline> timeline)
{
    std::lock_guard guard(m_fieldMutex);
    m_timeline = std::move(timeline);
}

std::shared_ptr<CaptureTimeline> MicCapture::timeline() const
{
    std::lock_guard guard(m_fieldMutex);
    return m_timeline;
}

bool MicCapture::voiceProcessingActive() const
{
    // stop() does not reset this, so after a capture it still tells how the last successful
    // start() went.
    std::lock_guard guard(m_fieldMutex);
    return m_voiceProcessingActive;
}

QString MicCapture::voiceProcessingError() const
{
    std::lock_guard guard(m_fieldMutex);
    return m_voiceProcessingError;
}

void MicCapture::setOnConfigurationChange(std::function<void()> callback)
{
    std::lock_guard guard(m_fieldMutex);
    m_onConfigurationChange = std::move(callback);
}

std::function<void()> MicCapture::onConfigurationChange() const
{
    // Returns a copy, so the caller can run the callback without holding the mutex.
    std::lock_guard guard(m_fieldMutex);
    return m_onConfigurationChange;
}

PcmBufferPtr MicCapture::copyBuffer(const PcmBuffer& delivered)
{
    const AudioFormat& format = delivered.format();
    if (format.bytesPerSample() == 0) {
        return nullptr;
    }
    PcmBufferPtr copy = PcmBuffer::make(format, delivered.frameCapacity());
    if (!copy) {
        return nullptr;
    }
    copy->setFrameLength(delivered.frameLength());
    // Only frames in use are copied, not the whole capacity: 1000 frames of mono float32 in a
    // 4096-frame buffer move 4000 bytes.
    const size_t bytes = size_t(delivered.frameLength()) * size_t(format.bytesPerFrame());
    for (uint32_t p = 0; p < delivered.planeCount(); ++p) {
        std::memcpy(copy->plane(p), delivered.plane(p), bytes);
    }
    return copy;
}

void MicCapture::deliver(const PcmBuffer& delivered,
                         const AsyncStream<PcmBufferPtr>::Continuation& continuation,
                         DropCounter& drops)
{
    PcmBufferPtr copy = copyBuffer(delivered);
    if (!copy) {
        // A failed copy is not counted as a drop; the counter stands only for buffers the stream
        // discarded.
        return;
    }
    deliverPrivate(std::move(copy), continuation, drops);
}

void MicCapture::deliverPrivate(PcmBufferPtr buffer,
                                const AsyncStream<PcmBufferPtr>::Continuation& continuation,
                                DropCounter& drops)
{
    if (continuation.yield(std::move(buffer)) == YieldResult::dropped) {
        drops.increment();
    }
}

void MicCapture::deliveryLoop(std::stop_token stop, std::shared_ptr<SPSCByteRingBuffer> ring,
                              std::shared_ptr<ConsumerWakeup> wakeup, AudioFormat format,
                              uint32_t bufferSize,
                              AsyncStream<PcmBufferPtr>::Continuation continuation,
                              std::shared_ptr<DropCounter> drops,
                              std::shared_ptr<CaptureTimeline> timeline,
                              std::unique_ptr<VoiceProcessor> processor,
                              std::shared_ptr<std::atomic<int64_t>> stopTime)
{
    const int64_t bytesPerFrame = format.bytesPerFrame();
    const int64_t bufferBytes = int64_t(bufferSize) * bytesPerFrame;
    // Also keeps the divisions by bytesPerFrame below from dividing by zero. The stream is
    // finished here too, so that its reader does not wait for buffers that will not come.
    if (!format.isValid() || bytesPerFrame == 0) {
        continuation.finish();
        return;
    }
    MicDelivery out(format, bufferSize, continuation, drops, timeline, std::move(processor));
    // Counted in floats, not frames: 4096 stereo float32 frames are 32768 bytes, so 8192 elements.
    std::vector<float> scratch(size_t(bufferBytes / int64_t(sizeof(float))));
    // Moves the ring's whole frames (at most one buffer's worth per call) into the delivery.
    bool ending = false;
    const auto take = [&](int64_t bytes) -> int64_t {
        if (!ending && timeline) {
            if (const int64_t at = stopTime->load(std::memory_order_acquire); at > 0) {
                // Set before the position is known, so the end is worked out once, on the first
                // call that sees a stop time. When the timeline gives no position, no end is set
                // and all held audio goes out.
                ending = true;
                const auto stopAt =
                    timeline->positionAt(CaptureTimeline::Source::mic, at, format.sampleRate());
                const int64_t slack =
                    CaptureTimeline::kStopSlack.count() * int64_t(format.sampleRate()) / 1000;
                // Audio already past the stop's instant: the first-frame time was late, and
                // cutting there would lose audio recorded before the stop.
                if (stopAt && out.position() <= *stopAt + slack) {
                    out.endAt(*stopAt + slack);
                }
            }
        }
        // Rounds down to whole frames so that channels stay aligned between calls: with 8-byte
        // frames, 1003 bytes become 1000.
        bytes = std::min(bytes, bufferBytes) / bytesPerFrame * bytesPerFrame;
        const int64_t got = bytes > 0 ? ring->pop(scratch.data(), bytes) : 0;
        if (got > 0) {
            out.feed(scratch.data(), got / bytesPerFrame);
        }
        return got;
    };
    {
        // A stop request wakes the sleeping thread (runs on the requesting thread).
        const std::stop_callback wakeOnStop(stop, [&wakeup] { wakeup->notify(); });
        if (timeline) {
            // Has to precede the first feed(), since this silence moves all captured audio to its
            // place on the timeline.
            out.silence(
                timeline->leadingFrames(CaptureTimeline::Source::mic, format.sampleRate(), stop));
        }
        for (;;) {
            // Read the sequence before looking at the ring: a push after the look changes it,
            // so the wait below cannot miss that push.
            const uint32_t seen = wakeup->sequence();
            // Checked after the sequence was read, for the same reason: a stop requested from here
            // on runs wakeOnStop, whose notify() ends the wait below.
            if (stop.stop_requested()) {
                break;
            }
            // The same amount as the threshold start() gave the ConsumerWakeup. The two must stay
            // equal, or the thread would be woken too early or left asleep with a full buffer
            // waiting.
            if (ring->availableForRead() < bufferBytes) {
                wakeup->waitForChange(seen);
                continue;
            }
            if (take(bufferBytes) <= 0) {
                break; // cannot happen: the format was checked above
            }
            out.drain(false);
        }
    }
    // Final drain: the frames still held, then a last shorter buffer.
    int64_t remaining = ring->availableForRead() / bytesPerFrame * bytesPerFrame;
    // take() moves at most one buffer per call: 10000 held frames with a buffer size of 4096 go in
    // steps of 4096, 4096 and 1808.
    while (remaining > 0) {
        const int64_t got = take(remaining);
        if (got <= 0) {
            break;
        }
        remaining -= got;
    }
    out.drain(true);
    out.logVoiceProcessing();
    // Last, because the buffers from the final drain must be yielded before the stream ends.
    continuation.finish();
}

} // namespace ql
