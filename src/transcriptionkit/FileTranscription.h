#pragma once

#include "TranscriptionSupport.h"

#include "contracts/AudioFormat.h"
#include "contracts/RecordingGrowth.h"
#include "contracts/TranscriptGap.h"
#include "contracts/TranscriptionScope.h"
#include "contracts/TranscriptSegment.h"
#include "platform/speech/AnalyzerInput.h"
#include "platform/speech/SpeechAnalyzer.h"
#include "platform/speech/SpeechTranscriber.h"

#include <QUrl>
#include <QUuid>

#include <condition_variable>
#include <mutex>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>

namespace ql {
class AudioFile;

namespace detail {

// Where the results of a file transcription go: each segment, and, when wanted, each mark that
// a source is settled through a time of the recording. Called from the transcription's threads.
struct ResultOutput
{
    std::function<void(const TranscriptSegment&)> segment;
    std::function<void(TranscriptSegment::Source, double settledThroughSec)> settled;

    static ResultOutput into(const SegmentSink& sink)
    {
        return {[sink](const TranscriptSegment& s) { sink.yield(s); }, {}};
    }
};

// What one file's child needs: the file, its recogniser pieces and the source it is labelled as.
// The transcriber and analyzer recognise the first stretch; every further span gets a fresh
// pair from `makeTranscriber` (an analyzer's results end with its stretch).
struct FileJob
{
    QUrl url;
    TranscriptSegment::Source source = TranscriptSegment::Source::mic;
    std::shared_ptr<SpeechTranscriber> transcriber;
    std::shared_ptr<SpeechAnalyzer> analyzer;
    std::optional<AudioFormat> targetFormat;
    // The stretches to recognise, in recording seconds; nothing: the whole file.
    std::optional<QList<TranscriptionScope::Span>> spans;
    std::function<std::shared_ptr<SpeechTranscriber>()> makeTranscriber;
    // Set while the file is still being written: the whole file is followed as it grows (spans
    // are not taken) until the growth is finished and its end is reached.
    std::shared_ptr<const RecordingGrowth> growth;
};

// How long, at most, what is said in a recording followed while it is captured waits for more
// voice to go to the engine with it (seconds of the recording): a side that mostly listens is
// transcribed, and settled, within about this long plus the engine's time. A longer wait fills
// the engine's window better; a complete file is always sent in full windows. A side that speaks
// a third of the time or more fills its windows within this wait, so that what is transcribed
// during the capture is what the transcription after the stop would give.
constexpr double kFollowedSettleSeconds = 90.0;

// The options of the analyzers of `job`: a file followed as it grows settles within
// kFollowedSettleSeconds.
// Whether the job's engine is sent packs of voice (a Whisper-class engine): stretches it does
// again are then packed as the whole file is, so that they read as they would after the fact.
bool packsPieces(const FileJob& job);
SpeechAnalyzer::Options analyzerOptions(const FileJob& job);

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

// A stretch of a file in frames: [from, to); `to` past the end means through the end.
struct FrameRange
{
    int64_t from = 0;
    int64_t to = std::numeric_limits<int64_t>::max();
};

// Reads `range` of `file` in half-second pieces, converts each to `targetFormat` on its own
// (converter reset and flushed per piece) and yields it to `input`, never more than `budget`
// pieces ahead of the recogniser (a piece counts until its buffer is released). Blocks on file
// reads, conversion and the budget; throws TranscriptionError::analyzerFailed with the documented
// messages, or CancellationError when `stop` is requested between pieces.
void feedFile(AudioFile& file, const std::optional<AudioFormat>& targetFormat,
              const AsyncStream<AnalyzerInput>::Continuation& input,
              const std::shared_ptr<PieceBudget>& budget, std::stop_token stop,
              FrameRange range = {});

// feedFile over a file still being written: reads wait for the writer until `growth` is
// finished, then go on to the file's end. The pieces are those feedFile gives for the completed
// file.
void feedGrowingFile(const QUrl& url, const std::shared_ptr<const RecordingGrowth>& growth,
                     const std::optional<AudioFormat>& targetFormat,
                     const AsyncStream<AnalyzerInput>::Continuation& input,
                     const std::shared_ptr<PieceBudget>& budget, std::stop_token stop);

// One file of a transcription, run on the calling thread: opens the file and, for the whole file
// or each of the job's spans in turn, starts the results reader and the feeder on their own
// threads, recognises on this thread, finalises, and yields the final segments into `output`
// with recording times. When the engine fails for good on a piece (SpeechPieceError), the
// segments before it are delivered, and the rest of that stretch and every later span are
// returned as gaps (not tried: the engine has just failed for good). Nothing returned: all done.
// Throws the mapped TranscriptionError (cancelled once `stop` is requested).
QList<TranscriptGap> transcribeFile(const FileJob& job, const QUuid& recordingID,
                                    const ResultOutput& output, std::stop_token stop);

// Both files of a recording at once, one child thread each, the calling thread waiting for both.
// A child the engine failed on for good leaves gaps and the other goes on; any other error (or a
// stop) ends both. Returns the gaps sorted by start; throws the first error.
QList<TranscriptGap> transcribeFiles(const FileJob& mic, const FileJob& system,
                                     const QUuid& recordingID, const ResultOutput& output,
                                     std::stop_token stop);

// Where the results of a recogniser go on the recording's timeline: its times are shifted by
// `offsetSec`, and only results starting before `untilSec` are kept.
struct ResultPlacement
{
    double offsetSec = 0;
    double untilSec = std::numeric_limits<double>::infinity();
};

// Reads the transcriber's results until they end and gives one segment per result
// (`finalOnly`: volatile results are dropped) and the marks of how far the input is settled.
// Throws CancellationError when stopped.
void readResults(SpeechTranscriber& transcriber, const QUuid& recordingID,
                 TranscriptSegment::Source source, bool finalOnly, const ResultOutput& output,
                 std::stop_token stop, ResultPlacement placement = {});

} // namespace detail
} // namespace ql
