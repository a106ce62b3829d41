/*
 * Round-trip checks for WAVFileWriter against real files in a temporary directory. ramp() makes
 * buffers whose samples can be computed from frame and channel, the writer stores them, and
 * AudioFile opens the result so that lengths, formats and samples can be compared with a freshly
 * computed ramp. Both containers are covered: ALAC in m4a and WAV. Where the whole file is
 * compared, the writer is destroyed before the file is opened, because destruction is what
 * completes it. The last test instead reads while the writer is still alive.
 */
#include "audiotapkit/WAVFileWriter.h"
#include "audiotapkit/AudioTapError.h"
#include "contracts/QuorumError.h"
#include "platform/audio/AudioFile.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace ql {
namespace {

using Format = WAVFileWriter::Format;

const AudioFormat kMicFormat(SampleFormat::float32, 48000, 1, false);
const AudioFormat kTapFormat(SampleFormat::float32, 48000, 2, false);

// Fills a buffer with a sawtooth that depends only on absolute frame number and channel, so
// consecutive calls join up: ramp(f, 4096, 0) followed by ramp(f, 4096, 4096) equals one call for
// 8192 frames. Before scaling, values run from -10000 to 9999. Frame 0 holds -10000 on channel 0
// and -9000 on channel 1, so swapped channels show up. A step of 7 modulo 20000 repeats only after
// 20000 frames, so shifted or lost frames show up too.
PcmBufferPtr ramp(const AudioFormat& format, uint32_t frames, int64_t first)
{
    auto buffer = PcmBuffer::make(format, frames);
    const uint32_t channels = format.channelCount();
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            // Multiples of 2^-15: exact at 16 bits and above.
            const float v = float(((first + i) * 7 + c * 1000) % 20000 - 10000) / 32768.0f;
            // Interleaved data sits in plane 0 at frame * channels + channel; otherwise each
            // channel has its own plane, indexed by frame.
            const uint32_t plane = format.isInterleaved() ? 0 : c;
            const size_t index = format.isInterleaved() ? size_t(i) * channels + c : i;
            if (format.commonFormat() == SampleFormat::int16) {
                // Dividing by 32768 was exact, so multiplying back restores the same integer.
                buffer->int16ChannelData(plane)[index] = int16_t(std::lround(v * 32768.0f));
            } else {
                buffer->floatChannelData(plane)[index] = v;
            }
        }
    }
    buffer->setFrameLength(frames);
    return buffer;
}

TEST(WAVFileWriter, formatsNameTheirExtensionAndTheirCase)
{
    EXPECT_EQ(WAVFileWriter::fileExtension(Format::alac), QStringLiteral("m4a"));
    EXPECT_EQ(WAVFileWriter::fileExtension(Format::wav), QStringLiteral("wav"));
    EXPECT_EQ(WAVFileWriter::name(Format::alac), QStringLiteral("alac"));
    EXPECT_EQ(WAVFileWriter::name(Format::wav), QStringLiteral("wav"));
}

