/*
 * Turns recorded audio into segments and returns the stretches that the engine could not
 * recognise. The microphone and system files run side by side, each cut into stretches that are
 * recognised one after another. For a stretch, a feeder thread reads and converts pieces into a
 * stream, the calling thread runs the analyzer over it, and a reader thread passes results to the
 * output. A budget of pieces keeps the feeder from running ahead. A piece the engine fails on for
 * good becomes a gap; other failures and stops are thrown.
 */
#include "FileTranscription.h"

#include "contracts/QuorumError.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/GrowingAudioFile.h"
#include "platform/speech/CancellationError.h"
#include "platform/speech/SpeechPieceError.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ql::detail {
namespace {

// A stop travels as an exception so that it unwinds nested loops; recogniseStretch turns it into
// TranscriptionError::cancelled.
void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested()) {
        throw CancellationError();
    }
}

TranscriptionError failed(const QString& message)
{
    return TranscriptionError::analyzerFailed(message);
}

// The piece as the recogniser gets it: when the last holder lets it go, its room in the budget is
// given back.
PcmBufferPtr counted(PcmBufferPtr piece, const std::shared_ptr<PieceBudget>& budget)
{
    // The raw pointer has to be read first, because moving the piece into the deleter empties it.
    PcmBuffer* raw = piece.get();
    // The new pointer's deleter owns the original piece and lets go of it before it calls
    // release(). It also holds the budget, which therefore outlives the feeder for as long as a
    // piece is in use.
    return PcmBufferPtr(raw, [piece = std::move(piece), budget](PcmBuffer*) mutable {
        piece.reset();
        budget->release();
    });
}

} // namespace

// Blocks until a piece may be sent or a stop is requested. False means stopped with no room; when
// there is room it returns true even after a stop, so callers still check the token themselves.
bool PieceBudget::acquire(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    if (!m_freed.wait(lock, stop, [this] { return m_available > 0; })) {
        return false;
    }
    --m_available;
    return true;
}

// Runs on whichever thread drops the last holder of a piece. The lock is released before the
// notify so that the woken thread can take it at once, and one freed place needs just one waiter.
void PieceBudget::release()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_available;
    }
    m_freed.notify_one();
}

int PieceBudget::available() const
{
    std::lock_guard lock(m_mutex);
    // A snapshot: the number may have changed by the time the caller looks at it.
    return m_available;
}

// Tells whether spans are handled by feeding from the start of the file and filtering, instead of
// by seeking to each span. analyzerOptions, recogniseStretch and transcribeFile all ask here and
// have to agree, or segments would be placed or filtered wrongly. A missing transcriber or engine
// counts as no.
bool packsPieces(const FileJob& job)
{
    return job.transcriber && job.transcriber->engine() &&
           job.transcriber->engine()->kind == SpeechEngineChoice::Kind::whisper;
}

SpeechAnalyzer::Options analyzerOptions(const FileJob& job)
{
    SpeechAnalyzer::Options options;
    // Growth comes before spans: a followed file is read as a whole, and its spans are ignored
    // here as they are in transcribeFile.
    if (job.growth) {
        options.settlesWithin = kFollowedSettleSeconds;
    } else if (job.spans && packsPieces(job)) {
        std::vector<std::pair<double, double>> windows;
        for (const TranscriptionScope::Span& span : *job.spans) {
            windows.emplace_back(std::max(0.0, span.startSec), span.endSec);
        }
        options.onlyWithin = std::move(windows);
    }
    return options;
}

// Half a second of audio, but at least 1024 frames: 48000 Hz gives 24000, while 1000 Hz gives 500
// and is raised to 1024.
uint32_t framesPerRead(double sampleRate)
{
    const double half = std::floor(sampleRate * 0.5);
    // Written as a negation so that a NaN rate, for which each comparison is false, is caught too;
    // converting it to an integer would be undefined.
    if (!(half >= 0) || half > double(std::numeric_limits<uint32_t>::max())) {
        qFatal("frames per read %f does not fit a 32-bit frame count", half);
    }
    return std::max<uint32_t>(1024, uint32_t(half));
}

