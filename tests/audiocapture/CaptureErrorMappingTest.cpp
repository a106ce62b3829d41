/*
 * Runs a table of thrown errors through mapCaptureError and compares each result with the
 * AudioCaptureError expected for it. The inputs are low-level tap errors, a capture error, a
 * platform error and a plain standard exception, so the table also fixes what happens to errors
 * from outside the tap layer.
 */
#include "audiocapture/CaptureErrorMapping.h"
#include "audiotapkit/AudioTapError.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(CaptureErrorMapping, LowLevelErrorsBecomeTheirCaptureCounterparts)
{
    struct Case
    {
        // An exception_ptr keeps the thrown object's own type, so one table can hold unrelated
        // exception classes without throwing them here.
        std::exception_ptr thrown;
        AudioCaptureError expected;
    };
    // Several tap set-up failures share processTapCreateFailed and differ only in the status
    // carried over: an ioProcCreationFailed(3) is expected as processTapCreateFailed(3). An error
    // that is already an AudioCaptureError is expected back unchanged, while PlatformError and
    // std::runtime_error become engineStartFailed with their message text.
    const Case cases[] = {
        {std::make_exception_ptr(AudioTapError::osStatus("AudioObjectGetPropertyData", -10)),
         AudioCaptureError::engineStartFailed("AudioObjectGetPropertyData: OSStatus=-10")},
        {std::make_exception_ptr(AudioTapError::tapCreationFailed(-50)),
         AudioCaptureError::processTapCreateFailed(-50)},
        {std::make_exception_ptr(AudioTapError::aggregateDeviceCreationFailed(7)),
         AudioCaptureError::aggregateDeviceCreateFailed(7)},
        {std::make_exception_ptr(AudioTapError::ioProcCreationFailed(3)),
         AudioCaptureError::processTapCreateFailed(3)},
        {std::make_exception_ptr(AudioTapError::deviceStartFailed(4)),
         AudioCaptureError::processTapCreateFailed(4)},
        {std::make_exception_ptr(AudioTapError::tapUIDUnavailable(5)),
         AudioCaptureError::processTapCreateFailed(5)},
        {std::make_exception_ptr(AudioTapError::streamFormatUnavailable(-1)),
         AudioCaptureError::processTapCreateFailed(-1)},
        {std::make_exception_ptr(AudioTapError::engineStartFailed("Connection refused")),
         AudioCaptureError::engineStartFailed("Connection refused")},
        {std::make_exception_ptr(AudioTapError::fileCreationFailed("url=/x container=alac err=y")),
         AudioCaptureError::fileWriteFailed("url=/x container=alac err=y")},
        {std::make_exception_ptr(AudioTapError::alreadyRunning()),
         AudioCaptureError::alreadyRecording()},
        {std::make_exception_ptr(AudioTapError::notRunning()), AudioCaptureError::notRecording()},
        {std::make_exception_ptr(AudioCaptureError::processTapCreateFailed(9)),
         AudioCaptureError::processTapCreateFailed(9)},
        {std::make_exception_ptr(PlatformError("PulseAudio: Connection refused")),
         AudioCaptureError::engineStartFailed("PulseAudio: Connection refused")},
        {std::make_exception_ptr(std::runtime_error("boom")),
         AudioCaptureError::engineStartFailed("boom")},
    };
    for (const Case& c : cases) {
        const AudioCaptureError mapped = mapCaptureError(c.thrown);
        // EXPECT lets the remaining rows run after a mismatch; rows have no names, so the mapped
        // error's description helps find the failing one.
        EXPECT_EQ(mapped, c.expected) << mapped.describe().toStdString();
    }
}

} // namespace
} // namespace ql
