#include "SystemAudioTap.h"

#include "audiotapkit/AudioTapError.h"
#include "audiotapkit/CaptureTimeline.h"
#include "audiotapkit/SystemOutputFollower.h"
#include "audiotapkit/SystemTapConsumer.h"
#include "audiotapkit/TapTimelineLedger.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseRecordStream.h"
#include "platform/system/LogCategories.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

namespace ql {

namespace {

constexpr auto kFragment = std::chrono::milliseconds(20);

// The steps of one real-time callback: count the call, probe, push, count the bytes.
class CallbackPass
{
public:
    explicit CallbackPass(const SystemAudioTap::CallbackContext& context) noexcept
        : m_context(context)
    {
        m_context.ioProcCalls->value.fetch_add(1, std::memory_order_relaxed);
    }

    void buffer(const void* data, int64_t byteSize) noexcept
    {
        if (byteSize <= 0) {
            return;
        }
        if (!data) {
            // A gap the server reported: the consumer puts silence of its length in its place.
            m_context.ledger->noteLost(byteSize);
            m_context.receivedBytes->value.fetch_add(byteSize, std::memory_order_relaxed);
            return;
        }
        if (!m_nonZero) {
            const auto* bytes = static_cast<const std::byte*>(data);
            const int64_t probe =
                std::min<int64_t>(SystemAudioTap::kSilenceProbeSamples, byteSize / 4);
            for (int64_t i = 0; i < probe; ++i) {
                float sample;
                std::memcpy(&sample, bytes + i * 4, sizeof sample);
                if (sample != 0.0f) { // -0.0f compares equal to 0.0f: silence
                    m_nonZero = true;
                    break;
                }
            }
        }
        if (m_context.ring->push(data, byteSize)) {
            m_context.ledger->notePushed(byteSize);
        } else {
            m_context.ledger->noteLost(byteSize); // the full ring refused it: kept as time
        }
        m_context.receivedBytes->value.fetch_add(byteSize, std::memory_order_relaxed);
    }

    void finish() noexcept
    {
        if (m_nonZero) {
            m_context.nonZeroBuffers->value.fetch_add(1, std::memory_order_relaxed);
        }
        if (m_context.wakeup) {
            // Seen from here the count is an upper bound: at worst a needless wake-up.
            m_context.wakeup->notifyIfAtLeast(m_context.ring->availableForRead());
        }
    }

private:
    const SystemAudioTap::CallbackContext& m_context;
    bool m_nonZero = false;
};

} // namespace

// Adapts the record stream's read notifications to CallbackPass. Connection thread only; a
// sink that is not enabled ignores its stream (the one being replaced, or the one taking over
// before the switch). The flag is changed under the connection's lock.
class SystemAudioTap::RecordSink final : public pulse::PulseRecordSink
{
public:
    RecordSink(CallbackContext context, bool enabled, std::shared_ptr<CaptureTimeline> timeline)
        : m_context(std::move(context)), m_enabled(enabled), m_timeline(std::move(timeline))
    {}

    // The first stream's report places the system side on the timeline; a stream taking over
    // later is placed by the follower (a splice in the ledger).
    void firstFrameTime(int64_t steadyNanoseconds) noexcept override
    {
        if (m_enabled) {
            m_context.ledger->noteFirstFrame(steadyNanoseconds);
            if (m_timeline) {
                m_timeline->reportFirstFrame(CaptureTimeline::Source::system, steadyNanoseconds);
            }
        }
    }

    // Under the connection's lock.
    void setEnabled(bool enabled) { m_enabled = enabled; }
    // Bytes the stream delivered while not enabled (under the connection's lock).
    int64_t skippedBytes() const { return m_skipped; }

