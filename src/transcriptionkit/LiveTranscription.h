#pragma once

#include "TranscriptionSupport.h"

#include "contracts/AudioFormat.h"
#include "contracts/PcmBuffer.h"
#include "platform/audio/AudioConverter.h"
#include "platform/speech/AnalyzerInput.h"
#include "platform/speech/SpeechAnalyzer.h"

#include <QUuid>

#include <memory>
#include <optional>
#include <stop_token>

namespace ql::detail {

// Holds the caller's buffer stream between the set-up and the live task.
struct LiveBufferBox
{
    AsyncStream<PcmBufferPtr> stream;
};

// Holds the converted input for the analyzer between the live task's children.
struct LiveAnalyzerInputBox
{
    AsyncStream<AnalyzerInput> stream;
};

// Converts live buffers one at a time into the analyzer's format. Buffers that already have the
// target format pass through as copies. The output buffer is kept while its capacity suffices, so
// a steady stream of equal buffers allocates it once.
//
// Threading: one thread at a time (the live feeder's).
class LiveBufferConverter
{
public:
    // Throws TranscriptionError::analyzerFailed when the converter or the placeholder buffer
    // cannot be made.
    LiveBufferConverter(const AudioFormat& inputFormat, const std::optional<AudioFormat>& proposed);

    bool converts() const { return m_converter != nullptr; }
    // The buffer to hand to the analyzer, or null when this buffer gives nothing (0 frames, no
    // converted output, or a pass-through copy that cannot be had). Throws analyzerFailed.
    PcmBufferPtr convert(const PcmBufferPtr& buffer);
    // The reused output buffer (null before the first conversion).
    const PcmBufferPtr& outputBuffer() const { return m_output; }

private:
    AudioFormat m_input;
    AudioFormat m_target;
    std::unique_ptr<AudioConverter> m_converter;
    ConverterFeedState m_feedState;
    AudioConverter::InputBlock m_block;
    PcmBufferPtr m_output;
};

// The live task's feeder: converts every buffer of `buffers` and yields it to `input` until the
// buffer stream ends. Throws analyzerFailed or CancellationError.
void feedLive(const LiveBufferBox& buffers, const AudioFormat& inputFormat,
              const std::optional<AudioFormat>& proposed,
              const AsyncStream<AnalyzerInput>::Continuation& input, std::stop_token stop);

} // namespace ql::detail
