/*
 * Turns microphone samples into stream buffers of a fixed size, with voice processing in between
 * when a processor was given. Without one, feed() copies straight to the outbox through emit();
 * with one it only appends to m_pending, and drain() must be called for processFrame() to take
 * frames off the front. m_position counts frames taken in and m_processedPosition frames passed
 * on, so their difference is what is still pending. Nothing here locks, so calls must not overlap,
 * and drain(true) comes last to release the partial buffer.
 */
#include "MicDelivery.h"

#include "platform/system/LogCategories.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace ql {

// Members initialise in declaration order, so m_channels reads m_format after the move. Both
// counts are at least 1: drain() divides by the channels, and emit() could not advance with an
// empty buffer.
MicDelivery::MicDelivery(AudioFormat format, uint32_t bufferSize,
                         AsyncStream<PcmBufferPtr>::Continuation continuation,
                         std::shared_ptr<MicCapture::DropCounter> drops,
                         std::shared_ptr<CaptureTimeline> timeline,
                         std::unique_ptr<VoiceProcessor> processor)
    : m_format(std::move(format)), m_channels(std::max<uint32_t>(m_format.channelCount(), 1)),
      m_bufferSize(std::max<uint32_t>(bufferSize, 1)), m_continuation(std::move(continuation)),
      m_drops(std::move(drops)), m_timeline(std::move(timeline)), m_processor(std::move(processor))
{
    if (m_processor) {
        m_mono.resize(size_t(m_processor->frameSize()));
        m_far.resize(size_t(VoiceProcessor::frameSize(48000)));
        m_farAligned.resize(m_far.size());
        m_echoDelay.emplace();
    }
}

void MicDelivery::silence(int64_t frames)
{
    if (frames <= 0) {
        return;
    }
    // Silence has to queue behind samples still pending, or it would overtake them in the stream.
    if (m_processor && m_pendingStart < m_pending.size()) {
        m_pending.insert(m_pending.end(), size_t(frames) * m_channels, 0.0f);
    } else {
        emit(nullptr, frames);
        m_processedPosition += frames;
    }
    m_position += frames;
    handOut(false);
}

void MicDelivery::feed(const float* interleaved, int64_t frames)
{
    if (m_end) {
        // With the end at 48000 and the position at 47900, a block of 480 frames is cut to 100.
        frames = std::min(frames, std::max<int64_t>(0, *m_end - m_position));
    }
    if (frames <= 0) {
        return;
    }
    m_position += frames;
    if (!m_processor) {
        emit(interleaved, frames);
        m_processedPosition += frames;
        return;
    }
    m_pending.insert(m_pending.end(), interleaved, interleaved + size_t(frames) * m_channels);
}

