#pragma once

#include "AsyncStream.h"
#include "AudioFormat.h"
#include "Locale.h"
#include "PcmBuffer.h"
#include "Recording.h"
#include "RecordingGrowth.h"
#include "TranscriptionEngineStatus.h"
#include "TranscriptionScope.h"
#include "TranscriptSegment.h"
#include "TranscriptUpdate.h"

#include <QFuture>
#include <QList>
#include <QUuid>

#include <memory>
#include <optional>

namespace ql {

// On-device speech recognition. transcribe() and transcribeLive() are immediate (any thread,
// never block): recognition runs in the background and delivers segments through the returned
// failing stream (unbounded), which ends normally when done or with TranscriptionError or a
// platform error. Dropping the returned stream stops the set-up of a file transcription that
// has not begun recognising yet; cancel() and cancelAll() are what stop running recognitions.
//
// A file transcription whose engine fails for good on a stretch of one file goes on with the
// rest (the other file included), delivers every segment it recognised and then ends with
// TranscriptionError::analyzerFailed carrying the stretches it could not do as gaps().
class TranscriptionService
{
public:
    virtual ~TranscriptionService() = default;

    virtual QFuture<QList<Locale>> installedLocales() = 0;
    // The engine that would transcribe in the current locale now. Services with one fixed engine
    // need not say (the default: nothing known).
    virtual QFuture<TranscriptionEngineStatus> engineStatus()
    {
        return QtFuture::makeReadyFuture(TranscriptionEngineStatus{});
    }
    // Both files of the recording: microphone as source mic, system audio as source system;
    // times in seconds from the start of the recording. An absent locale lets the service choose.
    // With a scope, only its spans are recognised (a source without spans not at all), and
    // only segments that start inside a span are delivered.
    virtual AsyncStream<TranscriptSegment>
    transcribe(const Recording& recording, const std::optional<Locale>& locale,
               const std::optional<TranscriptionScope>& scope = std::nullopt) = 0;
    // Both files of a recording while they are captured: each piece is recognised as soon as it
    // is complete in the growing file (cut, recognised and filtered as by transcribe()), and its
    // segments come followed by a mark that their source is settled that far. Once `growth` is
    // finished the rest of each file is done and the stream ends as transcribe()'s does (a part
    // the engine failed on comes back as gaps). cancel() of the recording stops it.
    virtual AsyncStream<TranscriptUpdate>
    transcribeWhileRecording(const Recording& recording, const std::optional<Locale>& locale,
                             std::shared_ptr<const RecordingGrowth> growth) = 0;
    // Stops the file transcriptions of one recording: no further piece is sent to the engine,
    // a request in flight is aborted, and their streams end with TranscriptionError::cancelled.
    // Other recordings' transcriptions go on.
    virtual QFuture<void> cancel(const QUuid& recordingID) = 0;
    // Stops every recognition the service runs; their streams end.
    virtual QFuture<void> cancelAll() = 0;
    // Recognises one source while it is recorded, until `buffers` ends.
    virtual AsyncStream<TranscriptSegment> transcribeLive(AsyncStream<PcmBufferPtr> buffers,
                                                          const AudioFormat& inputFormat,
                                                          const QUuid& recordingID,
                                                          TranscriptSegment::Source source,
                                                          const std::optional<Locale>& locale) = 0;
};

} // namespace ql
