#include "SystemTapConsumer.h"

#include "audiotapkit/CaptureTimeline.h"
#include "audiotapkit/FarEndReference.h"
#include "platform/system/LogCategories.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ql {

namespace {
// A new stream that seems to overlap what was handed out by more than this is not trusted
// that far: its first-frame estimate is off, not the audio.
constexpr int64_t kMaxOverlapMs = 1000;
} // namespace

SystemTapConsumer::SystemTapConsumer(std::shared_ptr<SPSCByteRingBuffer> ring,
                                     std::shared_ptr<TapTimelineLedger> ledger, AudioFormat format,
                                     AsyncStream<PcmBufferPtr>::Continuation continuation,
                                     std::shared_ptr<SystemAudioTap::CounterBox> streamDrops,
                                     FarEndReference* farEnd)
    : m_ring(std::move(ring)), m_ledger(std::move(ledger)), m_format(std::move(format)),
      m_continuation(std::move(continuation)), m_streamDrops(std::move(streamDrops)),
      m_farEnd(farEnd), m_frameBytes(std::max<int64_t>(m_format.bytesPerFrame(), 1)),
      m_chunkFrames(SystemAudioTap::chunkFrames(m_format))
{
    m_scratch.resize(size_t(m_chunkFrames * m_frameBytes));
}

void SystemTapConsumer::begin(int64_t leadingFrames)
{
    silence(leadingFrames);
    m_firstPosition = m_position;
}

void SystemTapConsumer::hand(PcmBufferPtr buffer, bool onTimeline)
{
    if (!buffer) {
        return;
    }
    const int64_t frames = buffer->frameLength();
    if (onTimeline) {
        if (m_farEnd && buffer->planeCount() == 1) {
            m_farEnd->append(buffer->floatChannelData(0), frames, buffer->format().channelCount());
        }
        m_position += frames;
    }
    if (m_continuation.yield(std::move(buffer)) == YieldResult::dropped) {
        // A reader stalled for over a minute: the oldest buffer went (counted, logged at stop).
        m_streamDrops->value.fetch_add(1, std::memory_order_relaxed);
    }
}

void SystemTapConsumer::silence(int64_t frames)
{
    if (frames <= 0) {
        return;
    }
    std::vector<std::byte> zeros(size_t(std::min(frames, m_chunkFrames) * m_frameBytes));
    while (frames > 0) {
        const int64_t n = std::min(frames, m_chunkFrames);
        hand(SystemAudioTap::makeBuffer(m_format, zeros.data(), n * m_frameBytes), true);
        frames -= n;
    }
}

// What the drain brings in past the stop's instant (and kStopSlack) is not part of the
// capture. Decided once, when the stop's instant is first seen: audio already handed out past
// it means the stream's first-frame time was off (the audio runs ahead of the clock), and then
// nothing is cut, so that no audio recorded before the stop is lost for it.
std::optional<int64_t> SystemTapConsumer::endPosition()
{
    if (!m_endDecided) {
        const auto stop = positionAt(m_ledger->stopTime());
        if (!stop) {
            return std::nullopt;
        }
        m_endDecided = true;
        const int64_t end =
            *stop + CaptureTimeline::kStopSlack.count() * int64_t(m_format.sampleRate()) / 1000;
        if (m_position <= end) {
            m_end = end;
        } else {
            qCInfo(lcAudio,
                   "system capture: %.1f ms were handed out past the stop's instant; the "
                   "stream's first-frame time was late, nothing is cut",
                   double(m_position - end) * 1000 / m_format.sampleRate());
        }
    }
    return m_end;
}

std::optional<int64_t> SystemTapConsumer::positionAt(int64_t steadyNanoseconds) const
{
    const int64_t first = m_ledger->firstFrame();
    if (first <= 0 || steadyNanoseconds <= 0) {
        return std::nullopt;
    }
    return m_firstPosition +
           std::llround(double(steadyNanoseconds - first) / 1e9 * m_format.sampleRate());
}

void SystemTapConsumer::applySplice(const TapTimelineLedger::Splice& splice)
{
    const auto target = positionAt(splice.steadyNanoseconds);
    if (!target) {
        qCInfo(lcAudio, "system capture: the new stream could not be placed on the timeline (no "
                        "first-frame time); it goes on where the last one ended");
        return;
    }
    const double rate = m_format.sampleRate();
    const int64_t hole = *target - m_position;
    if (hole >= 0) {
        qCInfo(lcAudio,
               "system capture: %.1f ms of silence fill the hole between the streams at %.3f s",
               double(hole) * 1000 / rate, double(m_position) / rate);
        silence(hole);
        return;
    }
    const int64_t overlap = std::min<int64_t>(-hole, kMaxOverlapMs * int64_t(rate) / 1000);
    qCInfo(lcAudio,
           "system capture: the new stream starts %.1f ms before the last one ended at %.3f s; "
           "its first %.1f ms are left out",
           double(-hole) * 1000 / rate, double(m_position) / rate, double(overlap) * 1000 / rate);
    m_skipFrames += overlap;
}

