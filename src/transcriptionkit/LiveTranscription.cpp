/*
 * Turns captured buffers into pieces the analyzer can take. feedLive pulls buffers from the stream
 * one at a time, passes each through a LiveBufferConverter and yields what comes out. The
 * converter, placeholder buffer and input block are made once in the constructor; convert then
 * swaps the current buffer into m_feedState for each call.
 */
#include "LiveTranscription.h"

#include "platform/speech/CancellationError.h"

namespace ql::detail {

LiveBufferConverter::LiveBufferConverter(const AudioFormat& inputFormat,
                                         const std::optional<AudioFormat>& proposed)
    : m_input(inputFormat), m_target(proposed.value_or(inputFormat))
{
    // Equal formats leave m_converter null, which is what convert tests to choose the copying
    // path.
    if (m_input == m_target) {
        return;
    }
    m_converter = AudioConverter::make(m_input, m_target);
    if (!m_converter) {
        throw TranscriptionError::analyzerFailed(
            QStringLiteral("AVAudioConverter init failed (%1 -> %2)")
                .arg(m_input.description(), m_target.description()));
    }
    m_feedState.buffer = PcmBuffer::make(m_input, 1);
    if (!m_feedState.buffer) {
        throw TranscriptionError::analyzerFailed(
            QStringLiteral("Failed to allocate dummy PCM buffer"));
    }
    // Made once and reused: convert changes m_feedState, not the block, so the block has to keep
    // seeing that same member.
    m_block = m_feedState.inputBlock();
}

PcmBufferPtr LiveBufferConverter::convert(const PcmBufferPtr& buffer)
{
    if (!buffer || buffer->frameLength() == 0) {
        return nullptr;
    }
    if (!m_converter) {
        return buffer->copy();
    }
    const uint32_t needed =
        convertedCapacity(m_input.sampleRate(), m_target.sampleRate(), buffer->frameLength());
    if (!m_output || m_output->frameCapacity() < needed) {
        m_output = PcmBuffer::make(m_target, needed);
        if (!m_output) {
            throw TranscriptionError::analyzerFailed(
                QStringLiteral("Failed to allocate output PCM buffer"));
        }
    }
    // Each buffer is converted on its own, so the state left by the previous one is cleared before
    // `supplied` offers the new buffer.
    m_converter->reset();
    m_feedState.buffer = buffer;
    m_feedState.supplied = false;
    m_output->setFrameLength(0);
    QString error;
    if (m_converter->convert(*m_output, m_block, &error) == AudioConverter::OutputStatus::error) {
        throw TranscriptionError::analyzerFailed(QStringLiteral("AVAudioConverter error: ") +
                                                 error);
    }
    if (m_output->frameLength() == 0) {
        return nullptr;
    }
    // m_output is overwritten by the next call while the analyzer may still hold this piece, so a
    // copy is handed out.
    PcmBufferPtr copy = m_output->copy();
    if (!copy) {
        throw TranscriptionError::analyzerFailed(
            QStringLiteral("Failed to copy output PCM buffer"));
    }
    return copy;
}

void feedLive(const LiveBufferBox& buffers, const AudioFormat& inputFormat,
              const std::optional<AudioFormat>& proposed,
              const AsyncStream<AnalyzerInput>::Continuation& input, std::stop_token stop)
{
    LiveBufferConverter converter(inputFormat, proposed);
    auto reader = buffers.stream.reader();
    for (;;) {
        std::optional<PcmBufferPtr> buffer = reader.next(stop);
        // Tested before the empty check, so that a wait cut short by a stop is reported as a
        // cancellation and not as the stream's normal end.
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        if (!buffer) {
            return;
        }
        if (PcmBufferPtr piece = converter.convert(*buffer)) {
            input.yield(AnalyzerInput{std::move(piece)});
        }
    }
}

} // namespace ql::detail
