/*
 * Sorts whatever a failed start threw into one error type: mapCaptureError rethrows the stored
 * exception to learn its type, and mapTapError translates the audio kit's kinds.
 */
#include "CaptureErrorMapping.h"

#include "audiotapkit/AudioTapError.h"

namespace ql {

namespace {
AudioCaptureError mapTapError(const AudioTapError& e)
{
    using K = AudioTapError::Kind;
    switch (e.kind()) {
    case K::osStatus:
        // The text "open" with status -50 becomes "open: OSStatus=-50".
        return AudioCaptureError::engineStartFailed(e.text() + QStringLiteral(": OSStatus=") +
                                                    QString::number(e.status()));
    // These five kinds fold into one error that carries just the status.
    case K::tapCreationFailed:
    case K::ioProcCreationFailed:
    case K::deviceStartFailed:
    case K::tapUIDUnavailable:
    case K::streamFormatUnavailable:
        return AudioCaptureError::processTapCreateFailed(e.status());
    case K::aggregateDeviceCreationFailed:
        return AudioCaptureError::aggregateDeviceCreateFailed(e.status());
    case K::engineStartFailed:
        return AudioCaptureError::engineStartFailed(e.text());
    case K::fileCreationFailed:
        return AudioCaptureError::fileWriteFailed(e.text());
    case K::alreadyRunning:
        return AudioCaptureError::alreadyRecording();
    case K::notRunning:
        return AudioCaptureError::notRecording();
    }
    // Reached only by a value outside the listed kinds. Leaving out a default label lets the
    // compiler warn about a new kind without a case.
    return AudioCaptureError::engineStartFailed(e.describe());
}
} // namespace

AudioCaptureError mapCaptureError(const std::exception_ptr& error)
{
    try {
        // The pointer must not be null, as rethrowing needs a stored exception.
        std::rethrow_exception(error);
    } catch (const AudioCaptureError& e) {
        return e;
    } catch (const AudioTapError& e) {
        return mapTapError(e);
    } catch (...) {
        return AudioCaptureError::engineStartFailed(describeError(std::current_exception()));
    }
}

} // namespace ql
