#include "FileTranscription.h"

#include "contracts/QuorumError.h"
#include "platform/audio/AudioFile.h"
#include "platform/speech/CancellationError.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ql::detail {
namespace {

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
    PcmBuffer* raw = piece.get();
    return PcmBufferPtr(raw, [piece = std::move(piece), budget](PcmBuffer*) mutable {
        piece.reset();
        budget->release();
    });
}

} // namespace

bool PieceBudget::acquire(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    if (!m_freed.wait(lock, stop, [this] { return m_available > 0; })) {
        return false;
    }
    --m_available;
    return true;
}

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
    return m_available;
}

uint32_t framesPerRead(double sampleRate)
{
    const double half = std::floor(sampleRate * 0.5);
    if (!(half >= 0) || half > double(std::numeric_limits<uint32_t>::max())) {
        qFatal("frames per read %f does not fit a 32-bit frame count", half);
    }
    return std::max<uint32_t>(1024, uint32_t(half));
}

void feedFile(AudioFile& file, const std::optional<AudioFormat>& targetFormat,
              const AsyncStream<AnalyzerInput>::Continuation& input,
              const std::shared_ptr<PieceBudget>& budget, std::stop_token stop)
{
    const AudioFormat inputFormat = file.processingFormat();
    const AudioFormat target = targetFormat.value_or(inputFormat);
    const uint32_t perRead = framesPerRead(inputFormat.sampleRate());
    const QString fileName = QFileInfo(file.url().path()).fileName();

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
        outputBuffer = PcmBuffer::make(
            target, convertedCapacity(inputFormat.sampleRate(), target.sampleRate(), perRead));
        if (!outputBuffer) {
            throw failed(QStringLiteral("Failed to allocate output PCM buffer"));
        }
        feedState.buffer = inputBuffer;
    }
    const auto block = feedState.inputBlock();
    throwIfStopped(stop);

    for (;;) {
        const int64_t remaining = file.length() - file.framePosition();
        if (remaining < 1) {
            break;
        }
        inputBuffer->setFrameLength(0);
        try {
            file.read(*inputBuffer, uint32_t(std::min<int64_t>(remaining, perRead)));
        } catch (const QuorumError& e) {
            throw failed(QStringLiteral("AVAudioFile.read failed for %1 at %2/%3: %4")
                             .arg(fileName)
                             .arg(file.framePosition())
                             .arg(file.length())
                             .arg(e.describe()));
        }
        if (inputBuffer->frameLength() == 0) {
            break;
        }
        PcmBufferPtr piece;
        if (!converter) {
            piece = inputBuffer->copy();
            if (!piece) {
                piece = inputBuffer;
            }
        } else {
            converter->reset();
            feedState.supplied = false;
            outputBuffer->setFrameLength(0);
            QString error;
            if (converter->convert(*outputBuffer, block, &error) ==
                AudioConverter::OutputStatus::error) {
                throw failed(QStringLiteral("AVAudioConverter error: ") + error);
            }
            if (outputBuffer->frameLength() > 0) {
                piece = outputBuffer->copy();
                if (!piece) {
                    throw failed(QStringLiteral("Failed to copy output PCM buffer"));
                }
            }
        }
        if (piece) {
            if (!budget->acquire(stop)) {
                throw CancellationError();
            }
            input.yield(AnalyzerInput{counted(std::move(piece), budget)});
        }
        throwIfStopped(stop);
    }
}

void readResults(SpeechTranscriber& transcriber, const QUuid& recordingID,
                 TranscriptSegment::Source source, bool finalOnly, const SegmentSink& output,
                 std::stop_token stop)
{
    auto results = transcriber.results().reader();
    for (;;) {
        std::optional<SpeechTranscriptionResult> result = results.next(stop);
        throwIfStopped(stop);
        if (!result) {
            return;
        }
        if (finalOnly && !result->isFinal) {
            continue;
        }
        output.yield(makeSegment(*result, recordingID, source));
    }
}

void transcribeFile(const FileJob& job, const QUuid& recordingID, const SegmentSink& output,
                    std::stop_token stop)
{
    std::unique_ptr<AudioFile> file;
    try {
        file = AudioFile::openForReading(job.url);
    } catch (const QuorumError& e) {
        throw failed(QStringLiteral("AVAudioFile open failed for %1: %2")
                         .arg(QFileInfo(job.url.path()).fileName(), e.describe()));
    }

    auto [inputStream, inputSink] = AsyncStream<AnalyzerInput>::make(BufferingPolicy::unbounded());
    TaskThread reader([&job, &recordingID, &output](std::stop_token s) {
        readResults(*job.transcriber, recordingID, job.source, true, output, s);
    });
    TaskThread feeder([&file, &job, sink = inputSink](std::stop_token s) {
        struct FinishInput
        {
            const AsyncStream<AnalyzerInput>::Continuation& sink;
            ~FinishInput() { sink.finish(); }
        } finishInput{sink};
        feedFile(*file, job.targetFormat, sink, std::make_shared<PieceBudget>(kPiecesInFlight), s);
    });
    std::stop_callback stopHelpers(stop, [&] {
        reader.requestStop();
        feeder.requestStop();
    });

    try {
        const std::optional<double> lastSample = job.analyzer->analyzeSequence(inputStream, stop);
        if (auto error = feeder.join()) {
            std::rethrow_exception(error);
        }
        if (lastSample) {
            job.analyzer->finalizeAndFinish(*lastSample);
        } else {
            job.analyzer->finalizeAndFinishThroughEndOfInput();
        }
        if (auto error = reader.join()) {
            std::rethrow_exception(error);
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        job.analyzer->cancelAndFinishNow();
        feeder.requestStop();
        reader.requestStop();
        inputSink.finish();
        feeder.join();
        reader.join();
        throw mapTranscriptionError(error);
    }
}

} // namespace ql::detail
