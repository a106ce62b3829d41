// Peak extraction over real files written by the platform's audio writer.
#include "appui/views/PeakExtraction.h"
#include "appui/views/PeakCache.h"

#include "contracts/QuorumError.h"
#include "platform/audio/AudioFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace ql::views {
namespace {

// Writes audio files into a temporary directory, reads them back as peaks and checks the result,
// first through extractPeaks directly and then through PeakCache. The writing helper turns a
// function of frame and channel into a file, so a test can choose its signal and work out the
// expected buckets by hand. The cache tests tell a cached answer from a fresh read by altering the
// audio file or the cache entry on disk between calls.
constexpr double kRate = 48000;

// Writes `frames` frames whose sample for (frame, channel) is given by `sample`.
QUrl writeFile(const QString& path, uint32_t channels, uint32_t frames,
               const std::function<float(uint32_t, uint32_t)>& sample)
{
    const QUrl url = QUrl::fromLocalFile(path);
    const AudioFormat format(SampleFormat::float32, kRate, channels, false);
    auto file = AudioFile::openForWriting(url, {kRate, channels, 0, false}, format);
    auto buffer = PcmBuffer::make(format, 4096);
    // done advances by the block just written, so 48 000 frames become eleven blocks of 4096 and
    // one of 2944. With zero frames the loop is skipped and the file is closed without a write.
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min<uint32_t>(4096, frames - done);
        for (uint32_t c = 0; c < channels; ++c) {
            for (uint32_t j = 0; j < n; ++j) {
                buffer->floatChannelData(c)[j] = sample(done + j, c);
            }
        }
        // The length must follow n, because the last block can be shorter than the buffer, which
        // then still holds samples of the block before it.
        buffer->setFrameLength(n);
        file->write(*buffer);
        done += n;
    }
    file->close();
    return url;
}

class PeakExtractionTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.path() + "/" + name; }
};

TEST_F(PeakExtractionTest, MissingAndEmptyFilesGiveNoPeaks)
{
    const PeakResult missing = extractPeaks(QUrl::fromLocalFile(path("nothing.m4a")), 240);
    EXPECT_TRUE(missing.peaks.isEmpty());
    EXPECT_EQ(missing.maxPeak, 0.0f);
    const QUrl empty = writeFile(path("empty.wav"), 1, 0, [](uint32_t, uint32_t) { return 0.0f; });
    const PeakResult none = extractPeaks(empty, 240);
    EXPECT_TRUE(none.peaks.isEmpty());
}

