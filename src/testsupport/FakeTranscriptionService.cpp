/*
 * Delivers prepared segments as if a recording had been transcribed, in three ways: at once,
 * alongside a growing recording, or as one segment after a live buffer stream ends. The first two
 * register a stop source in a table shared with their tasks, and cancel() and cancelAll() set
 * those flags through the executor. The tasks notice a stop themselves, take their entry out of
 * the table and then finish their stream. Live transcription is outside the table and is stopped
 * by its consumer.
 */
#include "FakeTranscriptionService.h"

#include "contracts/TranscriptionError.h"

#include <QMultiHash>
#include <QThreadPool>

#include <mutex>

#include <stop_token>
#include <thread>

namespace ql {

// The stop flags of the transcriptions in progress, by recording; shared with their tasks.
struct FakeTranscriptionService::Running
{
    std::mutex mutex;
    QMultiHash<QUuid, std::stop_source> stops;

    // No recording means all of them. This only sets flags and leaves the entries in place,
    // because each task removes its own.
    void stop(const std::optional<QUuid>& recordingID)
    {
        const std::lock_guard lock(mutex);
        for (auto it = stops.begin(); it != stops.end(); ++it) {
            if (!recordingID || it.key() == *recordingID) {
                it.value().request_stop();
            }
        }
    }
};

namespace {

// Holds the buffer stream of one live transcription for the task that drains it.
struct FakeLiveBox
{
    AsyncStream<PcmBufferPtr> buffers;
};

} // namespace

std::shared_ptr<FakeTranscriptionService>
FakeTranscriptionService::make(QList<TranscriptSegment> samples)
{
    return std::shared_ptr<FakeTranscriptionService>(
        new FakeTranscriptionService(std::move(samples)));
}

FakeTranscriptionService::FakeTranscriptionService(QList<TranscriptSegment> samples)
    : m_samples(std::move(samples)), m_running(std::make_shared<Running>()),
      m_executor(QStringLiteral("FakeTranscriptionService"))
{}

QFuture<QList<Locale>> FakeTranscriptionService::installedLocales()
{
    return m_executor.submit([] {
        return QList<Locale>{Locale(QStringLiteral("ja-JP")), Locale(QStringLiteral("en-US"))};
    });
}

// Each call makes new segment ids, so two runs give equal texts but different ids. Samples given
// at construction are delivered unchanged instead, with the recording id they already have.
QList<TranscriptSegment> FakeTranscriptionService::defaultSegments(const QUuid& recordingID)
{
    return {
        {QUuid::createUuid(), recordingID, TranscriptSegment::Source::mic, 0.0, 2.5,
         QStringLiteral("おはようございます、本日の会議を始めます。"), true},
        {QUuid::createUuid(), recordingID, TranscriptSegment::Source::system, 2.8, 5.0,
         QStringLiteral("よろしくお願いします。"), true},
    };
}

AsyncStream<TranscriptSegment>
FakeTranscriptionService::transcribe(const Recording& recording, const std::optional<Locale>&,
                                     const std::optional<TranscriptionScope>& scope)
{
    auto [stream, continuation] =
        AsyncStream<TranscriptSegment>::make(BufferingPolicy::unbounded());
    // The task does not keep the service alive. If the service is gone when the task begins, there
    // are no segments and the stream ends empty.
    std::weak_ptr<FakeTranscriptionService> weak = weak_from_this();
    const std::stop_source stop;
    {
        const std::lock_guard lock(m_running->mutex);
        // Registered before the task starts, so a cancel right after this call is not missed. The
        // table allows several entries per recording, one for each run.
        m_running->stops.insert(recording.id, stop);
    }
    QThreadPool::globalInstance()->start(
        [weak, continuation, recordingID = recording.id, scope, running = m_running, stop] {
            QList<TranscriptSegment> segments;
            if (const auto service = weak.lock()) {
                segments = service->m_samples.isEmpty() ? defaultSegments(recordingID)
                                                        : service->m_samples;
            }
            bool cancelled = false;
            for (const TranscriptSegment& segment : std::as_const(segments)) {
                // A stop takes effect between segments; those already yielded stay in the stream.
                if (stop.stop_requested()) {
                    cancelled = true;
                    break;
                }
                // Only the start time decides. The default system segment from 2.8 to 5.0 is
                // judged by 2.8, even if a scope ends within it.
                if (!scope || scope->covers(segment.source, segment.startSec)) {
                    continuation.yield(segment);
                }
            }
            {
                const std::lock_guard lock(running->mutex);
                // Stop sources compare equal only when they share a state, so another run of the
                // same recording keeps its entry. Removal comes before finishing, so a consumer
                // that sees the end finds no entry left for this run.
                running->stops.remove(recordingID, stop);
            }
            // The second test catches a stop that arrived after the last segment was checked.
            if (cancelled || stop.stop_requested()) {
                continuation.finish(std::make_exception_ptr(TranscriptionError::cancelled()));
            } else {
                continuation.finish();
            }
        });
    return stream;
}

AsyncStream<TranscriptUpdate>
FakeTranscriptionService::transcribeWhileRecording(const Recording& recording,
                                                   const std::optional<Locale>&,
                                                   std::shared_ptr<const RecordingGrowth> growth)
{
    using namespace std::chrono_literals;
    auto [stream, continuation] = AsyncStream<TranscriptUpdate>::make(BufferingPolicy::unbounded());
    const std::stop_source stop;
    {
        const std::lock_guard lock(m_running->mutex);
        m_running->stops.insert(recording.id, stop);
    }
    // Copied on the calling thread, so the new thread needs no reference to the service.
    const QList<TranscriptSegment> segments =
        m_samples.isEmpty() ? defaultSegments(recording.id) : m_samples;
    // A thread of its own, because it waits for as long as the recording grows and would otherwise
    // occupy a thread of the global pool.
    std::thread([continuation, segments, growth = std::move(growth), recordingID = recording.id,
                 running = m_running, stop] {
        for (const TranscriptSegment& segment : segments) {
            continuation.yield(TranscriptUpdate::of(segment));
            // Follows each segment with a mark that its source is settled up to the segment's end:
            // with the default segments, mic to 2.5 and then system to 5.0.
            continuation.yield(TranscriptUpdate::settled(segment.source, segment.endSec));
        }
        // The segments are out by now; the stream is just kept open until the recording is
        // finished or a stop is noticed, within about 10 ms. growth must not be null.
        while (!growth->isFinished() && !stop.stop_requested()) {
            std::this_thread::sleep_for(10ms);
        }
        {
            const std::lock_guard lock(running->mutex);
            running->stops.remove(recordingID, stop);
        }
        // A stop wins even if the recording finished at the same moment.
        if (stop.stop_requested()) {
            continuation.finish(std::make_exception_ptr(TranscriptionError::cancelled()));
        } else {
            continuation.finish();
        }
    }).detach();
    return stream;
}

QFuture<void> FakeTranscriptionService::cancel(const QUuid& recordingID)
{
    // The job holds the table rather than the service. Its future completes once the flags are
    // set, which may be before the streams have ended.
    return m_executor.submit([running = m_running, recordingID] { running->stop(recordingID); });
}

QFuture<void> FakeTranscriptionService::cancelAll()
{
    return m_executor.submit([running = m_running] { running->stop(std::nullopt); });
}

AsyncStream<TranscriptSegment> FakeTranscriptionService::transcribeLive(
    AsyncStream<PcmBufferPtr> buffers, const AudioFormat& inputFormat, const QUuid& recordingID,
    TranscriptSegment::Source source, const std::optional<Locale>&)
{
    auto [stream, continuation] =
        AsyncStream<TranscriptSegment>::make(BufferingPolicy::unbounded());
    // This source is not entered in the table, so cancel() and cancelAll() do not reach a live
    // transcription.
    std::stop_source stopSource;
    // A consumer that abandons the result stream cancels the draining task.
    continuation.setOnTermination(
        [stopSource](StreamTermination) mutable { stopSource.request_stop(); });
    FakeLiveBox box{std::move(buffers)};
    std::thread([box = std::move(box), continuation, stop = stopSource.get_token(), inputFormat,
                 recordingID, source] {
        auto reader = box.buffers.reader();
        double frames = 0;
        for (;;) {
            std::optional<PcmBufferPtr> buffer;
            try {
                // Waits for the next buffer, the end of the stream or a stop; the last two are
                // told apart after the loop.
                buffer = reader.next(stop);
            } catch (...) {
                break; // a failing buffer stream ends like a finished one
            }
            if (!buffer) {
                break;
            }
            // A null buffer is skipped without ending the stream.
            if (*buffer) {
                frames += double((*buffer)->frameLength());
            }
        }
        if (stop.stop_requested()) {
            return;
        }
        const double rate = inputFormat.sampleRate();
        // The segment spans the audio received: 120000 frames at a rate of 48000 end at 2.5 s. It
        // is also sent when no buffer came, ending at 0, and a rate of 0 gives the same end
        // instead of a division by zero.
        continuation.yield({QUuid::createUuid(), recordingID, source, 0.0,
                            rate > 0 ? frames / rate : 0.0, liveTranscriptText(), true});
        continuation.finish();
    }).detach();
    return stream;
}

} // namespace ql
