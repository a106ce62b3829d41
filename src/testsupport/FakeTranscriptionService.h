#pragma once

#include "contracts/SerialExecutor.h"
#include "contracts/TranscriptionService.h"

#include <QList>

#include <memory>

namespace ql {

// A transcription service that recognises nothing: transcribe() replays the samples given at
// construction (or two fixed Japanese segments for the recording when there are none; with a
// scope only those starting inside it) and ends normally, or with TranscriptionError::cancelled
// when cancel() for the recording came first; transcribeLive() counts the frames of the buffer
// stream and, when it ends, yields one final "[fake live transcript]" segment as long as the audio;
// transcribeWhileRecording() yields those segments at once, each followed by a mark that its
// source is settled through its end, and ends when the growth is finished (or cancelled).
// Never fails.
//
// An actor on its own SerialExecutor; create it with make() (feeding tasks hold it weakly).
// transcribe() and transcribeLive() are immediate and callable from any thread.
class FakeTranscriptionService final : public TranscriptionService,
                                       public std::enable_shared_from_this<FakeTranscriptionService>
{
public:
    static std::shared_ptr<FakeTranscriptionService> make(QList<TranscriptSegment> samples = {});

    QFuture<QList<Locale>> installedLocales() override;
    AsyncStream<TranscriptSegment>
    transcribe(const Recording& recording, const std::optional<Locale>& locale,
               const std::optional<TranscriptionScope>& scope = std::nullopt) override;
    AsyncStream<TranscriptUpdate>
    transcribeWhileRecording(const Recording& recording, const std::optional<Locale>& locale,
                             std::shared_ptr<const RecordingGrowth> growth) override;
    QFuture<void> cancel(const QUuid& recordingID) override;
    QFuture<void> cancelAll() override;
    AsyncStream<TranscriptSegment> transcribeLive(AsyncStream<PcmBufferPtr> buffers,
                                                  const AudioFormat& inputFormat,
                                                  const QUuid& recordingID,
                                                  TranscriptSegment::Source source,
                                                  const std::optional<Locale>& locale) override;

    const QList<TranscriptSegment>& samples() const { return m_samples; }

    // The two segments transcribe() yields for a recording when there are no samples.
    static QList<TranscriptSegment> defaultSegments(const QUuid& recordingID);
    static QString liveTranscriptText() { return QStringLiteral("[fake live transcript]"); }

private:
    explicit FakeTranscriptionService(QList<TranscriptSegment> samples);

    struct Running;

    const QList<TranscriptSegment> m_samples;
    std::shared_ptr<Running> m_running;
    SerialExecutor m_executor;
};

} // namespace ql