TEST(WAVFileWriter, alacPassesRateAndChannelsOnlyWhileWavKeepsTheSampleType)
{
    // For ALAC the depth is 0 and isFloat is false whatever the input type, so float32 and int16
    // sources give the same pair. For WAV both follow the sample type: float64 gives 64 and true,
    // int32 gives 32 and false.
    const struct
    {
        AudioFormat format;
        Format container;
        AudioFileSettings expected;
    } cases[] = {
        {kTapFormat, Format::alac, {48000, 2, 0, false}},
        {AudioFormat(SampleFormat::int16, 44100, 1, true), Format::alac, {44100, 1, 0, false}},
        {kTapFormat, Format::wav, {48000, 2, 32, true}},
        {AudioFormat(SampleFormat::int16, 16000, 1, true), Format::wav, {16000, 1, 16, false}},
        {AudioFormat(SampleFormat::int32, 96000, 4, false), Format::wav, {96000, 4, 32, false}},
        {AudioFormat(SampleFormat::float64, 8000, 2, true), Format::wav, {8000, 2, 64, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format.description().toStdString() + " " +
                     WAVFileWriter::name(c.container).toStdString());
        const AudioFileSettings s = WAVFileWriter::settingsFor(c.format, c.container);
        EXPECT_EQ(s.sampleRate, c.expected.sampleRate);
        EXPECT_EQ(s.channelCount, c.expected.channelCount);
        EXPECT_EQ(s.bitDepth, c.expected.bitDepth);
        EXPECT_EQ(s.isFloat, c.expected.isFloat);
    }
}

TEST(WAVFileWriter, creationInAMissingDirectoryFailsWithTheDocumentedText)
{
    QTemporaryDir dir;
    for (Format container : {Format::alac, Format::wav}) {
        // The "gone" subdirectory is never created, so the file cannot be created in either
        // container.
        const QString path =
            dir.filePath(QStringLiteral("gone/mic.") + WAVFileWriter::fileExtension(container));
        try {
            WAVFileWriter writer(QUrl::fromLocalFile(path), kMicFormat, container);
            // ADD_FAILURE records the failure without leaving the loop, so the other container is
            // still tried.
            ADD_FAILURE() << "created " << path.toStdString();
        } catch (const AudioTapError& e) {
            EXPECT_EQ(e.kind(), AudioTapError::Kind::fileCreationFailed);
            // Only the start and the system's error text at the end are fixed; whatever stands
            // between "err=" and that text is left open.
            const QString prefix = QStringLiteral("WAV file creation failed: url=") + path +
                                   QStringLiteral(" container=") + WAVFileWriter::name(container) +
                                   QStringLiteral(" err=");
            EXPECT_TRUE(e.describe().startsWith(prefix)) << e.describe().toStdString();
            EXPECT_TRUE(e.describe().endsWith(QStringLiteral("No such file or directory")))
                << e.describe().toStdString();
        }
    }
}

TEST(WAVFileWriter, countsFramesAndCompletesTheFileWhenDestroyed)
{
    QTemporaryDir dir;
    const QUrl url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("system.m4a")));
    auto writer = std::make_unique<WAVFileWriter>(url, kTapFormat, Format::alac);
    EXPECT_EQ(writer->framesWritten(), 0);
    for (int i = 0; i < 3; ++i) {
        // The third argument is the running frame position, which makes the three buffers one
        // continuous ramp.
        writer->write(*ramp(kTapFormat, 4096, i * 4096));
    }
    EXPECT_EQ(writer->framesWritten(), 12288);
    // close() does no work: the writer still takes buffers.
    writer->close();
    writer->write(*ramp(kTapFormat, 100, 12288));
    EXPECT_EQ(writer->framesWritten(), 12388);
    // Destroying the writer completes the file, so this must come before it is opened for reading.
    writer.reset();

    auto file = AudioFile::openForReading(url);
    EXPECT_EQ(file->length(), 12388);
    EXPECT_EQ(file->processingFormat(), AudioFormat(SampleFormat::float32, 48000, 2, false));
    auto buffer = PcmBuffer::make(file->processingFormat(), 12388);
    file->read(*buffer);
    // This has to be an ASSERT: the loops below index 12388 frames in each channel.
    ASSERT_EQ(buffer->frameLength(), 12388u);
    auto expected = ramp(kTapFormat, 12388, 0);
    // Mismatches are counted rather than expected one by one, so a broken file gives one failure
    // instead of up to 24776.
    int mismatches = 0;
    for (uint32_t c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < 12388; ++i) {
            mismatches += buffer->floatChannelData(c)[i] != expected->floatChannelData(c)[i];
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(WAVFileWriter, wavStoresTheCaptureSampleTypeExactly)
{
    QTemporaryDir dir;
    const AudioFormat int16(SampleFormat::int16, 16000, 2, true);
    const QUrl url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("mic.wav")));
    {
        WAVFileWriter writer(url, int16, Format::wav);
        writer.write(*ramp(int16, 5000, 0));
    }
    auto file = AudioFile::openForReading(url);
    EXPECT_EQ(file->fileFormat(), int16);
    EXPECT_EQ(file->bitsPerStoredSample(), 16);
    // There is room for 6000 frames but the file holds 5000, so the read must come up short and
    // set frameLength to the real count.
    auto buffer = PcmBuffer::make(file->processingFormat(), 6000);
    file->read(*buffer);
    ASSERT_EQ(buffer->frameLength(), 5000u);
    auto expected = ramp(int16, 5000, 0);
    // The file is interleaved int16 but is read back as one float plane per channel. Frame 4321 of
    // channel 1 is interleaved index 8643, with the value (30247 + 1000) % 20000 - 10000 = 1247,
    // read as 1247 / 32768.
    EXPECT_EQ(buffer->floatChannelData(1)[4321],
              expected->int16ChannelData(0)[2 * 4321 + 1] / 32768.0f);
}

TEST(WAVFileWriter, aFailedWritePassesThePlatformErrorOnAndLaterWritesSucceed)
{
    QTemporaryDir dir;
    WAVFileWriter writer(QUrl::fromLocalFile(dir.filePath(QStringLiteral("mic.m4a"))), kMicFormat,
                         Format::alac);
    // A stereo buffer does not fit the mono writer. The frames of this failed write must not be
    // counted, hence the total of 512 below.
    EXPECT_THROW(writer.write(*ramp(kTapFormat, 512, 0)), PlatformError);
    writer.write(*ramp(kMicFormat, 512, 0));
    EXPECT_EQ(writer.framesWritten(), 512);
}

TEST(WAVFileWriter, anM4aBeingWrittenIsReadableUpToItsLastFragment)
{
    QTemporaryDir dir;
    const QUrl url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("mic.m4a")));
    WAVFileWriter writer(url, kMicFormat, Format::alac);
    for (int i = 0; i < 150; ++i) {
        writer.write(*ramp(kMicFormat, 960, i * 960)); // 3 s in 20 ms buffers
    }
    auto file = AudioFile::openForReading(url);
    // The writer is still open here. 150 * 960 = 144000 frames were written, and up to one second
    // of them may not be readable yet.
    EXPECT_GE(file->length(), 2 * 48000);
    EXPECT_LE(file->length(), 3 * 48000);
}

} // namespace
} // namespace ql
