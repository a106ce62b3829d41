#pragma once

#include "TranscriptionSupport.h"

#include "contracts/AudioFormat.h"
#include "contracts/TranscriptSegment.h"
#include "platform/speech/AnalyzerInput.h"
#include "platform/speech/SpeechAnalyzer.h"
#include "platform/speech/SpeechTranscriber.h"

#include <QUrl>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace ql {
class AudioFile;

namespace detail {

// What one file's child needs: the file, its recogniser pieces and the source it is labelled as.
struct FileJob
{
    QUrl url;
    TranscriptSegment::Source source = TranscriptSegment::Source::mic;
    std::shared_ptr<SpeechTranscriber> transcriber;
    std::shared_ptr<SpeechAnalyzer> analyzer;
    std::optional<AudioFormat> targetFormat;
};

// Frames per read for a file at `sampleRate`: half a second, at least 1024.
uint32_t framesPerRead(double sampleRate);

// Reads `file` in half-second pieces, converts each to `targetFormat` on its own (converter reset
// and flushed per piece) and yields it to `input`. Blocks on file reads and conversion; throws
// TranscriptionError::analyzerFailed with the documented messages, or CancellationError when
// `stop` is requested between pieces.
void feedFile(AudioFile& file, const std::optional<AudioFormat>& targetFormat,
              const AsyncStream<AnalyzerInput>::Continuation& input, std::stop_token stop);

// One file of a transcription, run on the calling thread: opens the file, starts the results
// reader and the feeder on their own threads, decodes on this thread, finalises, and yields
// segments into `output`. Throws the mapped TranscriptionError.
void transcribeFile(const FileJob& job, const QUuid& recordingID, const SegmentSink& output,
                    std::stop_token stop);

// Reads the transcriber's results until they end and yields one segment per result
// (`finalOnly`: volatile results are dropped). Throws CancellationError when stopped.
void readResults(SpeechTranscriber& transcriber, const QUuid& recordingID,
                 TranscriptSegment::Source source, bool finalOnly, const SegmentSink& output,
                 std::stop_token stop);

} // namespace detail
} // namespace ql