namespace {

// Reads the next frames into the buffer (frameLength 0: the end); throws on a failure.
using ReadNext = std::function<void(PcmBuffer& buffer, uint32_t frames)>;

// The loop of feedFile over any source of frames in `inputFormat`.
void feedPieces(const AudioFormat& inputFormat, const ReadNext& readNext,
                const std::optional<AudioFormat>& targetFormat,
                const AsyncStream<AnalyzerInput>::Continuation& input,
                const std::shared_ptr<PieceBudget>& budget, const std::stop_token& stop)
{
    // Without a target format the audio goes out as it was read, and no converter is made.
    const AudioFormat target = targetFormat.value_or(inputFormat);
    const uint32_t perRead = framesPerRead(inputFormat.sampleRate());

    const PcmBufferPtr inputBuffer = PcmBuffer::make(inputFormat, perRead);
    if (!inputBuffer) {
        throw failed(QStringLiteral("Failed to allocate input PCM buffer"));
    }
    std::unique_ptr<AudioConverter> converter;
    PcmBufferPtr outputBuffer;
    ConverterFeedState feedState;
    if (inputFormat != target) {
        converter = AudioConverter::make(inputFormat, target);
        if (!converter) {
            throw failed(QStringLiteral("AVAudioConverter init failed (%1 -> %2)")
                             .arg(inputFormat.description(), target.description()));
        }
        // Sized for a full read, the largest input that one conversion gets.
        outputBuffer = PcmBuffer::make(
            target, convertedCapacity(inputFormat.sampleRate(), target.sampleRate(), perRead));
        if (!outputBuffer) {
            throw failed(QStringLiteral("Failed to allocate output PCM buffer"));
        }
        // The feed state shares the buffer that readNext fills, so the converter sees each new
        // read without another hand-over.
        feedState.buffer = inputBuffer;
    }
    const auto block = feedState.inputBlock();
    for (;;) {
        throwIfStopped(stop);
        // A zero length is the end signal: readNext may return without touching the buffer, and a
        // length left from the previous read would then be taken for new audio.
        inputBuffer->setFrameLength(0);
        readNext(*inputBuffer, perRead);
        if (inputBuffer->frameLength() == 0) {
            break;
        }
        PcmBufferPtr piece;
        if (!converter) {
            // The next read overwrites this buffer while the recogniser may still hold the piece,
            // hence the copy.
            piece = inputBuffer->copy();
            if (!piece) {
                piece = inputBuffer;
            }
        } else {
            // The converter and the feed state start afresh for each piece, so each is converted
            // as a short stream of its own.
            converter->reset();
            feedState.supplied = false;
            outputBuffer->setFrameLength(0);
            QString error;
            if (converter->convert(*outputBuffer, block, &error) ==
                AudioConverter::OutputStatus::error) {
                throw failed(QStringLiteral("AVAudioConverter error: ") + error);
            }
            // A conversion may yield no frames. Nothing is sent then, and reading goes on; only an
            // empty read ends the loop.
            if (outputBuffer->frameLength() > 0) {
                piece = outputBuffer->copy();
                if (!piece) {
                    throw failed(QStringLiteral("Failed to copy output PCM buffer"));
                }
            }
        }
        if (piece) {
            // The stream itself has no limit, so this wait is what holds back reading: once the
            // budget is used up, the feeder sleeps until the recogniser lets a piece go or a stop
            // arrives.
            if (!budget->acquire(stop)) {
                throw CancellationError();
            }
            input.yield(AnalyzerInput{counted(std::move(piece), budget)});
        }
    }
    // A stop that arrives during the last read must not pass for a completely fed file.
    throwIfStopped(stop);
}

} // namespace

