#include "FakeTranscriptionService.h"

#include <QThreadPool>

#include <stop_token>
#include <thread>

namespace ql {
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
    : m_samples(std::move(samples)), m_executor(QStringLiteral("FakeTranscriptionService"))
{}

QFuture<QList<Locale>> FakeTranscriptionService::installedLocales()
{
    return m_executor.submit([] {
        return QList<Locale>{Locale(QStringLiteral("ja-JP")), Locale(QStringLiteral("en-US"))};
    });
}

QList<TranscriptSegment> FakeTranscriptionService::defaultSegments(const QUuid& recordingID)
{
    return {
        {QUuid::createUuid(), recordingID, TranscriptSegment::Source::mic, 0.0, 2.5,
         QStringLiteral("おはようございます、本日の会議を始めます。"), true},
        {QUuid::createUuid(), recordingID, TranscriptSegment::Source::system, 2.8, 5.0,
         QStringLiteral("よろしくお願いします。"), true},
    };
}

AsyncStream<TranscriptSegment> FakeTranscriptionService::transcribe(const Recording& recording,
                                                                    const std::optional<Locale>&)
{
    auto [stream, continuation] =
        AsyncStream<TranscriptSegment>::make(BufferingPolicy::unbounded());
    std::weak_ptr<FakeTranscriptionService> weak = weak_from_this();
    QThreadPool::globalInstance()->start([weak, continuation, recordingID = recording.id] {
        QList<TranscriptSegment> segments;
        if (const auto service = weak.lock()) {
            segments =
                service->m_samples.isEmpty() ? defaultSegments(recordingID) : service->m_samples;
        }
        for (const TranscriptSegment& segment : std::as_const(segments)) {
            continuation.yield(segment);
        }
        continuation.finish();
    });
    return stream;
}

QFuture<void> FakeTranscriptionService::cancelAll()
{
    return m_executor.submit([] {});
}

AsyncStream<TranscriptSegment> FakeTranscriptionService::transcribeLive(
    AsyncStream<PcmBufferPtr> buffers, const AudioFormat& inputFormat, const QUuid& recordingID,
    TranscriptSegment::Source source, const std::optional<Locale>&)
{
    auto [stream, continuation] =
        AsyncStream<TranscriptSegment>::make(BufferingPolicy::unbounded());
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
                buffer = reader.next(stop);
            } catch (...) {
                break; // a failing buffer stream ends like a finished one
            }
            if (!buffer) {
                break;
            }
            if (*buffer) {
                frames += double((*buffer)->frameLength());
            }
        }
        if (stop.stop_requested()) {
            return;
        }
        const double rate = inputFormat.sampleRate();
        continuation.yield({QUuid::createUuid(), recordingID, source, 0.0,
                            rate > 0 ? frames / rate : 0.0, liveTranscriptText(), true});
        continuation.finish();
    }).detach();
    return stream;
}

} // namespace ql
