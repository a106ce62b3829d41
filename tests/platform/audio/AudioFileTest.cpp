#include "platform/audio/AudioFile.h"
#include "contracts/QuorumError.h"
#include "TestSignal.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ql {
namespace {

struct RoundTripCase
{
    const char* name;
    const char* fileName;
    AudioFormat processing;
    AudioFileSettings settings; // rate and channels taken from `processing` when 0
    int signalBits;             // quantisation of the test signal
    int storedBits;             // expected bits per stored sample
};

void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.name;
}

// Writes `frames` frames in chunks of `chunk`, returns the file's URL.
QUrl writeSignal(const QString& path, const AudioFormat& processing,
                 const AudioFileSettings& settings, int64_t frames, uint32_t chunk, int bits)
{
    const QUrl url = QUrl::fromLocalFile(path);
    auto file = AudioFile::openForWriting(url, settings, processing);
    auto buffer = PcmBuffer::make(processing, chunk);
    for (int64_t at = 0; at < frames; at += chunk) {
        auto piece = PcmBuffer::make(processing, uint32_t(std::min<int64_t>(chunk, frames - at)));
        test::fillSignal(*piece, at, bits);
        file->write(*piece);
    }
    EXPECT_EQ(file->length(), frames);
    file->close();
    return url;
}

// Reads everything from the current position in pieces of `chunk`, checking each sample.
int64_t readAndCompare(AudioFile& file, int64_t firstFrame, uint32_t chunk, int bits,
                       int* mismatches)
{
    const AudioFormat f = file.processingFormat();
    auto buffer = PcmBuffer::make(f, chunk);
    int64_t at = firstFrame;
    for (;;) {
        file.read(*buffer);
        if (buffer->frameLength() == 0) {
            break;
        }
        for (uint32_t c = 0; c < f.channelCount(); ++c) {
            const float* data = buffer->floatChannelData(c);
            for (uint32_t i = 0; i < buffer->frameLength(); ++i) {
                if (data[i] != test::signalSample(at + i, c, bits, f.sampleRate()) &&
                    ++*mismatches < 5) {
                    ADD_FAILURE() << "frame " << at + i << " channel " << c << ": " << data[i]
                                  << " != " << test::signalSample(at + i, c, bits, f.sampleRate());
                }
            }
        }
        at += buffer->frameLength();
    }
    return at - firstFrame;
}

class AudioFileRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{
protected:
    QTemporaryDir m_dir;
};

TEST_P(AudioFileRoundTrip, readsBackEveryFrameExactlyAsFloatDeinterleaved)
{
    const RoundTripCase& c = GetParam();
    // Three full encoder frames and a short last one.
    const int64_t frames = 3 * 4096 + 1000;
    const QUrl url = writeSignal(m_dir.filePath(QString::fromLatin1(c.fileName)), c.processing,
                                 c.settings, frames, 4096, c.signalBits);

    auto file = AudioFile::openForReading(url);
    EXPECT_EQ(file->url(), url);
    EXPECT_EQ(file->processingFormat(),
              AudioFormat(SampleFormat::float32, c.processing.sampleRate(),
                          c.processing.channelCount(), false));
    EXPECT_EQ(file->fileFormat().sampleRate(), c.processing.sampleRate());
    EXPECT_EQ(file->fileFormat().channelCount(), c.processing.channelCount());
    EXPECT_EQ(file->bitsPerStoredSample(), c.storedBits);
    EXPECT_EQ(file->length(), frames);
    EXPECT_EQ(file->framePosition(), 0);

    int mismatches = 0;
    EXPECT_EQ(readAndCompare(*file, 0, 1500, c.signalBits, &mismatches), frames);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(file->framePosition(), frames);
}

const AudioFileSettings kDefault{};