// Unlike a missing file, one that exists but cannot be decoded raises an error.
TEST_F(PeakExtractionTest, UnreadableFileThrowsTheReadersError)
{
    QFile junk(path("junk.m4a"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("this is not audio");
    junk.close();
    EXPECT_THROW(extractPeaks(QUrl::fromLocalFile(junk.fileName()), 240), PlatformError);
}

TEST_F(PeakExtractionTest, OneClickFillsOnlyItsBucketAcrossReadBlocks)
{
    // 200 000 frames: several 65 536-frame reads; the click sits in bucket 7 of 10.
    const uint32_t frames = 200000;
    // 200 000 frames over 10 buckets is 20 000 frames each, and 150 000 / 20 000 = 7.5 puts the
    // click in the middle of bucket 7. Its sample is negative, so the positive peak expected below
    // also shows that absolute values are taken.
    const uint32_t click = 150000;
    const QUrl url = writeFile(path("click.m4a"), 1, frames,
                               [&](uint32_t f, uint32_t) { return f == click ? -0.9f : 0.0f; });
    const PeakResult r = extractPeaks(url, 10);
    ASSERT_EQ(r.peaks.size(), 10);
    for (int i = 0; i < 10; ++i) {
        if (i == 7) {
            EXPECT_NEAR(r.peaks[i], 0.9f, 1e-3f);
        } else {
            EXPECT_EQ(r.peaks[i], 0.0f) << "bucket " << i;
        }
    }
    EXPECT_NEAR(r.maxPeak, 0.9f, 1e-3f);
}

TEST_F(PeakExtractionTest, StereoTakesTheLouderChannelAndResolutionZeroIsOneBucket)
{
    // The louder channel is the negative one, so a signed maximum would give 0.1 instead of 0.5.
    const QUrl url = writeFile(path("stereo.wav"), 2, 48000,
                               [](uint32_t, uint32_t c) { return c == 0 ? 0.1f : -0.5f; });
    const PeakResult r = extractPeaks(url, 0);
    ASSERT_EQ(r.peaks.size(), 1);
    EXPECT_NEAR(r.peaks[0], 0.5f, 1e-3f);
    EXPECT_NEAR(r.maxPeak, 0.5f, 1e-3f);
}

TEST_F(PeakExtractionTest, QuietFileStaysBelowTheSilenceThreshold)
{
    const QUrl url = writeFile(path("quiet.m4a"), 1, 48000,
                               [](uint32_t f, uint32_t) { return (f % 2 ? 1 : -1) * 0.0002f; });
    const PeakResult r = extractPeaks(url, 240);
    EXPECT_EQ(r.peaks.size(), 240);
    EXPECT_GT(r.maxPeak, 0.0f);
    EXPECT_LT(r.maxPeak, 0.001f);
}

TEST_F(PeakExtractionTest, PeaksAreReadOncePerFileAndReadAgainWhenTheFileChanges)
{
    const PeakCache cache(path("cache"));
    const QUrl url = writeFile(path("mic.wav"), 1, 48000, [](uint32_t frame, uint32_t) {
        return frame < 24000 ? 0.5f : 0.25f;
    });
    const PeakResult first = cache.peaksFor(url, 8);
    ASSERT_EQ(first.peaks.size(), 8);
    EXPECT_FLOAT_EQ(first.maxPeak, 0.5f);
    EXPECT_TRUE(QFileInfo::exists(cache.entryPath(url, 8)));
    EXPECT_FALSE(cache.load(url, 16)) << "another resolution has its own entry";

    // Same size and modification time, unreadable content: only the cache can answer.
    QFile file(url.toLocalFile());
    const QDateTime modified = QFileInfo(file).lastModified();
    const qint64 size = file.size();
    // ReadWrite keeps the old content, so writing exactly size bytes overwrites the file in place
    // and leaves its length unchanged.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.write(QByteArray(int(size), 'x'));
    // Set after the write, which would itself move the modification time; the file must still be
    // open for this call.
    file.setFileTime(modified, QFileDevice::FileModificationTime);
    file.close();
    const PeakResult cached = cache.peaksFor(url, 8);
    EXPECT_EQ(cached.peaks, first.peaks);
    EXPECT_EQ(cached.maxPeak, first.maxPeak);

    // A new file at the same place (other size and time): read again, cached again.
    QFile::remove(url.toLocalFile());
    writeFile(path("mic.wav"), 1, 96000, [](uint32_t, uint32_t) { return 0.125f; });
    file.setFileName(url.toLocalFile());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // The minute is added by hand, so the new time differs however quickly the test runs.
    file.setFileTime(modified.addSecs(60), QFileDevice::FileModificationTime);
    file.close();
    // Asked before peaksFor replaces the entry, so this shows that the old one no longer counts
    // for the new file.
    EXPECT_FALSE(cache.load(url, 8));
    const PeakResult fresh = cache.peaksFor(url, 8);
    EXPECT_FLOAT_EQ(fresh.maxPeak, 0.125f);
    ASSERT_TRUE(cache.load(url, 8));
    EXPECT_EQ(cache.load(url, 8)->peaks, fresh.peaks);
}

TEST_F(PeakExtractionTest, NothingIsCachedForMissingFilesStoppedReadsOrDamagedEntries)
{
    const PeakCache cache(path("cache"));
    const QUrl missing = QUrl::fromLocalFile(path("missing.m4a"));
    EXPECT_TRUE(cache.peaksFor(missing, 8).peaks.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(cache.entryPath(missing, 8)));

    const QUrl url = writeFile(path("long.wav"), 1, 4 * kPeakReadFrames,
                               [](uint32_t, uint32_t) { return 0.5f; });
    std::stop_source stopped;
    // The stop is requested before the read begins, so the read of this four-block file is cut
    // short.
    stopped.request_stop();
    cache.peaksFor(url, 8, stopped.get_token());
    EXPECT_FALSE(QFileInfo::exists(cache.entryPath(url, 8))) << "a stopped read is partial";

    cache.peaksFor(url, 8);
    QFile entry(cache.entryPath(url, 8));
    ASSERT_TRUE(entry.open(QIODevice::ReadWrite));
    entry.resize(entry.size() / 2);
    entry.close();
    EXPECT_FALSE(cache.load(url, 8)) << "a truncated entry is not used";
    // A damaged entry costs a new read, not an error.
    EXPECT_EQ(cache.peaksFor(url, 8).peaks.size(), 8);
}

} // namespace
} // namespace ql::views