    void beginRead() noexcept override
    {
        if (m_enabled) {
            m_pass.emplace(m_context);
        }
    }
    void fragment(const void* data, size_t bytes) noexcept override
    {
        if (m_pass) {
            m_pass->buffer(data, int64_t(bytes));
        } else {
            m_skipped += int64_t(bytes);
        }
    }
    void endRead() noexcept override
    {
        if (m_pass) {
            m_pass->finish();
            m_pass.reset();
        }
    }

private:
    CallbackContext m_context;
    bool m_enabled;
    int64_t m_skipped = 0;
    std::shared_ptr<CaptureTimeline> m_timeline;
    std::optional<CallbackPass> m_pass;
};

SystemAudioTap::SystemAudioTap()
{
    m_captureFormat = AudioFormat(SampleFormat::float32, 48000.0, 2, false);
    if (!m_captureFormat.isValid()) {
        throw AudioTapError::streamFormatUnavailable(-1);
    }
    m_callback.ring = std::make_shared<SPSCByteRingBuffer>(kRingCapacityBytes);
    m_callback.ioProcCalls = std::make_shared<CounterBox>();
    m_callback.nonZeroBuffers = std::make_shared<CounterBox>();
    m_callback.receivedBytes = std::make_shared<CounterBox>();
    m_callback.ledger = std::make_shared<TapTimelineLedger>();
    qCDebug(lcAudio, "SystemAudioTap.init: ringCapacity=%lld bytes",
            static_cast<long long>(kRingCapacityBytes));
}

SystemAudioTap::~SystemAudioTap()
{
    stop();
}

AsyncStream<PcmBufferPtr> SystemAudioTap::start()
{
    std::lock_guard guard(m_lock);
    if (m_running.load()) {
        throw AudioTapError::alreadyRunning();
    }
    qCInfo(lcAudio, "SystemAudioTap.start: begin");

    std::shared_ptr<pulse::PulseConnection> connection;
    std::optional<pulse::SourceDescription> source;
    int outputLatencyMs = 0;
    try {
        connection = pulse::PulseConnection::shared();
        const auto defaults = connection->serverDefaults();
        if (defaults.sinkName.isEmpty()) {
            qCCritical(
                lcAudio,
                "default sink lookup failed: status=%d (%s) — the sound server has no default sink",
                PA_ERR_NOENTITY, qUtf8Printable(AudioTapError::fourCC(PA_ERR_NOENTITY)));
            throw AudioTapError::tapCreationFailed(PA_ERR_NOENTITY);
        }
        const auto sink = connection->sinkByName(defaults.sinkName);
        const QString monitorName = sink ? sink->monitorSourceName : QString();
        outputLatencyMs = sink ? int(sink->latencyUsec / 1000) : 0;
        source = monitorName.isEmpty() ? std::nullopt : connection->sourceByName(monitorName);
        if (!source) {
            qCCritical(lcAudio,
                       "monitor source lookup failed: status=%d (%s) — no monitor of sink %s",
                       PA_ERR_NOENTITY, qUtf8Printable(AudioTapError::fourCC(PA_ERR_NOENTITY)),
                       qUtf8Printable(defaults.sinkName));
            throw AudioTapError::tapCreationFailed(PA_ERR_NOENTITY);
        }
    } catch (const pulse::PulseConnectError& e) {
        qCCritical(lcAudio, "sound server connection failed: status=%d (%s) — %s", e.code(),
                   qUtf8Printable(AudioTapError::fourCC(e.code())), qUtf8Printable(e.describe()));
        throw;
    }
    qCInfo(lcAudio, "monitor source ok: index=%u name=%s, output latency %d ms", source->index,
           qUtf8Printable(source->name), outputLatencyMs);

    // Always stereo: the server mixes a surround output down.
    const AudioFormat format(SampleFormat::float32, double(source->rate), 2, true);
    const int64_t bytesPerFrame = format.bytesPerFrame();

    auto [stream, continuation] =
        AsyncStream<PcmBufferPtr>::make(BufferingPolicy::bufferingNewest(kStreamBufferLimit));
    // The consumer sleeps until the ring holds kWakeChunks whole chunks (or a stop is
    // requested), then hands out every whole chunk stored.
    CallbackContext callback = m_callback;
    callback.wakeup = std::make_shared<ConsumerWakeup>(kWakeChunks * chunkFrames(format) *
                                                       std::max<int64_t>(bytesPerFrame, 1));
    std::shared_ptr<CaptureTimeline> timeline;
    {
        std::lock_guard formatGuard(m_formatMutex);
        timeline = m_timeline;
    }
    if (timeline) {
        timeline->reportOutputLatency(outputLatencyMs);
        timeline->farEnd().open(int(format.sampleRate()));
    }
    std::jthread consumer(&SystemTapConsumer::run, m_callback.ring, callback.wakeup,
                          m_callback.ledger, format, continuation, m_streamDrops, timeline);
    auto sink = std::make_unique<RecordSink>(callback, true, timeline);
    std::unique_ptr<pulse::PulseRecordStream> recordStream;
    {
        std::lock_guard formatGuard(m_formatMutex);
        m_captureFormat = format;
    }
    m_connection = connection;
    // The follower ignores what it finds until the capture runs; one look afterwards catches
    // a change made meanwhile.
    m_follower = std::make_unique<SystemOutputFollower>(
        connection,
        [this](const std::optional<pulse::SourceDescription>& target) { followOutput(target); });
    m_poke = m_follower->poker();
    m_pokeAfter = m_follower->delayedPoker();
    try {
        recordStream = openStream(*source, *sink);
    } catch (const pulse::PulseStreamError& e) {
        m_follower.reset();
        consumer.request_stop();
        consumer.join();
        m_connection.reset();
        {
            std::lock_guard formatGuard(m_formatMutex);
            m_captureFormat = AudioFormat(SampleFormat::float32, 48000.0, 2, false);
        }
        if (e.stage() == pulse::PulseStreamError::Stage::create) {
            qCCritical(lcAudio, "pa_stream_connect_record failed: status=%d (%s) — %s", e.code(),
                       qUtf8Printable(AudioTapError::fourCC(e.code())),
                       qUtf8Printable(e.describe()));
            throw AudioTapError::ioProcCreationFailed(e.code());
        }
        qCCritical(lcAudio, "record stream start failed: status=%d (%s) — %s", e.code(),
                   qUtf8Printable(AudioTapError::fourCC(e.code())), qUtf8Printable(e.describe()));
        throw AudioTapError::deviceStartFailed(e.code());
    }
    qCInfo(
        lcAudio,
        "Tap stream format: sr=%f ch=%u bpf=%lld bitsPerCh=32 format=float32le fragment=%u bytes",
        format.sampleRate(), format.channelCount(), static_cast<long long>(bytesPerFrame),
        recordStream->fragmentBytes());

    m_bytesPerFrame = bytesPerFrame;
    {
        std::lock_guard streamGuard(m_streamMutex);
        m_sink = std::move(sink);
        m_stream = std::move(recordStream);
        m_activeCallback = callback;
        m_outputLost = false;
        m_outputGoneSince.reset();
    }
    m_continuation = continuation;
    m_consumer = std::move(consumer);
    m_running.store(true);
    m_poke();
    qCInfo(lcAudio, "record stream ready — capturing");
    return stream;
}

std::unique_ptr<pulse::PulseRecordStream>
SystemAudioTap::openStream(const pulse::SourceDescription& source, RecordSink& sink)
{
    // The file's format stays: another device's rate is resampled by the server.
    pulse::SourceDescription wanted = source;
    wanted.rate = uint32_t(captureFormat().sampleRate());
    pulse::RecordOptions options;
    options.channels = 2;
    options.dontMove = true;
    return pulse::PulseRecordStream::open(
        m_connection, wanted, QStringLiteral("system capture"), sink,
        [poke = m_poke](pulse::PulseRecordStream::Event) {
            // Connection thread: only ask the follower for a new look.
            poke();
        },
        kFragment, options);
}

// Follower thread. Switches to the new monitor: the new stream is opened and records (no lock
// held while the server is waited for) before the old one is let go; the switch of the two
// sinks happens under the connection's lock, between two read notifications, and places the
// new stream on the timeline by the time its first enabled byte was recorded.
void SystemAudioTap::followOutput(const std::optional<pulse::SourceDescription>& target)
{
    QString previous;
    std::shared_ptr<CaptureTimeline> timeline;
    CallbackContext context;
    {
        std::lock_guard guard(m_streamMutex);
        if (!m_running.load() || !m_sink) {
            return;
        }
        if (!target) {
            bridgeLostOutput();
            return;
        }
        previous = m_stream ? m_stream->sourceName() : QString();
        if (!previous.isEmpty() && previous == target->name) {
            m_outputGoneSince.reset();
            return;
        }
        context = m_activeCallback;
    }
    {
        std::lock_guard formatGuard(m_formatMutex);
        timeline = m_timeline;
    }
    auto sink = std::make_unique<RecordSink>(context, false, timeline);
    std::unique_ptr<pulse::PulseRecordStream> stream;
    try {
        stream = openStream(*target, *sink);
    } catch (const QuorumError& e) {
        qCCritical(lcAudio, "system capture could not follow the output to %s: %s",
                   qUtf8Printable(target->name), qUtf8Printable(e.describe()));
        return;
    }
    // pipewire-pulse connects a stream whose source has just gone to the default source (the
    // microphone) instead of failing: such a stream is never used.
    if (const QString landed = stream->sourceName(); landed != target->name) {
        qCCritical(lcAudio, "system capture: the stream for %s landed on %s; not used",
                   qUtf8Printable(target->name), qUtf8Printable(landed));
        return;
    }
    // The new stream's first frame places it on the timeline; it comes with its first reads.
    const auto deadline = std::chrono::steady_clock::now() + kFirstFrameWait;
    while (stream->firstFrameTime() == 0 && std::chrono::steady_clock::now() < deadline &&
           m_running.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard guard(m_streamMutex);
    if (!m_running.load() || !m_sink) {
        return;
    }
    {
        pulse::PulseConnection::Lock lock(*m_connection);
        m_sink->setEnabled(false);
        sink->setEnabled(true);
        const double bytesPerSecond =
            double(stream->format().bytesPerFrame()) * stream->format().sampleRate();
        int64_t recordedAt = stream->firstFrameTime();
        if (recordedAt > 0 && bytesPerSecond > 0) {
            recordedAt += int64_t(double(sink->skippedBytes()) * 1e9 / bytesPerSecond);
        }
        m_activeCallback.ledger->addSplice(recordedAt);
    }
    retireStream();
    m_stream = std::move(stream);
    m_sink = std::move(sink);
    m_outputLost = false;
    m_outputGoneSince.reset();
    qCInfo(lcAudio, "system capture follows the default output: %s -> %s",
           qUtf8Printable(previous.isEmpty() ? QStringLiteral("(none)") : previous),
           qUtf8Printable(target->name));
}

// Under m_streamMutex, follower thread: no output device to record. The consumer keeps time
// (the next stream or the stop fills the hole with silence); after kOutputWait without a new
// default the capture is reported interrupted, once.
void SystemAudioTap::bridgeLostOutput()
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_outputGoneSince) {
        m_outputGoneSince = now;
        qCInfo(lcAudio,
               "no output device to record: the system side records silence while it waits up "
               "to %lld ms for a new default output",
               static_cast<long long>(kOutputWait.count()));
    }
    const auto waited = now - *m_outputGoneSince;
    if (waited < kOutputWait) {
        m_pokeAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kOutputWait - waited));
        return;
    }
    if (m_outputLost) {
        return;
    }
    m_outputLost = true;
    qCInfo(lcAudio, "no output device left to record: system capture interrupted");
    std::function<void()> onLost;
    {
        std::lock_guard formatGuard(m_formatMutex);
        onLost = m_onOutputLost;
    }
    if (onLost) {
        onLost();
    }
}