void feedFile(AudioFile& file, const std::optional<AudioFormat>& targetFormat,
              const AsyncStream<AnalyzerInput>::Continuation& input,
              const std::shared_ptr<PieceBudget>& budget, std::stop_token stop, FrameRange range)
{
    const QString fileName = QFileInfo(file.url().path()).fileName();
    throwIfStopped(stop);
    // A range from 0 does not seek; reading goes on from the file's current position.
    if (range.from > 0) {
        try {
            file.setFramePosition(range.from);
        } catch (const QuorumError& e) {
            throw failed(QStringLiteral("AVAudioFile seek failed for %1 to %2: %3")
                             .arg(fileName)
                             .arg(range.from)
                             .arg(e.describe()));
        }
    }
    const auto readNext = [&](PcmBuffer& buffer, uint32_t frames) {
        // The range end may lie past the file, so the shorter one counts. For frames 24000 to
        // 80000 read 24000 at a time, the reads are 24000, 24000 and 8000, and the next call
        // returns with the buffer empty, which ends feedPieces.
        const int64_t remaining = std::min(file.length(), range.to) - file.framePosition();
        if (remaining < 1) {
            return;
        }
        try {
            file.read(buffer, uint32_t(std::min<int64_t>(remaining, frames)));
        } catch (const QuorumError& e) {
            throw failed(QStringLiteral("AVAudioFile.read failed for %1 at %2/%3: %4")
                             .arg(fileName)
                             .arg(file.framePosition())
                             .arg(file.length())
                             .arg(e.describe()));
        }
    };
    feedPieces(file.processingFormat(), readNext, targetFormat, input, budget, stop);
}

void feedGrowingFile(const QUrl& url, const std::shared_ptr<const RecordingGrowth>& growth,
                     const std::optional<AudioFormat>& targetFormat,
                     const AsyncStream<AnalyzerInput>::Continuation& input,
                     const std::shared_ptr<PieceBudget>& budget, std::stop_token stop)
{
    const QString fileName = QFileInfo(url.path()).fileName();
    std::unique_ptr<GrowingAudioFile> file;
    try {
        // The callback holds its own reference to the growth, through which the open file can ask
        // whether more audio is still to come.
        file = GrowingAudioFile::open(url, [growth] { return growth->isFinished(); });
    } catch (const QuorumError& e) {
        throw failed(
            QStringLiteral("AVAudioFile open failed for %1: %2").arg(fileName, e.describe()));
    }
    const auto readNext = [&](PcmBuffer& buffer, uint32_t frames) {
        bool read = false;
        try {
            read = file->read(buffer, frames, stop);
        } catch (const QuorumError& e) {
            throw failed(QStringLiteral("AVAudioFile.read failed for %1 at %2: %3")
                             .arg(fileName)
                             .arg(file->framePosition())
                             .arg(e.describe()));
        }
        // False is taken as a stop. The normal end has to arrive as true with an empty buffer,
        // which feedPieces sees as the end.
        if (!read) {
            throw CancellationError();
        }
    };
    feedPieces(file->processingFormat(), readNext, targetFormat, input, budget, stop);
}

void readResults(SpeechTranscriber& transcriber, const QUuid& recordingID,
                 TranscriptSegment::Source source, bool finalOnly, const ResultOutput& output,
                 std::stop_token stop, ResultPlacement placement)
{
    auto results = transcriber.results().reader();
    for (;;) {
        std::optional<SpeechTranscriptionResult> result = results.next(stop);
        // Checked before the test for an empty result, so that a wait cut short by a stop is not
        // mistaken for the normal end of the results.
        throwIfStopped(stop);
        if (!result) {
            return;
        }
        // Marks are passed on whatever finalOnly says. They are moved to recording time like
        // segments and capped at the stretch's end, so that nothing beyond it is reported as
        // settled.
        if (result->isSettledMark) {
            if (output.settled) {
                output.settled(
                    source, std::min(result->rangeStart + placement.offsetSec, placement.untilSec));
            }
            continue;
        }
        if (finalOnly && !result->isFinal) {
            continue;
        }
        TranscriptSegment segment = makeSegment(*result, recordingID, source);
        // The recogniser counts from the first frame it was fed. With an offset of 10 s, a result
        // at 1.5 to 3.0 s becomes 11.5 to 13.0 s. Only the start is held against untilSec, so a
        // segment that begins inside and runs over the end is kept whole.
        segment.startSec += placement.offsetSec;
        segment.endSec += placement.offsetSec;
        if (segment.startSec < placement.untilSec) {
            output.segment(segment);
        }
    }
}

