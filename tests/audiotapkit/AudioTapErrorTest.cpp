/*
 * These table-driven tests pin the exact texts of AudioTapError: how a status code is shown, and
 * how each kind of error puts its status or message into its description. The expected strings are
 * compared whole, so any change of wording in the class must be made here too.
 */
#include "audiotapkit/AudioTapError.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(AudioTapError, FourCCQuotesPrintableCodesAndShowsOthersRaw)
{
    // The four bytes are read from the highest down: 0x77, 0x68, 0x61, 0x74 give 'what'. One byte
    // outside 0x20 to 0x7E is enough to show the whole status as a signed decimal. A small number
    // such as 6 fails on its leading zero bytes.
    const struct
    {
        int32_t status;
        const char* text;
    } cases[] = {
        {0x77686174, "'what'"},
        {0x21203F7E, "'! ?~'"}, // every byte at the edges of the printable range
        {-50, "raw=-50"},
        {0, "raw=0"},
        {0x7768617F, "raw=2003329407"}, // DEL in the last byte
        {6, "raw=6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioTapError::fourCC(c.status), QString::fromUtf8(c.text)) << c.status;
    }
}

TEST(AudioTapError, DescriptionsCarryTheirPayloads)
{
    // Status errors show the number in decimal and then its fourCC form in brackets; errors made
    // from a text carry that text unchanged at the end.
    const struct
    {
        AudioTapError error;
        const char* text;
    } cases[] = {
        {AudioTapError::osStatus(QStringLiteral("pa_stream_peek"), -50),
         "pa_stream_peek failed: OSStatus=-50 (raw=-50)"},
        {AudioTapError::tapCreationFailed(0x77686174),
         "AudioHardwareCreateProcessTap failed: OSStatus=2003329396 ('what')"},
        {AudioTapError::aggregateDeviceCreationFailed(5),
         "AudioHardwareCreateAggregateDevice failed: OSStatus=5 (raw=5)"},
        {AudioTapError::ioProcCreationFailed(5),
         "AudioDeviceCreateIOProcID failed: OSStatus=5 (raw=5)"},
        {AudioTapError::deviceStartFailed(-1), "AudioDeviceStart failed: OSStatus=-1 (raw=-1)"},
        {AudioTapError::engineStartFailed(QStringLiteral("PulseAudio: Connection refused")),
         "AVAudioEngine.start failed: PulseAudio: Connection refused"},
        {AudioTapError::tapUIDUnavailable(1), "Tap UID property read failed: OSStatus=1 (raw=1)"},
        {AudioTapError::streamFormatUnavailable(-1),
         "Stream format property read failed: OSStatus=-1 (raw=-1)"},
        {AudioTapError::fileCreationFailed(QStringLiteral("disk full")),
         "WAV file creation failed: disk full"},
        {AudioTapError::alreadyRunning(), "Capture is already running"},
        {AudioTapError::notRunning(), "Capture is not running"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.describe(), QString::fromUtf8(c.text));
    }
    // The same status in two kinds of error does not make them equal; kind and payload together
    // do.
    EXPECT_NE(AudioTapError::deviceStartFailed(1), AudioTapError::ioProcCreationFailed(1));
    EXPECT_EQ(AudioTapError::deviceStartFailed(1), AudioTapError::deviceStartFailed(1));
}

} // namespace
} // namespace ql
