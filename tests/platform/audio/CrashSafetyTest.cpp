#include "platform/audio/AudioFile.h"
#include "TestSignal.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace ql {
namespace {

// A recording whose process is killed mid-write keeps everything up to its last fragment
// (about one second), for our reader and for FFmpeg's tools alike.
TEST(AudioFileCrashSafety, aWriterKilledAfterEightSecondsLeavesAReadableFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mic.m4a"));
    QProcess writer;
    writer.start(QStringLiteral(QL_KILL_WRITER), {path, QStringLiteral("60")});
    ASSERT_TRUE(writer.waitForStarted(10000));
    // Wait for the line that reports 8 s of audio handed to the file.
    QByteArray output;
    while (!output.contains("written 384000")) {
        ASSERT_TRUE(writer.waitForReadyRead(5000)) << output.toStdString();
        output += writer.readAllStandardOutput();
    }
    ::kill(pid_t(writer.processId()), SIGKILL);
    ASSERT_TRUE(writer.waitForFinished(5000));
    EXPECT_EQ(writer.exitStatus(), QProcess::CrashExit);

    auto file = AudioFile::openForReading(QUrl::fromLocalFile(path));
    EXPECT_GE(file->length(), int64_t(6.5 * 48000));
    EXPECT_LE(file->length(), int64_t(8.5 * 48000));
    auto buffer = PcmBuffer::make(file->processingFormat(), 48000);
    int64_t total = 0;
    int mismatches = 0;
    for (;;) {
        file->read(*buffer);
        if (buffer->frameLength() == 0) {
            break;
        }
        for (uint32_t c = 0; c < 2; ++c) {
            for (uint32_t i = 0; i < buffer->frameLength(); ++i) {
                mismatches +=
                    buffer->floatChannelData(c)[i] != test::signalSample(total + i, c, 24);
            }
        }
        total += buffer->frameLength();
    }
    EXPECT_EQ(total, file->length());
    EXPECT_EQ(mismatches, 0);

    // FFmpeg decodes it without complaint and finds as many samples.
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                 QStringLiteral("a:0"), QStringLiteral("-show_entries"),
                 QStringLiteral("frame=nb_samples"), QStringLiteral("-of"),
                 QStringLiteral("csv=p=0"), path});
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.exitCode(), 0);
    const QString errors = QString::fromUtf8(probe.readAllStandardError());
    EXPECT_TRUE(errors.trimmed().isEmpty()) << errors.toStdString();
    int64_t probed = 0;
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        probed += line.trimmed().toLongLong();
    }
    EXPECT_GE(probed, int64_t(6.5 * 48000));
    EXPECT_EQ(probed, file->length());
}

// Killed before its first fragment was written: the file holds only its header and reads as
// (nearly) empty instead of failing to open.
TEST(AudioFileCrashSafety, aWriterKilledRightAfterStartingLeavesAnOpenableFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("system.m4a"));
    QProcess writer;
    writer.start(QStringLiteral(QL_KILL_WRITER), {path, QStringLiteral("60")});
    ASSERT_TRUE(writer.waitForStarted(10000));
    QByteArray output;
    while (!output.contains("started")) {
        ASSERT_TRUE(writer.waitForReadyRead(5000)) << output.toStdString();
        output += writer.readAllStandardOutput();
    }
    ::kill(pid_t(writer.processId()), SIGKILL);
    ASSERT_TRUE(writer.waitForFinished(5000));

    auto file = AudioFile::openForReading(QUrl::fromLocalFile(path));
    EXPECT_LE(file->length(), 2 * 48000);
    auto buffer = PcmBuffer::make(file->processingFormat(), 4096);
    int64_t total = 0;
    do {
        file->read(*buffer);
        total += buffer->frameLength();
    } while (buffer->frameLength() > 0);
    EXPECT_EQ(total, file->length());
}

} // namespace
} // namespace ql