namespace {

// One stretch of the file through one recogniser: [startSec, endSec) of the recording.
struct Stretch
{
    double startSec = 0;
    double endSec = 0;
    // The frames to feed and the way back from recogniser time to recording time; the two must
    // describe the same first frame.
    FrameRange frames;
    ResultPlacement placement;
};

// Recognises `stretch` with `transcriber`/`analyzer`; returns the gap from the piece the engine
// failed on for good to the stretch's end.
// `file` is null for a file followed as it grows.
std::optional<TranscriptGap> recogniseStretch(AudioFile* file, const FileJob& job,
                                              SpeechTranscriber& transcriber,
                                              SpeechAnalyzer& analyzer, const Stretch& stretch,
                                              const QUuid& recordingID, const ResultOutput& output,
                                              std::stop_token stop)
{
    auto [inputStream, inputSink] = AsyncStream<AnalyzerInput>::make(BufferingPolicy::unbounded());
    // Stretches transcribed again: what starts outside them was done before and is kept.
    ResultOutput within = output;
    // Needed only when audio outside the spans is fed as well. Elsewhere the frame range and the
    // placement already limit the results. For a span of 10 to 20 s, a segment starting at 10 is
    // kept and one starting at 20 is dropped.
    if (job.spans && !job.growth && packsPieces(job)) {
        within.segment = [&output, spans = *job.spans](const TranscriptSegment& segment) {
            if (std::any_of(spans.cbegin(), spans.cend(), [&](const auto& span) {
                    return segment.startSec >= span.startSec && segment.startSec < span.endSec;
                })) {
                output.segment(segment);
            }
        };
    }
    TaskThread reader([&](std::stop_token s) {
        readResults(transcriber, recordingID, job.source, true, within, s, stretch.placement);
    });
    TaskThread feeder([file, &job, &stretch, sink = inputSink](std::stop_token s) {
        struct FinishInput
        {
            // Ends the input on each way out of the feeder, exceptions included; otherwise the
            // analyzer would go on waiting for pieces.
            const AsyncStream<AnalyzerInput>::Continuation& sink;
            ~FinishInput() { sink.finish(); }
        } finishInput{sink};
        // Each stretch has its own budget, shared because pieces can outlive this thread.
        const auto budget = std::make_shared<PieceBudget>(kPiecesInFlight);
        if (file) {
            feedFile(*file, job.targetFormat, sink, budget, s, stretch.frames);
        } else {
            feedGrowingFile(job.url, job.growth, job.targetFormat, sink, budget, s);
        }
    });
    // A stop also aborts the engine's work on the last piece, which finalising sends.
    std::stop_callback stopHelpers(stop, [&] {
        // This runs on the thread that requests the stop, or right here if the stop came before
        // the callback was registered.
        analyzer.cancelAndFinishNow();
        reader.requestStop();
        feeder.requestStop();
    });

    // Used on both failure paths. The stop request wakes a feeder that is waiting for room in the
    // budget, and the join keeps it from touching the stretch or the file after this function has
    // left. Its own error is dropped, as the failure being handled came first.
    auto stopHelpersAndWait = [&] {
        analyzer.cancelAndFinishNow();
        feeder.requestStop();
        inputSink.finish();
        feeder.join();
    };
    try {
        const std::optional<double> lastSample = analyzer.analyzeSequence(inputStream, stop);
        // The feeder ends its stream even when it fails, so the analyzer sees an ordinary end. Its
        // error must surface before finalising, or a partly read file would pass for a complete
        // one.
        if (auto error = feeder.join()) {
            std::rethrow_exception(error);
        }
        if (lastSample) {
            analyzer.finalizeAndFinish(*lastSample);
        } else {
            analyzer.finalizeAndFinishThroughEndOfInput();
        }
        // Joined after finalising, because that is what brings out the last results and ends the
        // stream the reader waits on.
        if (auto error = reader.join()) {
            std::rethrow_exception(error);
        }
        return std::nullopt;
    } catch (const SpeechPieceError& e) {
        // What was recognised before the piece is still on its way to the output: the results
        // stream ends after it, and the reader delivers it before it ends.
        stopHelpersAndWait();
        if (auto error = reader.join(); error && !stop.stop_requested()) {
            throw mapTranscriptionError(error);
        }
        if (stop.stop_requested()) {
            throw TranscriptionError::cancelled();
        }
        // The piece's time is relative to the stretch: a failure at 12 s into a stretch of 60 to
        // 90 s gives a gap from 72 to 90. The limits keep the gap's start within the stretch.
        const double from =
            std::min(stretch.startSec + std::max(0.0, e.startSec()), stretch.endSec);
        return TranscriptGap{job.source, from, stretch.endSec, e.message(), e.engineFault()};
    } catch (...) {
        // On any other failure the remaining results are not wanted, so the reader is stopped
        // instead of drained. If a stop was requested, the error is reported as cancelled whatever
        // it was, since aborting the engine can itself make calls fail.
        const std::exception_ptr error = std::current_exception();
        stopHelpersAndWait();
        reader.requestStop();
        reader.join();
        if (stop.stop_requested()) {
            throw TranscriptionError::cancelled();
        }
        throw mapTranscriptionError(error);
    }
}

// What is left of `spans` from where `failed` starts.
QList<TranscriptGap> spansFrom(const QList<TranscriptionScope::Span>& spans,
                               const TranscriptGap& failed, double fileEndSec)
{
    // For spans 10 to 20, 30 to 40 and 50 to 60 s, a failure at 35 s and a file of 55 s, what is
    // left is 35 to 40 and 50 to 55. The first span was finished before the failure and drops out.
    QList<TranscriptGap> left;
    for (const TranscriptionScope::Span& span : spans) {
        const double end = std::min(span.endSec, fileEndSec);
        const double start = std::max({0.0, span.startSec, failed.startSec});
        if (end > start) {
            left.append({failed.source, start, end, failed.reason, failed.fault});
        }
    }
    return left;
}

} // namespace

