/*
 * These tests drive a WriterSink with buffers of one constant value, so a sample read back from
 * the file or the feed tells which write it came from. Each buffer can go three ways: to the
 * writer, to the level accumulator and to the feed. The tests check which of these still move
 * while paused, after close, after a failed write and without a writer. The writer completes its
 * file when its last shared reference goes, so the tests control carefully who holds one.
 */
#include "audiocapture/WriterSink.h"
#include "platform/audio/AudioFile.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace ql {
namespace {

const AudioFormat kFormat(SampleFormat::float32, 48000, 1, false);
// At 48000 frames a second this is 20 ms. File lengths below are whole multiples of it.
constexpr uint32_t kFrames = 960;

PcmBufferPtr constant(float value, const AudioFormat& format = kFormat)
{
    auto buffer = PcmBuffer::make(format, kFrames);
    // An interleaved buffer has its channels' samples mixed in one plane, so that plane takes
    // kFrames times the channel count; otherwise each plane takes kFrames samples.
    for (uint32_t c = 0; c < format.planeCount(); ++c) {
        std::fill_n(buffer->floatChannelData(c),
                    kFrames * (format.isInterleaved() ? format.channelCount() : 1), value);
    }
    buffer->setFrameLength(kFrames);
    return buffer;
}

// Collects the messages of the "audio.write" category while it lives.
class WriteLog
{
public:
    WriteLog()
    {
        // Set before the handler is installed, because handle() uses the pointer without a null
        // check and a message may come from another thread at once.
        s_self = this;
        m_previous = qInstallMessageHandler(&WriteLog::handle);
    }
    ~WriteLog()
    {
        // The reverse order of the constructor: the handler goes first, then the pointer it uses.
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        // Messages that don't match are dropped, not passed on to m_previous.
        if (type == QtCriticalMsg &&
            QByteArray(context.category) == "org.quorumledger.QuorumLedger.audio.write") {
            std::lock_guard lock(s_self->m_mutex);
            s_self->m_lines << message;
        }
    }

    // Qt takes a plain function as handler, so the object is reached through this static. It holds
    // one object, so two WriteLogs must not live at the same time.
    static inline WriteLog* s_self = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

struct SinkFixture : ::testing::Test
{
    QTemporaryDir dir;
    // The order of the members matters: the url needs dir and the writer needs the url.
    // Destruction runs backwards, so the fixture's writer reference goes before the directory is
    // removed.
    QUrl url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("mic.m4a")));
    std::shared_ptr<WAVFileWriter> writer =
        std::make_shared<WAVFileWriter>(url, kFormat, WAVFileWriter::Format::alac);
    std::shared_ptr<LevelAccumulator> levels = std::make_shared<LevelAccumulator>();
    AsyncStream<PcmBufferPtr> feedStream;
    std::optional<AsyncStream<PcmBufferPtr>::Continuation> feed;
    std::optional<AsyncStream<PcmBufferPtr>::Reader> fed;

    SinkFixture()
    {
        // The first test writes five buffers before it reads any, which fits well within 64.
        auto [stream, cont] = AsyncStream<PcmBufferPtr>::make(BufferingPolicy::bufferingNewest(64));
        feedStream = stream;
        feed = cont;
        fed.emplace(feedStream.reader());
    }

    // The first sample of each of the next `count` buffers in the feed.
    std::vector<float> takeFed(size_t count)
    {
        std::vector<float> firstSamples;
        // Returns fewer than `count` values when the feed ends first.
        while (firstSamples.size() < count) {
            auto next = fed->next();
            if (!next) {
                break;
            }
            firstSamples.push_back((*next)->floatChannelData(0)[0]);
        }
        return firstSamples;
    }
};

TEST_F(SinkFixture, pausingStopsOnlyTheFileAndClosingEndsFileAndFeed)
{
    WriterSink sink(writer, levels, feed);
    // A weak reference can look at the writer without keeping the file open.
    std::weak_ptr<WAVFileWriter> watch = writer;
    writer.reset(); // the sink holds the only reference now

    sink.write(constant(0.1f));
    sink.write(constant(0.2f));
    sink.setPaused(true);
    EXPECT_TRUE(sink.isPaused());
    sink.write(constant(0.3f));
    sink.write(constant(0.4f));
    sink.setPaused(false);
    sink.write(constant(0.5f));
    // Only 0.1, 0.2 and 0.5 were written unpaused: 3 * 960 = 2880 frames.
    EXPECT_EQ(watch.lock()->framesWritten(), 3 * kFrames);
    // Levels and the feed saw every buffer, paused or not.
    EXPECT_EQ(levels->snapshotAndReset().sampleCount, 5 * kFrames);
    EXPECT_EQ(takeFed(5), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}));

    sink.close();
    EXPECT_TRUE(sink.isClosed());
    EXPECT_TRUE(watch.expired()); // the file is completed
    sink.write(constant(0.6f));
    // Earlier buffers reached 0.5 at most, so this peak can only come from the write after close:
    // levels keep running.
    EXPECT_FLOAT_EQ(levels->snapshotAndReset().peak, 0.6f);
    // The feed has ended and got nothing after close.
    ASSERT_TRUE(feed->isTerminated());
    EXPECT_TRUE(takeFed(1).empty());
    // A second close must do no harm.
    sink.close();

    // The file holds exactly the unpaused stretch, in order.
    auto file = AudioFile::openForReading(url);
    ASSERT_EQ(file->length(), 3 * kFrames);
    auto buffer = PcmBuffer::make(file->processingFormat(), 3 * kFrames);
    file->read(*buffer);
    const float* samples = buffer->floatChannelData(0);
    // ALAC stores integer samples, so the floats are compared with a small tolerance. The third
    // block, from frame 1920, holds 0.5 and not 0.3: a pause leaves no gap in the file.
    EXPECT_NEAR(samples[0], 0.1f, 1e-6);
    EXPECT_NEAR(samples[kFrames], 0.2f, 1e-6);
    EXPECT_NEAR(samples[2 * kFrames], 0.5f, 1e-6);
}

