/*
 * Pins down what the fake transcription service returns. A stored recording gives either two
 * default segments or the samples handed to make, while live audio gives a single segment once its
 * buffers have ended. The tests read the returned streams to their end, except the last, which
 * drops the live result and waits for the feed's termination callback instead.
 */
#include "TestUtil.h"

#include "testsupport/FakeTranscriptionService.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ql;
using namespace ql::test;

namespace {

// Reads on the calling thread until next returns empty, so it comes back only when the stream
// ends; a stream left open would hang the test.
QList<TranscriptSegment> drain(AsyncStream<TranscriptSegment> stream)
{
    QList<TranscriptSegment> out;
    auto reader = stream.reader();
    while (auto s = reader.next()) {
        out.append(*s);
    }
    return out;
}

Recording someRecording()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Start and end are the same instant, so the default segments' times of 2.5 s and 2.8 s cannot
    // come from the recording's length.
    return {QUuid::createUuid(), "r", now, now, {}, {}, now};
}

TEST(FakeTranscription, WithoutSamplesYieldsTheTwoDefaultSegmentsOfTheRecording)
{
    auto service = FakeTranscriptionService::make();
    const Recording r = someRecording();
    const QList<TranscriptSegment> got = drain(service->transcribe(r, Locale("fr-FR")));
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].source, TranscriptSegment::Source::mic);
    EXPECT_EQ(got[0].text, QStringLiteral("おはようございます、本日の会議を始めます。"));
    EXPECT_DOUBLE_EQ(got[0].endSec, 2.5);
    EXPECT_EQ(got[1].source, TranscriptSegment::Source::system);
    EXPECT_DOUBLE_EQ(got[1].startSec, 2.8);
    EXPECT_EQ(got[1].text, QStringLiteral("よろしくお願いします。"));
    for (const auto& s : got) {
        EXPECT_EQ(s.recordingID, r.id);
        EXPECT_TRUE(s.isFinal);
    }
    EXPECT_NE(got[0].id, got[1].id);
    EXPECT_NE(drain(service->transcribe(r, std::nullopt))[0].id, got[0].id); // fresh ids each time
}

TEST(FakeTranscription, SamplesAreReplayedUnchangedWhateverTheRecording)
{
    // The sample carries a recording id of its own and is not final, unlike the default segments.
    // Comparing whole segments therefore shows that neither field is rewritten to suit the
    // recording passed in.
    const TranscriptSegment sample{QUuid::createUuid(),
                                   QUuid::createUuid(),
                                   TranscriptSegment::Source::system,
                                   1,
                                   2,
                                   "仮",
                                   false};
    auto service = FakeTranscriptionService::make({sample, sample});
    EXPECT_EQ(drain(service->transcribe(someRecording(), std::nullopt)),
              (QList<TranscriptSegment>{sample, sample}));
    EXPECT_EQ(await(service->installedLocales()),
              (QList<Locale>{Locale("ja-JP"), Locale("en-US")}));
    await(service->cancelAll());
}

TEST(FakeTranscription, LiveTranscriptCoversTheBufferedAudioAndComesOnlyAfterTheBuffersEnd)
{
    struct Case
    {
        double rate;
        double expectedEnd;
    };
    // The buffers hold 12000 + 12000 + 24000 = 48000 frames, which is 1.0 s at 48000 Hz. With a
    // stated rate of 0 the end must be 0.0 and not the result of a division by zero; the buffers
    // keep their 48000 Hz format in both cases, so the end follows the format given to
    // transcribeLive.
    for (const Case c : {Case{48000, 1.0}, Case{0, 0.0}}) {
        SCOPED_TRACE(c.rate);
        auto service = FakeTranscriptionService::make();
        auto [buffers, feed] = AsyncStream<PcmBufferPtr>::make();
        const AudioFormat format(SampleFormat::float32, 48000, 1, false);
        const QUuid id = QUuid::createUuid();
        auto result =
            service->transcribeLive(buffers, AudioFormat(SampleFormat::float32, c.rate, 1, false),
                                    id, TranscriptSegment::Source::system, std::nullopt);
        buffers = {};
        for (uint32_t frames : {12000u, 12000u, 24000u}) {
            auto buffer = PcmBuffer::make(format, frames);
            buffer->setFrameLength(frames);
            feed.yield(buffer);
        }
        auto reader = result.reader();
        // A plain next would block for good here, as the feed is still open. The stop request
        // after 100 ms makes the read give up and return empty, and the same reader is then used
        // again for the real segment.
        std::stop_source early;
        std::jthread stopper([&early] {
            std::this_thread::sleep_for(100ms);
            early.request_stop();
        });
        EXPECT_FALSE(reader.next(early.get_token())); // nothing while the buffers still flow
        feed.finish();
        const auto segment = reader.next();
        ASSERT_TRUE(segment);
        EXPECT_EQ(segment->recordingID, id);
        EXPECT_EQ(segment->source, TranscriptSegment::Source::system);
        EXPECT_DOUBLE_EQ(segment->startSec, 0.0);
        EXPECT_DOUBLE_EQ(segment->endSec, c.expectedEnd);
        EXPECT_EQ(segment->text, QStringLiteral("[fake live transcript]"));
        EXPECT_TRUE(segment->isFinal);
        EXPECT_FALSE(reader.next()); // then the stream ends
    }
}

TEST(FakeTranscription, AbandoningTheLiveResultReleasesTheBufferStream)
{
    auto service = FakeTranscriptionService::make();
    auto [buffers, feed] = AsyncStream<PcmBufferPtr>::make();
    std::atomic<bool> released = false;
    // The flag is atomic because the callback may run on another thread than the one polling it.
    feed.setOnTermination([&released](StreamTermination) { released = true; });
    {
        auto result = service->transcribeLive(
            std::move(buffers), AudioFormat(SampleFormat::float32, 16000, 1, false),
            QUuid::createUuid(), TranscriptSegment::Source::mic, std::nullopt);
        // The test must keep no handle on the buffer stream, or the feed would not terminate when
        // the result goes out of scope at the closing brace.
        buffers = {};
    }
    EXPECT_TRUE(waitUntil([&] { return released.load(); }, 2s));
}

} // namespace