INSTANTIATE_TEST_SUITE_P(
    Containers, AudioFileRoundTrip,
    ::testing::Values(
        RoundTripCase{"alacFloatStereo48k", "a.m4a",
                      AudioFormat(SampleFormat::float32, 48000, 2, false), kDefault, 24, 24},
        RoundTripCase{"alacInt16Mono16k", "b.m4a", AudioFormat(SampleFormat::int16, 16000, 1, true),
                      kDefault, 16, 16},
        RoundTripCase{"alacFloatInterleavedAs16Bit", "c.m4a",
                      AudioFormat(SampleFormat::float32, 44100, 2, true),
                      AudioFileSettings{0, 0, 16, false}, 16, 16},
        RoundTripCase{"alacInt32ThreeChannels", "d.m4a",
                      AudioFormat(SampleFormat::int32, 32000, 3, false), kDefault, 24, 24},
        RoundTripCase{"wavInt16Stereo", "e.wav", AudioFormat(SampleFormat::int16, 48000, 2, true),
                      kDefault, 16, 16},
        RoundTripCase{"wavFloatMono", "f.wav", AudioFormat(SampleFormat::float32, 22050, 1, false),
                      kDefault, 24, 32},
        RoundTripCase{"wavFloat64Stereo", "g.wav",
                      AudioFormat(SampleFormat::float64, 8000, 2, true), kDefault, 24, 64},
        RoundTripCase{"wavFloatAs24BitInteger", "h.wav",
                      AudioFormat(SampleFormat::float32, 48000, 2, false),
                      AudioFileSettings{48000, 2, 24, false}, 24, 24}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioFile, m4aHoldsAlacInMpeg4AsFfprobeSeesIt)
{
    QTemporaryDir dir;
    const AudioFormat format(SampleFormat::float32, 48000, 2, false);
    const QUrl url =
        writeSignal(dir.filePath(QStringLiteral("probe.m4a")), format, {}, 48000, 4800, 24);
    QProcess probe;
    probe.start(
        QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
         QStringLiteral(
             "format=format_name:stream=codec_name,sample_rate,channels,bits_per_raw_sample"),
         QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1"), url.toLocalFile()});
    ASSERT_TRUE(probe.waitForFinished(20000));
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("codec_name=alac"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("sample_rate=48000"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("channels=2"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("format_name=mov,mp4,m4a"))) << out.toStdString();
}

class AudioFilePositions : public ::testing::TestWithParam<const char*>
{};

TEST_P(AudioFilePositions, partialReadsAndSeeksDeliverTheFramesAtThePosition)
{
    QTemporaryDir dir;
    const AudioFormat format(SampleFormat::float32, 48000, 2, false);
    const int64_t frames = 3 * 48000 + 123;
    const QUrl url =
        writeSignal(dir.filePath(QString::fromLatin1(GetParam())), format, {}, frames, 960, 24);
    auto file = AudioFile::openForReading(url);
    ASSERT_EQ(file->length(), frames);

    auto buffer = PcmBuffer::make(file->processingFormat(), 8192);
    // A frame count below the capacity limits the read; above it the capacity does.
    file->read(*buffer, 1000);
    EXPECT_EQ(buffer->frameLength(), 1000u);
    EXPECT_EQ(file->framePosition(), 1000);
    file->read(*buffer, 100000);
    EXPECT_EQ(buffer->frameLength(), 8192u);
    EXPECT_EQ(buffer->floatChannelData(1)[0], test::signalSample(1000, 1, 24));
    EXPECT_EQ(file->framePosition(), 9192);

    int mismatches = 0;
    for (int64_t target :
         {int64_t(100000), int64_t(70001), int64_t(5), frames - 7, int64_t(0), int64_t(4096)}) {
        SCOPED_TRACE(target);
        file->setFramePosition(target);
        EXPECT_EQ(file->framePosition(), target);
        file->read(*buffer, 64);
        ASSERT_EQ(buffer->frameLength(), uint32_t(std::min<int64_t>(64, frames - target)));
        for (uint32_t i = 0; i < buffer->frameLength(); ++i) {
            for (uint32_t c = 0; c < 2; ++c) {
                mismatches +=
                    buffer->floatChannelData(c)[i] != test::signalSample(target + i, c, 24);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);

    // Beyond the end clamps to the end, where reads deliver nothing.
    file->setFramePosition(frames + 5000);
    EXPECT_EQ(file->framePosition(), frames);
    file->read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 0u);
    // And reading the rest after a seek continues seamlessly.
    file->setFramePosition(frames - 50000);
    EXPECT_EQ(readAndCompare(*file, frames - 50000, 7000, 24, &mismatches), 50000);
    EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Containers, AudioFilePositions, ::testing::Values("pos.m4a", "pos.wav"),
                         [](const auto& info) { return std::string(info.param).substr(4); });

TEST(AudioFile, openingForWritingReplacesAnExistingFileAndCloseIsIdempotent)
{
    QTemporaryDir dir;
    const AudioFormat format(SampleFormat::float32, 48000, 1, false);
    const QString path = dir.filePath(QStringLiteral("again.m4a"));
    writeSignal(path, format, {}, 48000, 4096, 24);

    auto file = AudioFile::openForWriting(QUrl::fromLocalFile(path), {}, format);
    auto buffer = PcmBuffer::make(format, 4096);
    for (int i = 0; i < 3; ++i) {
        test::fillSignal(*buffer, i * 4096, 24);
        file->write(*buffer);
    }
    EXPECT_EQ(file->length(), 12288);
    EXPECT_TRUE(file->isWriting());
    file->close();
    file->close();
    EXPECT_THROW(file->write(*buffer), PlatformError);
    EXPECT_EQ(AudioFile::openForReading(QUrl::fromLocalFile(path))->length(), 12288);
}

TEST(AudioFile, destroyingAWriterCompletesTheFile)
{
    QTemporaryDir dir;
    const AudioFormat format(SampleFormat::int16, 48000, 2, false);
    const QString path = dir.filePath(QStringLiteral("dtor.wav"));
    {
        auto file = AudioFile::openForWriting(QUrl::fromLocalFile(path), {}, format);
        auto buffer = PcmBuffer::make(format, 3000);
        test::fillSignal(*buffer, 0, 16);
        file->write(*buffer);
    }
    auto read = AudioFile::openForReading(QUrl::fromLocalFile(path));
    EXPECT_EQ(read->length(), 3000);
    int mismatches = 0;
    EXPECT_EQ(readAndCompare(*read, 0, 1024, 16, &mismatches), 3000);
    EXPECT_EQ(mismatches, 0);
}

} // namespace
} // namespace ql

namespace ql {
namespace {

TEST(AudioFile, aRecordingWithoutFramesReadsAsEmpty)
{
    QTemporaryDir dir;
    const AudioFormat format(SampleFormat::float32, 48000, 2, false);
    for (const char* name : {"empty.m4a", "empty.wav"}) {
        SCOPED_TRACE(name);
        const QUrl url = QUrl::fromLocalFile(dir.filePath(QString::fromLatin1(name)));
        AudioFile::openForWriting(url, {}, format)->close();
        auto file = AudioFile::openForReading(url);
        EXPECT_EQ(file->length(), 0);
        auto buffer = PcmBuffer::make(file->processingFormat(), 512);
        file->read(*buffer);
        EXPECT_EQ(buffer->frameLength(), 0u);
    }
}

} // namespace
} // namespace ql