void MicDelivery::drain(bool final)
{
    if (m_processor) {
        // One deadline covers the whole drain, so a backlog does not wait anew for each frame.
        const auto deadline = std::chrono::steady_clock::now() + kFinalFarEndWait;
        const size_t frameSamples = m_mono.size() * m_channels;
        while (m_pending.size() - m_pendingStart >= frameSamples) {
            if (!processFrame(final, deadline)) {
                if (!final) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (final && m_pending.size() > m_pendingStart) {
            // The last, shorter frame: padded with silence for the processor, cut back after.
            const size_t realFrames = (m_pending.size() - m_pendingStart) / m_channels;
            m_pending.resize(m_pendingStart + frameSamples, 0.0f);
            // A deadline of now has passed by the time it is checked, so this call cannot return
            // false and the clear below loses nothing. With 480-frame frames and 100 left, 380 are
            // padding.
            processFrame(true, std::chrono::steady_clock::now(), int64_t(realFrames));
            m_pending.clear();
            m_pendingStart = 0;
        }
        // Waiting until half is consumed means an erase never moves more samples than were
        // processed.
        if (m_pendingStart > 0 && m_pendingStart * 2 >= m_pending.size()) {
            m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(m_pendingStart));
            m_pendingStart = 0;
        }
    }
    handOut(final);
}

bool MicDelivery::processFrame(bool final, std::chrono::steady_clock::time_point finalDeadline,
                               int64_t keep)
{
    const int rate = m_processor->rate();
    const int64_t frameSize = int64_t(m_mono.size());
    const float* frame = m_pending.data() + m_pendingStart;

    bool farFed = false;
    const FarEndReference* far = m_timeline ? &m_timeline->farEnd() : nullptr;
    const int farRate = far ? far->rate() : 0;
    const int farFrames = VoiceProcessor::frameSize(farRate);
    if (farFrames > 0 && !m_latencyApplied) {
        // The system side reports its output's latency before its far end opens.
        m_latencyApplied = true;
        // Runs before farStart is computed, so a changed offset already applies to this frame; the
        // flag keeps the reported value from later overriding a measured one.
        reachEcho(m_timeline->outputLatencyMs(), false);
    }
    if (farFrames > 0) {
        if (m_far.size() < size_t(farFrames)) {
            m_far.resize(size_t(farFrames));
            m_farAligned.resize(size_t(farFrames));
        }
        const int64_t aligned = std::llround(double(m_processedPosition) * farRate / rate);
        // With the microphone at 16000 Hz, the far end at 48000 and an offset of 10 ms, position
        // 1600 gives aligned 4800 and farStart 5280.
        const int64_t farStart = aligned + int64_t(m_farOffsetMs) * farRate / 1000;
        // The estimator gets the unshifted frame, so its delay does not depend on the current
        // offset; the canceller gets the shifted one. If either read fails, both count as missing.
        farFed = far->read(aligned, farFrames, m_farAligned.data()) &&
                 far->read(farStart, farFrames, m_far.data());
    }
    if (!farFed) {
        const int64_t waiting = int64_t(m_pending.size() - m_pendingStart) / m_channels;
        // At 48000 Hz the limit is 24000 frames; each forced frame shrinks the backlog, so only
        // the excess goes through without its far end.
        const bool tooLate = waiting >= int64_t(kMaxFarEndWait.count()) * rate / 1000;
        const bool farGone = far && far->closed();
        const bool finalDue = final && std::chrono::steady_clock::now() >= finalDeadline;
        if (!tooLate && !farGone && !finalDue) {
            return false; // wait for the far end
        }
        if (farFrames > 0) {
            // Keep the canceller's far-end stream going: this stretch played nothing known.
            std::fill(m_far.begin(), m_far.begin() + farFrames, 0.0f);
        }
    }
    if (farFrames > 0) {
        m_processor->analyzeFarEnd(m_far.data(), farRate);
    }

    const float scale = 1.0f / float(m_channels);
    for (int64_t f = 0; f < frameSize; ++f) {
        float sum = 0;
        for (uint32_t c = 0; c < m_channels; ++c) {
            sum += frame[f * m_channels + c];
        }
        m_mono[size_t(f)] = sum * scale;
    }
    // Must come before processNearEnd(), which works on m_mono in place and would remove the echo
    // to be measured. A new offset takes effect with the next frame.
    if (farFrames > 0 && m_echoDelay->add(m_mono.data(), int(frameSize),
                                          farFed ? m_farAligned.data() : nullptr, farFrames)) {
        reachEcho(*m_echoDelay->delayMs(), true);
    }
    // On false the pending samples stay as captured and go out unprocessed.
    if (m_processor->processNearEnd(m_mono.data())) {
        // Written back to every channel, in place in the pending frames.
        float* out = m_pending.data() + m_pendingStart;
        for (int64_t f = 0; f < frameSize; ++f) {
            for (uint32_t c = 0; c < m_channels; ++c) {
                out[f * m_channels + c] = m_mono[size_t(f)];
            }
        }
    }
    const int64_t kept = keep < 0 ? frameSize : std::min(keep, frameSize);
    emit(m_pending.data() + m_pendingStart, kept);
    // The whole frame is consumed, but only the kept part counts as time, so padding never moves
    // the timeline position.
    m_pendingStart += size_t(frameSize) * m_channels;
    m_processedPosition += kept;
    return true;
}

// The sum of delay and offset is where the echo falls after the far end the canceller is given.
// With offset 10, a delay of 30 gives 40 and changes nothing; a delay of 200 gives 210, so the
// offset becomes -160 and the echo lands at 40.
void MicDelivery::reachEcho(int delayMs, bool measured)
{
    const int reach = delayMs + m_farOffsetMs;
    if (reach >= kEchoReachMinMs && reach <= kEchoReachMaxMs) {
        return;
    }
    if (!measured && reach < kEchoReachMinMs) {
        return; // a small reported latency: the timeline's own lead covers it
    }
    m_farOffsetMs = kEchoTargetMs - delayMs;
    m_reanchors += measured ? 1 : 0;
}

void MicDelivery::logVoiceProcessing() const
{
    // m_echoDelay is set exactly when there is a processor, so this check also covers the
    // dereferences below.
    if (!m_processor) {
        return;
    }
    const QString errors = QStringLiteral("%1 canceller errors").arg(m_processor->errorCount());
    if (const auto delay = m_echoDelay->delayMs()) {
        qCInfo(lcAudio,
               "microphone voice processing: echo measured %d ms after the system output "
               "(%d of %d estimates clear), far end read %d ms from the microphone's position "
               "(re-anchored %d times), %s",
               *delay, m_echoDelay->clearEstimates(), m_echoDelay->estimates(), m_farOffsetMs,
               m_reanchors, qPrintable(errors));
    } else {
        qCInfo(lcAudio,
               "microphone voice processing: no echo of the system output measured (%d "
               "estimates), far end read %d ms from the microphone's position, %s",
               m_echoDelay->estimates(), m_farOffsetMs, qPrintable(errors));
    }
}

void MicDelivery::emit(const float* interleaved, int64_t frames)
{
    while (frames > 0) {
        if (!m_outbox) {
            m_outbox = PcmBuffer::make(m_format, m_bufferSize);
            if (!m_outbox) {
                return;
            }
            m_outbox->setFrameLength(0);
        }
        const uint32_t used = m_outbox->frameLength();
        // With buffers of 4096 frames and 4000 used, 480 frames split into 96, which complete this
        // buffer, and 384 for the next.
        const int64_t take = std::min<int64_t>(frames, int64_t(m_bufferSize - used));
        float* out = m_outbox->floatChannelData(0) + size_t(used) * m_channels;
        const size_t samples = size_t(take) * m_channels;
        if (interleaved) {
            std::memcpy(out, interleaved, samples * sizeof(float));
            interleaved += samples;
        } else {
            std::fill(out, out + samples, 0.0f);
        }
        m_outbox->setFrameLength(used + uint32_t(take));
        frames -= take;
        if (m_outbox->frameLength() == m_bufferSize) {
            MicCapture::deliverPrivate(std::move(m_outbox), m_continuation, *m_drops);
            m_outbox.reset();
        }
    }
}

// emit() already hands out each buffer it fills, so at most one partial buffer is left here.
void MicDelivery::handOut(bool includePartial)
{
    if (includePartial && m_outbox && m_outbox->frameLength() > 0) {
        MicCapture::deliverPrivate(std::move(m_outbox), m_continuation, *m_drops);
        m_outbox.reset();
    }
}

} // namespace ql