// Under m_streamMutex: ends the current stream, keeping its counters.
void SystemAudioTap::retireStream()
{
    if (m_stream) {
        m_retiredGapBytes += m_stream->holeBytes();
        m_retiredOverflows += m_stream->overflowCount();
    }
    m_stream.reset();
    m_sink.reset();
}

void SystemAudioTap::stop(std::optional<int64_t> stopTime)
{
    std::lock_guard guard(m_lock);
    if (!m_running.exchange(false)) {
        return;
    }
    m_callback.ledger->setStopTime(stopTime ? *stopTime : CaptureTimeline::steadyNow());
    // No switch of streams after this.
    m_follower.reset();
    {
        std::lock_guard streamGuard(m_streamMutex);
        if (m_stream && !m_stream->drain(kDrainLimit)) {
            qCInfo(lcAudio,
                   "SystemAudioTap.stop: the stream's last fragment did not come within "
                   "%lld ms",
                   static_cast<long long>(kDrainLimit.count()));
        }
        // No callback after this: the ring gets no more bytes.
        retireStream();
    }
    logStopCounters(ioProcCallCount(), nonZeroBufferCount(), receivedBytesTotal(),
                    droppedPushCount());
    // The consumer hands out what the ring still holds, then ends the stream; waiting for it
    // keeps the tail of the capture.
    if (m_consumer.joinable()) {
        m_consumer.request_stop();
        m_consumer.join();
    }
    qCInfo(lcAudio,
           "SystemAudioTap.stop: gapBytes=%lld serverOverflows=%lld refusedPushes=%lld "
           "streamDrops=%lld",
           static_cast<long long>(gapBytes()), static_cast<long long>(serverOverflowCount()),
           static_cast<long long>(droppedPushCount()), static_cast<long long>(streamDropCount()));
    if (m_continuation) {
        m_continuation->finish();
        m_continuation.reset();
    }
    m_connection.reset();
}

