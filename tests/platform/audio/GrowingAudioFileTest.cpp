#include "platform/audio/GrowingAudioFile.h"
#include "contracts/QuorumError.h"
#include "platform/audio/AudioFile.h"
#include "TestSignal.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

namespace ql {
namespace {

using namespace std::chrono_literals;

// Frames, one vector per channel.
using Frames = std::vector<std::vector<float>>;

void appendFrames(Frames& frames, const PcmBuffer& buffer)
{
    frames.resize(buffer.format().channelCount());
    for (uint32_t c = 0; c < frames.size(); ++c) {
        const float* data = buffer.floatChannelData(c);
        frames[c].insert(frames[c].end(), data, data + buffer.frameLength());
    }
}

// What AudioFile reads from the file after the fact.
Frames readAfterTheFact(const QUrl& url)
{
    auto file = AudioFile::openForReading(url);
    auto buffer = PcmBuffer::make(file->processingFormat(), 10000);
    Frames frames(file->processingFormat().channelCount());
    for (file->read(*buffer); buffer->frameLength() > 0; file->read(*buffer)) {
        appendFrames(frames, *buffer);
    }
    EXPECT_EQ(int64_t(frames[0].size()), file->length());
    return frames;
}

::testing::AssertionResult sameFrames(const Frames& got, const Frames& expected)
{
    if (got.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << got.size() << " channels instead of " << expected.size();
    }
    for (size_t c = 0; c < got.size(); ++c) {
        if (got[c].size() != expected[c].size()) {
            return ::testing::AssertionFailure() << got[c].size() << " frames instead of "
                                                 << expected[c].size() << " in channel " << c;
        }
        for (size_t i = 0; i < got[c].size(); ++i) {
            if (got[c][i] != expected[c][i]) {
                return ::testing::AssertionFailure() << "channel " << c << " frame " << i << ": "
                                                     << got[c][i] << " != " << expected[c][i];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

struct Followed
{
    Frames frames;
    // Every read delivered the frames asked for, except at the end (one short read, then none).
    bool readsExact = true;
    // framePosition() counted the frames delivered after every read.
    bool positionsRight = true;
    QString error;
};

// Reads the file to its end in reads of `chunk` frames; `onRead` gets the position after each.
Followed readToEnd(GrowingAudioFile& file, uint32_t chunk,
                   const std::function<void(int64_t)>& onRead = {})
{
    Followed out;
    out.frames.resize(file.processingFormat().channelCount());
    auto buffer = PcmBuffer::make(file.processingFormat(), chunk);
    bool ended = false;
    uint32_t got = 0;
    do {
        if (!file.read(*buffer, chunk, {})) {
            out.error = QStringLiteral("a read without a stop returned false");
            break;
        }
        got = buffer->frameLength();
        out.readsExact = out.readsExact && !(ended && got > 0);
        ended = ended || got < chunk;
        appendFrames(out.frames, *buffer);
        out.positionsRight =
            out.positionsRight && file.framePosition() == int64_t(out.frames[0].size());
        if (onRead) {
            onRead(file.framePosition());
        }
    } while (got > 0);
    return out;
}

// Counts the frames a reader has delivered, for a writer that waits for them.
class Progress
{
public:
    void report(int64_t frames)
    {
        std::lock_guard lock(m_mutex);
        m_frames = frames;
        m_changed.notify_all();
    }
    // False when the frames did not come within a minute (the reader is stuck).
    bool waitFor(int64_t frames)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_frames >= frames; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_frames = 0;
};

struct FollowCase
{
    const char* name;
    AudioFormat processing;
    int bits;
    int64_t frames;
    uint32_t writeChunk;
    std::chrono::milliseconds pause; // after every written chunk
    uint32_t readChunk;
    bool openBeforeTheFileExists;
};

void PrintTo(const FollowCase& c, std::ostream* os)
{
    *os << c.name;
}

class GrowingAudioFileFollowing : public ::testing::TestWithParam<FollowCase>
{};

// The reader follows a writer that takes a few seconds, and delivers exactly what AudioFile
// reads from the completed file.
TEST_P(GrowingAudioFileFollowing, deliversWhatTheCompletedFileHolds)
{
    const FollowCase& c = GetParam();
    QTemporaryDir dir;
    const QUrl url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("mic.m4a")));
    const int64_t second = int64_t(c.processing.sampleRate());
    std::atomic<bool> done{false};
    Progress progress;
    Followed followed;
    AudioFormat readFormat;

    auto follow = [&] {
        try {
            auto file = GrowingAudioFile::open(url, [&] { return done.load(); });
            readFormat = file->processingFormat();
            followed = readToEnd(*file, c.readChunk, [&](int64_t at) { progress.report(at); });
        } catch (const PlatformError& e) {
            followed.error = e.message();
        }
        progress.report(INT64_MAX);
    };
    std::thread reader;
    if (c.openBeforeTheFileExists) {
        reader = std::thread(follow);
        std::this_thread::sleep_for(100ms);
    }
    auto writing = AudioFile::openForWriting(url, {}, c.processing);
    if (!c.openBeforeTheFileExists) {
        reader = std::thread(follow);
    }
    std::optional<bool> readWhileWriting;
    for (int64_t at = 0; at < c.frames; at += c.writeChunk) {
        if (at >= 5 * second && !readWhileWriting) {
            // The reader must have read two seconds, more than the first fragment, before the
            // writer is done.
            readWhileWriting = progress.waitFor(2 * second);
        }
        auto piece =
            PcmBuffer::make(c.processing, uint32_t(std::min<int64_t>(c.writeChunk, c.frames - at)));
        test::fillSignal(*piece, at, c.bits);
        writing->write(*piece);
        std::this_thread::sleep_for(c.pause);
    }
    writing->close();
    done = true;
    reader.join();

    ASSERT_TRUE(followed.error.isEmpty()) << followed.error.toStdString();
    EXPECT_EQ(readWhileWriting, true);
    EXPECT_EQ(readFormat, AudioFormat(SampleFormat::float32, c.processing.sampleRate(),
                                      c.processing.channelCount(), false));
    const Frames expected = readAfterTheFact(url);
    EXPECT_EQ(int64_t(expected[0].size()), c.frames);
    EXPECT_TRUE(sameFrames(followed.frames, expected));
    EXPECT_TRUE(followed.readsExact);
    EXPECT_TRUE(followed.positionsRight);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, GrowingAudioFileFollowing,
    ::testing::Values(
        FollowCase{"mono48kHalfSecondReads", AudioFormat(SampleFormat::float32, 48000, 1, false),
                   24, 7 * 48000, 4800, 30ms, 24000, false},
        FollowCase{"stereo16kInt16ReaderFirst", AudioFormat(SampleFormat::int16, 16000, 2, true),
                   16, 7 * 16000 + 1234, 1600, 30ms, 8000, true},
        // Reads larger than a fragment, at frames that match no packet or fragment boundary.
        FollowCase{"mono48kReadsAcrossFragments",
                   AudioFormat(SampleFormat::float32, 48000, 1, false), 24, 6 * 48000 + 4321, 960,
                   6ms, 70001, false},
        FollowCase{"stereo48kSmallReads", AudioFormat(SampleFormat::float32, 48000, 2, false), 24,
                   6 * 48000 + 17, 2400, 15ms, 333, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GrowingAudioFile, aStopWhileWaitingReturnsFalseAndTheNextReadsLoseNothing)
{
    QTemporaryDir dir;
    const QUrl url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("mic.m4a")));
    const AudioFormat format(SampleFormat::float32, 48000, 1, false);
    const int64_t frames = 8 * 48000 + 100;
    auto writing = AudioFile::openForWriting(url, {}, format);
    auto writeUpTo = [&](int64_t end) {
        for (int64_t at = writing->length(); at < end; at += 4800) {
            auto piece = PcmBuffer::make(format, uint32_t(std::min<int64_t>(4800, end - at)));
            test::fillSignal(*piece, at, 24);
            writing->write(*piece);
        }
    };
    writeUpTo(3 * 48000);
    std::atomic<bool> done{false};
    auto file = GrowingAudioFile::open(url, [&] { return done.load(); });

    // The file holds less than three seconds: the read waits until the stop.
    auto buffer = PcmBuffer::make(format, 10 * 48000);
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    EXPECT_FALSE(file->read(*buffer, 10 * 48000, stop.get_token()));
    EXPECT_EQ(buffer->frameLength(), 0u);
    EXPECT_EQ(file->framePosition(), 0);
    // Stopped already: the next wait ends at once.
    EXPECT_FALSE(file->read(*buffer, 10 * 48000, stop.get_token()));
    EXPECT_EQ(file->framePosition(), 0);

    // While the writer goes on, reading resumes at the first frame; at six seconds written the
    // file holds more than the three read.
    writeUpTo(6 * 48000);
    Frames followed;
    ASSERT_TRUE(file->read(*buffer, 3 * 48000, {}));
    EXPECT_EQ(buffer->frameLength(), 3u * 48000);
    EXPECT_EQ(file->framePosition(), 3 * 48000);
    appendFrames(followed, *buffer);

    writeUpTo(frames);
    writing->close();
    done = true;
    const Followed rest = readToEnd(*file, 48000);
    ASSERT_TRUE(rest.error.isEmpty()) << rest.error.toStdString();
    EXPECT_TRUE(rest.readsExact);
    for (size_t c = 0; c < followed.size(); ++c) {
        followed[c].insert(followed[c].end(), rest.frames[c].begin(), rest.frames[c].end());
    }
    const Frames expected = readAfterTheFact(url);
    EXPECT_EQ(int64_t(expected[0].size()), frames);
    EXPECT_TRUE(sameFrames(followed, expected));
}

TEST(GrowingAudioFile, aFileCompletedBeforeOpeningReadsNormally)
{
    QTemporaryDir dir;
    const QUrl url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("done.m4a")));
    const AudioFormat format(SampleFormat::float32, 48000, 2, false);
    const int64_t frames = 2 * 48000 + 999;
    {
        auto writing = AudioFile::openForWriting(url, {}, format);
        auto buffer = PcmBuffer::make(format, uint32_t(frames));
        test::fillSignal(*buffer, 0, 24);
        writing->write(*buffer);
    }
    auto file = GrowingAudioFile::open(url, [] { return true; });
    EXPECT_EQ(file->processingFormat(), format);
    const Followed followed = readToEnd(*file, 10000);
    ASSERT_TRUE(followed.error.isEmpty()) << followed.error.toStdString();
    const Frames expected = readAfterTheFact(url);
    EXPECT_EQ(int64_t(expected[0].size()), frames);
    EXPECT_TRUE(sameFrames(followed.frames, expected));
    EXPECT_TRUE(followed.readsExact);
    EXPECT_TRUE(followed.positionsRight);
}

// A writer process killed mid-recording leaves no trailer and perhaps half a fragment: once it
// counts as done, the reader delivers what AudioFile reads from that file.
TEST(GrowingAudioFile, aKilledWriterLeavesWhatAudioFileReadsFromItsFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mic.m4a"));
    QProcess writer;
    writer.start(QStringLiteral(QL_KILL_WRITER), {path, QStringLiteral("60")});
    ASSERT_TRUE(writer.waitForStarted(10000));
    std::atomic<bool> done{false};
    Followed followed;
    std::thread reader([&] {
        try {
            auto file =
                GrowingAudioFile::open(QUrl::fromLocalFile(path), [&] { return done.load(); });
            followed = readToEnd(*file, 24000);
        } catch (const PlatformError& e) {
            followed.error = e.message();
        }
    });
    QByteArray output;
    while (!output.contains("written 192000")) {
        if (!writer.waitForReadyRead(10000)) {
            break;
        }
        output += writer.readAllStandardOutput();
    }
    ::kill(pid_t(writer.processId()), SIGKILL);
    writer.waitForFinished(10000);
    done = true;
    reader.join();
    ASSERT_TRUE(output.contains("written 192000")) << output.toStdString();

    ASSERT_TRUE(followed.error.isEmpty()) << followed.error.toStdString();
    const Frames expected = readAfterTheFact(QUrl::fromLocalFile(path));
    EXPECT_GE(expected[0].size(), size_t(3 * 48000));
    EXPECT_TRUE(sameFrames(followed.frames, expected));
    EXPECT_TRUE(followed.readsExact);
}

TEST(GrowingAudioFile, refusesWhatItCannotRead)
{
    QTemporaryDir dir;
    const QString text = dir.filePath(QStringLiteral("notes.m4a"));
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("just some words\n").repeated(100));
    }
    const struct
    {
        const char* what;
        QUrl url;
        bool writerDone;
    } cases[] = {
        {"missing file, writer done", QUrl::fromLocalFile(dir.filePath(QStringLiteral("no.m4a"))),
         true},
        {"text, writer done", QUrl::fromLocalFile(text), true},
        {"text while it is written", QUrl::fromLocalFile(text), false},
        {"not a local file", QUrl(QStringLiteral("https://example.org/a.m4a")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(GrowingAudioFile::open(c.url, [&] { return c.writerDone; }), PlatformError);
    }

    // Reads need the processing format.
    const QUrl url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("ok.m4a")));
    const AudioFormat stereo(SampleFormat::float32, 48000, 2, false);
    {
        auto writing = AudioFile::openForWriting(url, {}, stereo);
        auto buffer = PcmBuffer::make(stereo, 4800);
        test::fillSignal(*buffer, 0, 24);
        writing->write(*buffer);
    }
    auto file = GrowingAudioFile::open(url, [] { return true; });
    auto interleaved = PcmBuffer::make(AudioFormat(SampleFormat::float32, 48000, 2, true), 100);
    EXPECT_THROW(file->read(*interleaved, 100, {}), PlatformError);
    EXPECT_EQ(file->framePosition(), 0);
}

} // namespace
} // namespace ql
