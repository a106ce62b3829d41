/*
 * Checks that audio files which cannot be opened, read or written raise a PlatformError with a
 * telling message, and that a refused call does no harm to an open file. Real files are written
 * from a known test signal inside a temporary directory; their bytes are then cut short or
 * replaced by other content before opening. A helper turns the thrown error into text, so the
 * tables of cases can compare messages. Where reading does work, the samples or the length are
 * checked against what was written.
 */
#include "contracts/QuorumError.h"
#include "platform/audio/AudioFile.h"
#include "TestSignal.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace ql {
namespace {

const AudioFormat kStereo(SampleFormat::float32, 48000, 2, false);

// Writes one second of the test signal.
QString writeSecond(const QTemporaryDir& dir, const QString& name)
{
    const QString path = dir.filePath(name);
    auto file = AudioFile::openForWriting(QUrl::fromLocalFile(path), {}, kStereo);
    auto buffer = PcmBuffer::make(kStereo, 4800);
    for (int i = 0; i < 10; ++i) {
        // Each buffer continues the signal where the last one stopped; ten times 4800 frames make
        // the 48000 of one second.
        test::fillSignal(*buffer, i * 4800, 24);
        file->write(*buffer);
    }
    // The writer is local and goes away on return, so callers open a file that is no longer being
    // written.
    return path;
}

QString writeBytes(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
}

// Catches PlatformError only: an exception of any other type passes through and fails the test.
// The marker text stands for an action that did not throw.
QString messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const PlatformError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

TEST(AudioFileErrors, openingSomethingThatIsNotReadableAudioThrowsPlatformError)
{
    QTemporaryDir dir;
    const QString m4a = writeSecond(dir, QStringLiteral("whole.m4a"));
    QFile whole(m4a);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();

    const struct
    {
        const char* what;
        QString path;
    } cases[] = {
        {"missing file", dir.filePath(QStringLiteral("nothing.m4a"))},
        {"text", writeBytes(dir, QStringLiteral("notes.m4a"),
                            QByteArray("just some words\n").repeated(100))},
        {"empty", writeBytes(dir, QStringLiteral("empty.wav"), QByteArray())},
        {"header cut off", writeBytes(dir, QStringLiteral("cut.m4a"), bytes.left(40))},
        {"directory", dir.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString message =
            messageOf([&] { AudioFile::openForReading(QUrl::fromLocalFile(c.path)); });
        // Two separate checks: the marker would mean that nothing was thrown, an empty text that
        // the error had no message.
        EXPECT_NE(message, QStringLiteral("<no error>"));
        EXPECT_FALSE(message.isEmpty());
    }
    // Relies on the missing file staying the first entry of the table.
    EXPECT_TRUE(messageOf([&] {
                    AudioFile::openForReading(QUrl::fromLocalFile(cases[0].path));
                }).contains(QStringLiteral("No such file or directory")));
    // A URL that is not a local file must be refused with the same type of error.
    EXPECT_NE(messageOf([] {
                  AudioFile::openForReading(QUrl(QStringLiteral("https://example.org/a.m4a")));
              }),
              QStringLiteral("<no error>"));
}

TEST(AudioFileErrors, aFileCutOffInTheMiddleReadsUpToTheCut)
{
    QTemporaryDir dir;
    QFile whole(writeSecond(dir, QStringLiteral("whole.m4a")));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    // Keeps 60 percent of the bytes. Unlike the 40-byte piece in the test above, this must still
    // open.
    const QString cut =
        writeBytes(dir, QStringLiteral("half.m4a"), bytes.left(bytes.size() * 6 / 10));

    auto file = AudioFile::openForReading(QUrl::fromLocalFile(cut));
    EXPECT_GT(file->length(), 0);
    // The length has to be that of the part still there, not the 48000 frames originally written.
    EXPECT_LT(file->length(), 48000);
    auto buffer = PcmBuffer::make(file->processingFormat(), 4096);
    int64_t total = 0;
    int mismatches = 0;
    for (;;) {
        file->read(*buffer);
        // The end of the file shows as a read that leaves the buffer empty, not as an exception.
        if (buffer->frameLength() == 0) {
            break;
        }
        for (uint32_t i = 0; i < buffer->frameLength(); ++i) {
            // Compares floats exactly, as the stored signal must come back unchanged; total + i is
            // the sample's place in the whole signal. Only the first channel is compared.
            mismatches += buffer->floatChannelData(0)[i] != test::signalSample(total + i, 0, 24);
        }
        total += buffer->frameLength();
    }
    // The length announced on opening must equal the frames that could really be read.
    EXPECT_EQ(total, file->length());
    EXPECT_EQ(mismatches, 0);
}

TEST(AudioFileErrors, openingForWritingRefusesBadDestinationsAndFormats)
{
    QTemporaryDir dir;
    const struct
    {
        const char* what;
        QString path;
        // Left empty in the cases that fail for another reason; the bit-depth and rate cases fill
        // it in to provoke the refusal.
        AudioFileSettings settings;
        AudioFormat format;
        // A piece of the message that names the cause. The marker for "no error" contains none of
        // these pieces, so a case that does not throw fails as well.
        const char* expected;
    } cases[] = {
        {"missing directory",
         dir.filePath(QStringLiteral("no/such/dir/mic.m4a")),
         {},
         kStereo,
         "No such file or directory"},
        {"missing directory, wav",
         dir.filePath(QStringLiteral("no/such/dir/mic.wav")),
         {},
         kStereo,
         "No such file or directory"},
        {"a directory as the file", dir.path() + QStringLiteral("/"), {}, kStereo, "container"},
        {"unknown extension", dir.filePath(QStringLiteral("mic.mp3")), {}, kStereo, "container"},
        {"ALAC bit depth",
         dir.filePath(QStringLiteral("mic.m4a")),
         {48000, 2, 20, false},
         kStereo,
         "20-bit"},
        {"WAV bit depth",
         dir.filePath(QStringLiteral("mic.wav")),
         {48000, 2, 12, false},
         kStereo,
         "12-bit"},
        {"rate differs",
         dir.filePath(QStringLiteral("mic.m4a")),
         {44100, 2, 0, false},
         kStereo,
         "differ"},
        {"invalid format", dir.filePath(QStringLiteral("mic.m4a")), {}, AudioFormat(), "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString message = messageOf(
            [&] { AudioFile::openForWriting(QUrl::fromLocalFile(c.path), c.settings, c.format); });
        EXPECT_TRUE(message.contains(QLatin1String(c.expected))) << message.toStdString();
    }
}

TEST(AudioFileErrors, aRefusedWriteLeavesTheFileUsable)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mixed.m4a"));
    auto file = AudioFile::openForWriting(QUrl::fromLocalFile(path), {}, kStereo);
    auto good = PcmBuffer::make(kStereo, 1000);
    auto wrong = PcmBuffer::make(AudioFormat(SampleFormat::int16, 48000, 2, true), 1000);
    // Gives the wrong buffer real frames, so that it is refused for its format and not passed over
    // as empty.
    wrong->setFrameLength(1000);
    test::fillSignal(*good, 0, 24);
    file->write(*good);
    EXPECT_TRUE(messageOf([&] { file->write(*wrong); }).contains(QStringLiteral("differs")));
    // Continues at frame 1000, since the refused write must not have moved the position.
    test::fillSignal(*good, 1000, 24);
    file->write(*good);
    EXPECT_EQ(file->length(), 2000);
    // A file opened for writing can neither be positioned nor read.
    EXPECT_THROW(file->setFramePosition(0), PlatformError);
    EXPECT_THROW(file->read(*good), PlatformError);
    // Lets go of the writer before the same path is opened for reading.
    file.reset();

    auto read = AudioFile::openForReading(QUrl::fromLocalFile(path));
    EXPECT_EQ(read->length(), 2000);
    // Reads need the processing format.
    auto interleaved = PcmBuffer::make(AudioFormat(SampleFormat::float32, 48000, 2, true), 100);
    // Rate, channels and sample type all match; the interleaved layout alone is enough for a
    // refusal.
    EXPECT_THROW(read->read(*interleaved), PlatformError);
    EXPECT_THROW(read->write(*good), PlatformError);
    // Neither the refused read nor the refused write may have moved the position.
    EXPECT_EQ(read->framePosition(), 0);
}

} // namespace
} // namespace ql
