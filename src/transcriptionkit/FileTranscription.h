#pragma once

#include "TranscriptionSupport.h"

#include "contracts/AudioFormat.h"
#include "contracts/TranscriptSegment.h"
#include "platform/speech/AnalyzerInput.h"
#include "platform/speech/SpeechAnalyzer.h"
#include "platform/speech/SpeechTranscriber.h"

#include <QUrl>
#include <QUuid>

#include <condition_variable>
#include <mutex>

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

// How many converted pieces may wait for the recogniser at once: the file is read only as fast
// as it is recognised, so memory does not grow with the file's length.
constexpr int kPiecesInFlight = 8;

// Counts pieces handed to the recogniser and not yet let go by it.
class PieceBudget
{
public:
    explicit PieceBudget(int pieces) : m_available(pieces) {}
    // Waits for room for one more piece; false when `stop` was requested first.
    bool acquire(std::stop_token stop);
    void release();
    int available() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_freed;
    int m_available;
};

// Reads `file` in half-second pieces, converts each to `targetFormat` on its own (converter reset
// and flushed per piece) and yields it to `input`, never more than `budget` pieces ahead of the
// recogniser (a piece counts until its buffer is released). Blocks on file reads, conversion and
// the budget; throws TranscriptionError::analyzerFailed with the documented messages, or
// CancellationError when `stop` is requested between pieces.
void feedFile(AudioFile& file, const std::optional<AudioFormat>& targetFormat,
              const AsyncStream<AnalyzerInput>::Continuation& input,
              const std::shared_ptr<PieceBudget>& budget, std::stop_token stop);

// One file of a transcription, run on the calling thread: opens the file, starts the results
// reader and the feeder on their own threads, recognises on this thread, finalises, and yields
// the final segments into `output`. Throws the mapped TranscriptionError.
void transcribeFile(const FileJob& job, const QUuid& recordingID, const SegmentSink& output,
                    std::stop_token stop);

// Reads the transcriber's results until they end and yields one segment per result
// (`finalOnly`: volatile results are dropped). Throws CancellationError when stopped.
void readResults(SpeechTranscriber& transcriber, const QUuid& recordingID,
                 TranscriptSegment::Source source, bool finalOnly, const SegmentSink& output,
                 std::stop_token stop);

} // namespace detail
} // namespace ql
