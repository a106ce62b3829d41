#include "MicCapture.h"

#include "audiotapkit/AudioTapError.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseDeviceWatcher.h"
#include "platform/pulse/PulseRecordStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ql {

namespace {

constexpr auto kDeliveryPollPeriod = std::chrono::milliseconds(5);
constexpr auto kFragment = std::chrono::milliseconds(20);
// Slack between the read callback and the delivery thread, in seconds of audio.
constexpr int64_t kRingSeconds = 2;

} // namespace

// The read callback: copies each fragment into the ring, nothing else. Connection thread only.
class MicCapture::RecordSink final : public pulse::PulseRecordSink
{
public:
    explicit RecordSink(std::shared_ptr<SPSCByteRingBuffer> ring) : m_ring(std::move(ring)) {}
    void fragment(const void* data, size_t bytes) noexcept override
    {
        if (data && bytes > 0) {
            m_ring->push(data, int64_t(bytes));
        }
    }

private:
    std::shared_ptr<SPSCByteRingBuffer> m_ring;
};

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
    stop();
}

AsyncStream<PcmBufferPtr> MicCapture::start()
{
    std::lock_guard guard(m_lock);
    if (state() == State::running) {
        throw AudioTapError::alreadyRunning();
    }
    // Voice processing: accepted and ignored (no echo canceller on this platform yet).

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

    const AudioFormat format(SampleFormat::float32, double(source->rate), source->channels, true);
    const int64_t bytesPerFrame = format.bytesPerFrame();
    const int64_t ringBytes =
        std::max<int64_t>(int64_t(source->rate) * kRingSeconds, int64_t(m_bufferSize) * 2) *
            bytesPerFrame +
        1;
    auto ring = std::make_shared<SPSCByteRingBuffer>(ringBytes);
    auto [stream, continuation] =
        AsyncStream<PcmBufferPtr>::make(BufferingPolicy::bufferingNewest(kStreamBufferLimit));
    std::jthread delivery(&MicCapture::deliveryLoop, ring, format, m_bufferSize, continuation,
                          m_dropCounter);
    auto sink = std::make_unique<RecordSink>(ring);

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
        recordStream.reset();
        delivery.request_stop();
        delivery.join();
        continuation.finish();
        throw AudioTapError::engineStartFailed(e.describe());
    }

    {
        std::lock_guard fields(m_fieldMutex);
        m_captureFormat = format;
        m_state = State::running;
    }
    m_connection = std::move(connection);
    m_ring = std::move(ring);
    m_sink = std::move(sink);
    m_stream = std::move(recordStream);
    m_watcher = std::move(watcher);
    m_continuation = continuation;
    m_delivery = std::move(delivery);
    return stream;
}

void MicCapture::stop()
{
    std::lock_guard guard(m_lock);
    if (state() == State::idle) {
        return;
    }
    m_watcher.reset();
    m_stream.reset(); // no read callback after this
    m_sink.reset();
    // The delivery thread hands out the frames still held, then ends the stream.
    if (m_delivery.joinable()) {
        m_delivery.request_stop();
        m_delivery.join();
    }
    if (m_continuation) {
        m_continuation->finish();
        m_continuation.reset();
    }
    m_ring.reset();
    m_connection.reset();
    std::lock_guard fields(m_fieldMutex);
    m_state = State::idle;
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

void MicCapture::setOnConfigurationChange(std::function<void()> callback)
{
    std::lock_guard guard(m_fieldMutex);
    m_onConfigurationChange = std::move(callback);
}

std::function<void()> MicCapture::onConfigurationChange() const
{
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
        return;
    }
    if (continuation.yield(std::move(copy)) == YieldResult::dropped) {
        drops.increment();
    }
}

void MicCapture::deliveryLoop(std::stop_token stop, std::shared_ptr<SPSCByteRingBuffer> ring,
                              AudioFormat format, uint32_t bufferSize,
                              AsyncStream<PcmBufferPtr>::Continuation continuation,
                              std::shared_ptr<DropCounter> drops)
{
    const int64_t bytesPerFrame = format.bytesPerFrame();
    const int64_t bufferBytes = int64_t(bufferSize) * bytesPerFrame;
    // The buffer the "engine" fills and reuses; what goes out is always a private copy.
    PcmBufferPtr delivered = PcmBuffer::make(format, bufferSize);
    if (!delivered || bytesPerFrame == 0) {
        continuation.finish();
        return;
    }
    while (!stop.stop_requested()) {
        if (ring->availableForRead() < bufferBytes) {
            std::this_thread::sleep_for(kDeliveryPollPeriod);
            continue;
        }
        ring->pop(delivered->plane(0), bufferBytes);
        delivered->setFrameLength(bufferSize);
        deliver(*delivered, continuation, *drops);
    }
    // Final drain: the frames still held, as one last shorter buffer (or several full ones).
    int64_t remaining = ring->availableForRead() / bytesPerFrame * bytesPerFrame;
    while (remaining > 0) {
        const int64_t got = ring->pop(delivered->plane(0), std::min(remaining, bufferBytes));
        if (got <= 0) {
            break;
        }
        delivered->setFrameLength(uint32_t(got / bytesPerFrame));
        deliver(*delivered, continuation, *drops);
        remaining -= got;
    }
    continuation.finish();
}

} // namespace ql