void SystemAudioTap::setTimeline(std::shared_ptr<CaptureTimeline> timeline)
{
    std::lock_guard guard(m_formatMutex);
    m_timeline = std::move(timeline);
}

void SystemAudioTap::setOnOutputLost(std::function<void()> callback)
{
    std::lock_guard guard(m_formatMutex);
    m_onOutputLost = std::move(callback);
}

QString SystemAudioTap::sourceName() const
{
    std::lock_guard guard(m_streamMutex);
    return m_stream ? m_stream->sourceName() : QString();
}

int64_t SystemAudioTap::gapBytes() const
{
    std::lock_guard guard(m_streamMutex);
    return m_retiredGapBytes + (m_stream ? m_stream->holeBytes() : 0);
}

int64_t SystemAudioTap::serverOverflowCount() const
{
    std::lock_guard guard(m_streamMutex);
    return m_retiredOverflows + (m_stream ? m_stream->overflowCount() : 0);
}

int64_t SystemAudioTap::streamDropCount() const
{
    return m_streamDrops->value.load(std::memory_order_relaxed);
}

bool SystemAudioTap::isRunning() const
{
    return m_running.load();
}

AudioFormat SystemAudioTap::captureFormat() const
{
    std::lock_guard guard(m_formatMutex);
    return m_captureFormat;
}