// Works through the stretches in order and stops at the first one the engine gives up on. An empty
// list means that all of the requested audio was done.
QList<TranscriptGap> transcribeFile(const FileJob& job, const QUuid& recordingID,
                                    const ResultOutput& output, std::stop_token stop)
{
    if (job.growth) {
        // A growing file has no known end, so a gap returned from this branch runs to infinity.
        const double end = std::numeric_limits<double>::infinity();
        const Stretch whole{0.0, end, {}, {}};
        if (auto gap = recogniseStretch(nullptr, job, *job.transcriber, *job.analyzer, whole,
                                        recordingID, output, stop)) {
            return {*gap};
        }
        return {};
    }
    std::unique_ptr<AudioFile> file;
    try {
        file = AudioFile::openForReading(job.url);
    } catch (const QuorumError& e) {
        throw failed(QStringLiteral("AVAudioFile open failed for %1: %2")
                         .arg(QFileInfo(job.url.path()).fileName(), e.describe()));
    }
    const double rate = file->processingFormat().sampleRate();
    const double fileEndSec = rate > 0 ? double(file->length()) / rate : 0.0;

    QList<Stretch> stretches;
    const bool packedAsWhole = job.spans && packsPieces(job);
    if (!job.spans) {
        stretches.append({0.0, fileEndSec, {}, {}});
    } else if (!packedAsWhole) {
        for (const TranscriptionScope::Span& span : *job.spans) {
            const double start = std::max(0.0, span.startSec);
            const double end = std::min(span.endSec, fileEndSec);
            // Drops spans that are empty or lie wholly past the end of the file.
            if (end <= start) {
                continue;
            }
            // Rounded outwards so that no audio of the span is lost. The offset comes from the
            // frame actually fed, not from the span: at 16000 Hz a start of 1.00005 s is frame
            // 16000, so the offset is 1.0 s.
            const FrameRange frames{int64_t(std::floor(start * rate)),
                                    int64_t(std::ceil(end * rate))};
            stretches.append({start, end, frames, {double(frames.from) / rate, end}});
        }
    } else {
        // Stretches transcribed again are packed as the whole file is (from its start, through
        // the last of them), and only the packs that reach into them are sent (the analyzer's
        // onlyWithin): what is done again reads as the transcription of the whole file reads.
        double until = 0;
        // Finds the furthest end among spans that reach into the file: spans 10 to 20 and 40 to 70
        // s in a 60 s file give 60. If none does, it stays 0, no stretch is made and the result is
        // empty.
        for (const TranscriptionScope::Span& span : *job.spans) {
            if (std::min(span.endSec, fileEndSec) > std::max(0.0, span.startSec)) {
                until = std::max(until, std::min(span.endSec, fileEndSec));
            }
        }
        if (until > 0) {
            const FrameRange frames{0, int64_t(std::ceil(until * rate))};
            stretches.append({0.0, until, frames, {0.0, until}});
        }
    }

    for (qsizetype i = 0; i < stretches.size(); ++i) {
        throwIfStopped(stop);
        std::shared_ptr<SpeechTranscriber> transcriber = job.transcriber;
        std::shared_ptr<SpeechAnalyzer> analyzer = job.analyzer;
        // A finished analyzer takes no further input, so the job's own pair serves the first
        // stretch and each later one gets a new transcriber and analyzer with the same options.
        if (i > 0) {
            transcriber = job.makeTranscriber();
            analyzer = std::make_shared<SpeechAnalyzer>(
                std::vector<std::shared_ptr<SpeechTranscriber>>{transcriber}, analyzerOptions(job));
        }
        if (auto gap = recogniseStretch(file.get(), job, *transcriber, *analyzer, stretches[i],
                                        recordingID, output, stop)) {
            // The packed stretch starts at 0 and covers audio between the spans too, so its gap is
            // cut back to what was asked for.
            if (packedAsWhole) {
                return spansFrom(*job.spans, *gap, fileEndSec);
            }
            // The later stretches are not tried; each is reported as a gap with the same reason,
            // so that the caller can have them done again.
            QList<TranscriptGap> left{*gap};
            for (qsizetype later = i + 1; later < stretches.size(); ++later) {
                left.append({job.source, stretches[later].startSec, stretches[later].endSec,
                             gap->reason, gap->fault});
            }
            return left;
        }
    }
    return {};
}