bool SystemTapConsumer::step(bool final)
{
    // The ring's bytes first: a loss or switch published before them is then seen below.
    const int64_t available = m_ring->availableForRead() / m_frameBytes * m_frameBytes;
    int64_t boundary = std::numeric_limits<int64_t>::max();
    if (const int64_t lost = m_ledger->lostBytes(); lost > m_lostSeen) {
        const int64_t at = m_ledger->lostAt();
        if (at <= m_popped) {
            silence((lost - m_lostSeen) / m_frameBytes);
            m_lostSeen = lost - (lost - m_lostSeen) % m_frameBytes;
            return true;
        }
        boundary = at - m_popped;
    }
    if (const auto splice = m_ledger->nextSplice()) {
        if (splice->ringBytes <= m_popped) {
            m_ledger->dropSplice();
            applySplice(*splice);
            return true;
        }
        boundary = std::min(boundary, splice->ringBytes - m_popped);
    }
    const int64_t chunkBytes = m_chunkFrames * m_frameBytes;
    const int64_t want = std::min({available, boundary, chunkBytes});
    const bool reachesBoundary = boundary <= available;
    if (want <= 0 || (!final && want < chunkBytes && !reachesBoundary)) {
        return false;
    }
    const int64_t popped = m_ring->pop(m_scratch.data(), want);
    m_popped += popped;
    int64_t frames = popped / m_frameBytes;
    const std::byte* start = m_scratch.data();
    if (const auto end = endPosition()) {
        frames = std::min(frames, std::max<int64_t>(0, *end - m_position));
    }
    if (m_skipFrames > 0) {
        const int64_t skipped = std::min(m_skipFrames, frames);
        m_skipFrames -= skipped;
        frames -= skipped;
        start += skipped * m_frameBytes;
    }
    if (frames > 0) {
        hand(SystemAudioTap::makeBuffer(m_format, start, frames * m_frameBytes), true);
    }
    return popped > 0;
}

void SystemTapConsumer::finish()
{
    while (step(true)) {
    }
    if (const auto end = positionAt(m_ledger->stopTime()); end && *end > m_position) {
        const double ms = double(*end - m_position) * 1000 / m_format.sampleRate();
        // Under a fragment is the stream's own latency; more means the output was gone.
        if (ms > 20) {
            qCInfo(lcAudio,
                   "system capture: %.1f ms of silence up to the stop (no output "
                   "delivered them)",
                   ms);
        }
        silence(*end - m_position);
    }
    if (m_farEnd) {
        m_farEnd->close();
    }
    m_continuation.finish();
}

void SystemTapConsumer::run(std::stop_token stop, std::shared_ptr<SPSCByteRingBuffer> ring,
                            std::shared_ptr<ConsumerWakeup> wakeup,
                            std::shared_ptr<TapTimelineLedger> ledger, AudioFormat format,
                            AsyncStream<PcmBufferPtr>::Continuation continuation,
                            std::shared_ptr<SystemAudioTap::CounterBox> streamDrops,
                            std::shared_ptr<CaptureTimeline> timeline)
{
    SystemTapConsumer consumer(std::move(ring), std::move(ledger), format, std::move(continuation),
                               std::move(streamDrops), timeline ? &timeline->farEnd() : nullptr);
    {
        // A stop request wakes the sleeping consumer (runs on the requesting thread).
        const std::stop_callback wakeOnStop(stop, [&wakeup] { wakeup->notify(); });
        consumer.begin(timeline ? timeline->leadingFrames(CaptureTimeline::Source::system,
                                                          format.sampleRate(), stop)
                                : 0);
        for (;;) {
            // Read the sequence before looking at the ring: a push after the look changes it,
            // so the wait below cannot miss that push.
            const uint32_t seen = wakeup->sequence();
            if (stop.stop_requested()) {
                break;
            }
            if (!consumer.step(false)) {
                wakeup->waitForChange(seen);
            }
        }
    }
    consumer.finish();
}

} // namespace ql