int64_t SystemAudioTap::droppedPushCount() const
{
    return m_callback.ring->droppedPushCount();
}

int64_t SystemAudioTap::ioProcCallCount() const
{
    return m_callback.ioProcCalls->value.load(std::memory_order_relaxed);
}

int64_t SystemAudioTap::nonZeroBufferCount() const
{
    return m_callback.nonZeroBuffers->value.load(std::memory_order_relaxed);
}

int64_t SystemAudioTap::receivedBytesTotal() const
{
    return m_callback.receivedBytes->value.load(std::memory_order_relaxed);
}

SystemAudioTap::FlowSnapshot SystemAudioTap::flowSnapshot() const
{
    return {ioProcCallCount(), receivedBytesTotal()};
}

void SystemAudioTap::processCallback(const CallbackContext& context,
                                     std::span<const RawBuffer> buffers) noexcept
{
    CallbackPass pass(context);
    for (const RawBuffer& b : buffers) {
        pass.buffer(b.data, b.byteSize);
    }
    pass.finish();
}

int64_t SystemAudioTap::chunkFrames(const AudioFormat& format)
{
    const auto rate = static_cast<int64_t>(format.sampleRate());
    return std::max<int64_t>(256, rate / 50);
}

PcmBufferPtr SystemAudioTap::makeBuffer(const AudioFormat& format, const std::byte* bytes,
                                        int64_t count)
{
    const int64_t planes = format.planeCount();
    const int64_t bpf = int64_t(format.bytesPerFrame());
    if (bpf == 0 || planes == 0 || count <= 0) {
        return nullptr;
    }
    // A non-interleaved chunk holds the planes one after another, count / planes bytes each.
    const int64_t frames = count / (bpf * planes);
    if (frames == 0 || frames > int64_t(std::numeric_limits<uint32_t>::max())) {
        return nullptr;
    }
    PcmBufferPtr buffer = PcmBuffer::make(format, uint32_t(frames));
    if (!buffer) {
        return nullptr;
    }
    buffer->setFrameLength(uint32_t(frames));
    const int64_t planeBytes = frames * bpf;
    const int64_t partBytes = count / planes;
    for (int64_t p = 0; p < planes; ++p) {
        std::memcpy(buffer->plane(uint32_t(p)), bytes + p * partBytes, size_t(planeBytes));
    }
    return buffer;
}

void SystemAudioTap::logStopCounters(int64_t ioProcCalls, int64_t nonZeroBuffers,
                                     int64_t bytesReceived, int64_t droppedPushes)
{
    qCInfo(lcAudio,
           "SystemAudioTap.stop: ioProcCalls=%lld nonZeroBuffers=%lld bytesReceived=%lld "
           "droppedPushes=%lld",
           static_cast<long long>(ioProcCalls), static_cast<long long>(nonZeroBuffers),
           static_cast<long long>(bytesReceived), static_cast<long long>(droppedPushes));
    if (ioProcCalls >= 10 && nonZeroBuffers == 0 && bytesReceived >= 1) {
        qCCritical(
            lcAudio,
            "SystemAudioTap: %lld IOProc calls received %lld bytes but ALL ZERO. monitor of the "
            "default sink delivered only silence (muted sink or wrong default device?)",
            static_cast<long long>(ioProcCalls), static_cast<long long>(bytesReceived));
    }
}

} // namespace ql