// Runs both files at once and waits for both. Output is called from the reader threads of the two
// files without a lock here, so its callbacks have to cope with concurrent calls.
QList<TranscriptGap> transcribeFiles(const FileJob& mic, const FileJob& system,
                                     const QUuid& recordingID, const ResultOutput& output,
                                     std::stop_token stop)
{
    TaskGroup group(stop);
    std::mutex gapsMutex;
    QList<TranscriptGap> gaps;
    auto child = [&](const FileJob& job) {
        return [&, job = &job](std::stop_token s) {
            try {
                const QList<TranscriptGap> left = transcribeFile(*job, recordingID, output, s);
                for (const TranscriptGap& gap : left) {
                    qCWarning(lcTranscription).noquote()
                        << "the engine failed for good on" << rawValue(gap.source) << "from"
                        << gap.startSec << "s to" << gap.endSec << "s:" << gap.reason;
                }
                const std::lock_guard lock(gapsMutex);
                gaps.append(left);
            } catch (...) {
                // The error is handed to the group instead of leaving the thread, and is rethrown
                // below on the caller's thread.
                group.fail(std::current_exception());
            }
        };
    };
    {
        // Both threads are joined inside this scope, so the error and the gaps can be read
        // afterwards without the lock.
        TaskThread micChild(child(mic), group.token());
        TaskThread systemChild(child(system), group.token());
        micChild.join();
        systemChild.join();
    }
    // An error from either file outweighs the gaps, which are then not returned.
    if (auto error = group.firstError()) {
        std::rethrow_exception(error);
    }
    // The two files finish in any order, so their gaps are merged into one list by start time,
    // whatever the source.
    std::sort(gaps.begin(), gaps.end(), [](const TranscriptGap& a, const TranscriptGap& b) {
        return a.startSec < b.startSec;
    });
    return gaps;
}

} // namespace ql::detail
