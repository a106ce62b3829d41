#pragma once

#include "AsyncStream.h"
#include "AudioAuthorizationStatus.h"
#include "AudioLevelSnapshot.h"
#include "CaptureSession.h"
#include "CaptureState.h"
#include "Recording.h"
#include "TranscriptSegment.h"

#include <QFuture>
#include <QUrl>

#include <optional>

namespace ql {

// Microphone and system-audio capture. An actor: asynchronous operations run one at a time on
// the implementation's executor and report through the returned future (a failure is the
// future's exception, AudioCaptureError or a platform error). The stream accessors are
// immediate, callable from any thread, and return the same long-lived stream on every call.
class AudioCaptureService
{
public:
    virtual ~AudioCaptureService() = default;

    // Present permission states, asking nobody.
    virtual QFuture<AudioAuthorizationStatus> authorizationStatus() = 0;
    // Asks where a permission is not yet determined; returns the states afterwards.
    virtual QFuture<AudioAuthorizationStatus> requestAuthorization() = 0;
    // Starts capturing into `directory` (which exists). With no title the service makes one.
    virtual QFuture<CaptureSession> start(const QUrl& directory,
                                          const std::optional<QString>& title) = 0;
    virtual QFuture<void> pause() = 0;
    virtual QFuture<void> resume() = 0;
    // Ends the capture, closes both files and returns the finished recording.
    virtual QFuture<Recording> stop() = 0;
    virtual QFuture<CaptureState> currentState() = 0;

    // States entered, newest 1 kept.
    virtual AsyncStream<CaptureState> stateUpdates() const = 0;
    // A snapshot periodically while capturing, newest 2 kept; never ends.
    virtual AsyncStream<AudioLevelSnapshot> liveAudioLevels() const = 0;
    // Live recognition results of the running capture, unbounded.
    virtual AsyncStream<TranscriptSegment> liveTranscripts() const = 0;
};

} // namespace ql