TEST_F(SinkFixture, closeWaitsForTheLastReferenceBeforeTheFileIsCompleted)
{
    WriterSink sink(writer, levels, std::nullopt);
    sink.write(constant(0.25f));
    sink.close();
    // Someone still holds the writer (as an in-flight write would): the file stays open.
    ASSERT_TRUE(writer);
    // Goes straight to the writer, past the closed sink, which has only given up its own
    // reference.
    writer->write(*constant(0.5f));
    EXPECT_EQ(writer->framesWritten(), 2 * kFrames);
    // Drops the last reference, which completes the file; only then is it opened for reading.
    writer.reset();
    EXPECT_EQ(AudioFile::openForReading(url)->length(), 2 * kFrames);
}

TEST_F(SinkFixture, everyFailedWriteIsCountedAndLoggedAndTheNextBufferIsWritten)
{
    WriteLog log;
    WriterSink sink(writer, levels, std::nullopt);
    const AudioFormat stereo(SampleFormat::float32, 48000, 2, false);
    for (int i = 0; i < 3; ++i) {
        sink.write(constant(0.5f, stereo)); // not the writer's format: the write fails
    }
    // Must succeed although three writes failed before it. Levels count samples of all channels: 3
    // stereo buffers of 1920 and this mono one of 960 make 6720.
    sink.write(constant(0.5f));
    EXPECT_EQ(sink.writeFailureCount(), 3);
    EXPECT_EQ(writer->framesWritten(), kFrames);
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 3);
    // The logged count includes the failure being reported, so the first line says 1, not 0.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(
            lines[i].startsWith(QStringLiteral("WriterSink.write failed (count=%1): ").arg(i + 1)))
            << lines[i].toStdString();
        EXPECT_TRUE(lines[i].contains(QStringLiteral("differs"))) << lines[i].toStdString();
    }
    // Levels count the failed buffers too.
    EXPECT_EQ(levels->snapshotAndReset().sampleCount, 3 * 2 * kFrames + kFrames);
}

TEST_F(SinkFixture, closeDuringWritesFromTheConsumerThreadCompletesAWholeFile)
{
    auto sink = std::make_shared<WriterSink>(writer, levels, feed);
    writer.reset();
    std::atomic<int> written{0};
    std::thread consumer([&] {
        for (int i = 0; i < 400; ++i) {
            sink->write(constant(0.25f));
            written.fetch_add(1);
        }
    });
    // Makes sure that close falls into running writes and that at least 50 buffers, 48000 frames,
    // are in the file by then.
    while (written.load() < 50) {
        std::this_thread::yield();
    }
    // Buffers that fall between these two calls are left out of the file, so its length can only
    // be checked against bounds.
    sink->setPaused(true);
    sink->setPaused(false);
    sink->close();
    // A write still in flight may hold the writer after close returns. Once the thread has ended
    // no such reference is left, and the file can be read.
    consumer.join();
    EXPECT_EQ(sink->writeFailureCount(), 0);
    auto file = AudioFile::openForReading(url);
    EXPECT_GE(file->length(), 50 * int64_t(kFrames));
    EXPECT_LE(file->length(), 400 * int64_t(kFrames));
    // A remainder would mean that close had cut a buffer in two.
    EXPECT_EQ(file->length() % kFrames, 0);
    EXPECT_EQ(levels->snapshotAndReset().sampleCount, 400 * int64_t(kFrames));
}

TEST(WriterSink, withoutAWriterOnlyLevelsAndFeedMove)
{
    auto levels = std::make_shared<LevelAccumulator>();
    WriterSink sink(nullptr, levels, std::nullopt);
    sink.write(constant(0.75f));
    // A null buffer is ignored: neither the peak nor the failure count changes.
    sink.write(nullptr);
    EXPECT_FLOAT_EQ(levels->snapshotAndReset().peak, 0.75f);
    EXPECT_EQ(sink.writeFailureCount(), 0);
    sink.close();
}

} // namespace
} // namespace ql
