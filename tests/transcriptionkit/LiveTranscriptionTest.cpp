/*
 * Tests the conversion of captured audio buffers to the analyzer's format and the transcription of
 * a live stream of such buffers. The converter tests drive detail::LiveBufferConverter directly;
 * the fixture's tests push buffers into the feed of an AsyncStream, hand its other end to
 * transcribeLive() and drain the returned stream with test::collect(). Finishing the feed ends a
 * transcription normally, while an unsupported locale, a buffer that cannot be converted or
 * cancelAll() ends it with a TranscriptionError. Except for the empty stream, the service tests
 * also check that no task or analyzer stays in the registry.
 */
#include "TranscriptionFixtures.h"

#include "transcriptionkit/LiveTranscription.h"
#include "transcriptionkit/SpeechAnalyzerService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ql {
namespace {

using namespace std::chrono_literals;
using Source = TranscriptSegment::Source;

// The rates differ by a factor of 3, which the expected sizes below rest on: 4800 captured frames
// become about 1600 proposed ones.
const AudioFormat kCaptureFormat(SampleFormat::float32, 48000, 1, false);
const AudioFormat kProposed(SampleFormat::int16, 16000, 1, true);

const QStringList kSentences = {QStringLiteral("Hello world."),
                                QStringLiteral("Please open the door."),
                                QStringLiteral("We need a new budget for the project."),
                                QStringLiteral("The computer is very fast.")};
// Lower-case words out of kSentences. The test of real speech asks for 4 of these 7, which leaves
// room for misheard words.
const QStringList kWords = {QStringLiteral("hello"),   QStringLiteral("world"),
                            QStringLiteral("door"),    QStringLiteral("budget"),
                            QStringLiteral("project"), QStringLiteral("computer"),
                            QStringLiteral("fast")};

TEST(LiveBufferConverterTest, OutputBufferIsReusedWhileLargeEnough)
{
    detail::LiveBufferConverter converter(kCaptureFormat, kProposed);
    ASSERT_TRUE(converter.converts());
    const auto tone = [](uint32_t frames) {
        std::vector<int16_t> samples(frames);
        for (uint32_t i = 0; i < frames; ++i) {
            // About 382 Hz at the capture rate (0.05 * 48000 / 2π), far below the 8000 Hz limit of
            // 16000 Hz output, so resampling keeps the tone.
            samples[i] = int16_t(8000 * std::sin(i * 0.05));
        }
        return test::toBuffer(samples, kCaptureFormat);
    };
    const PcmBufferPtr first = converter.convert(tone(4800));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->format(), kProposed);
    // A resampler may hold some frames back, so the length only has to come within 40 frames of
    // 4800 / 3.
    EXPECT_NEAR(double(first->frameLength()), 1600.0, 40.0);
    const PcmBufferPtr output = converter.outputBuffer();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->frameCapacity(), 2624u); // 4800 / 3 + 1024
    EXPECT_NE(first, output) << "the analyzer gets a copy, not the reused buffer";

    ASSERT_TRUE(converter.convert(tone(4800)));
    EXPECT_EQ(converter.outputBuffer(), output) << "same size: reused";
    // 2400 frames ask for 2400 / 3 + 1024 = 1824, which fits into the 2624 already there; the 9600
    // below ask for 4224 and do not.
    ASSERT_TRUE(converter.convert(tone(2400)));
    EXPECT_EQ(converter.outputBuffer(), output) << "smaller: reused";
    ASSERT_TRUE(converter.convert(tone(9600)));
    EXPECT_NE(converter.outputBuffer(), output) << "larger: replaced";
    EXPECT_EQ(converter.outputBuffer()->frameCapacity(), 4224u);

    // The 16 is room only: no frame is filled in, so the buffer has length 0.
    auto empty = PcmBuffer::make(kCaptureFormat, 16);
    EXPECT_EQ(converter.convert(empty), nullptr) << "0 frames give no input";
}

TEST(LiveBufferConverterTest, BuffersInTheProposedFormatPassThroughAsCopies)
{
    // Equal formats need no resampling, but the result must still be a buffer of its own, and an
    // empty input must still give null.
    detail::LiveBufferConverter converter(kProposed, kProposed);
    EXPECT_FALSE(converter.converts());
    const PcmBufferPtr in = test::toBuffer({1, 2, 3, 4}, kProposed);
    const PcmBufferPtr out = converter.convert(in);
    ASSERT_TRUE(out);
    EXPECT_NE(out, in);
    EXPECT_EQ(out->frameLength(), 4u);
    EXPECT_EQ(out->int16ChannelData(0)[3], 4);
    EXPECT_EQ(converter.convert(PcmBuffer::make(kProposed, 8)), nullptr);
}

class LiveTranscriptionTest : public ::testing::Test
{
protected:
    void SetUp() override { m_service = SpeechAnalyzerService::make(); }

    // Waits for the service's answer, so that a test can compare the counts directly or poll them
    // in waitUntil().
    SpeechAnalyzerService::RegistrySizes sizes() { return test::await(m_service->registrySizes()); }

    std::shared_ptr<SpeechAnalyzerService> m_service;
};

// A capture-like producer: 100 ms buffers at the capture rate, paced faster than real time.
TEST_F(LiveTranscriptionTest, YieldsOnlyFinalSegmentsAndEndsAfterTheBuffers)
{
    const auto samples = test::speech(kSentences, 48000, 1);
    // Only the newest 64 unread buffers are kept. As every second one is empty, a reader that
    // falls further behind than 32 * 100 ms = 3.2 s of speech loses audio instead of slowing the
    // producer down.
    auto [buffers, feed] = AsyncStream<PcmBufferPtr>::make(BufferingPolicy::bufferingNewest(64));
    const QUuid recordingID = QUuid::createUuid();
    auto stream = m_service->transcribeLive(buffers, kCaptureFormat, recordingID, Source::system,
                                            std::nullopt);

    std::atomic<bool> fed{false};
    // Declared after samples and fed, which it uses by reference, so the thread is joined before
    // they are destroyed, also when an ASSERT leaves the test early.
    std::jthread producer([&, sink = feed] {
        for (size_t at = 0; at < samples.size(); at += 4800) {
            const auto end = std::min(samples.size(), at + 4800);
            sink.yield(test::toBuffer({samples.begin() + long(at), samples.begin() + long(end)},
                                      kCaptureFormat));
            sink.yield(PcmBuffer::make(kCaptureFormat, 1)); // an empty buffer now and then
            // 100 ms of audio each 5 ms is at most twenty times real time.
            std::this_thread::sleep_for(5ms);
        }
        // Set before finish(): in the other order the transcription could end first and the check
        // of fed would fail by chance.
        fed = true;
        sink.finish();
    });
    const test::Transcript t = test::collect(stream, 300s);
    EXPECT_TRUE(fed) << "the stream ended before the buffer stream";
    ASSERT_FALSE(t.error) << describeError(t.error).toStdString();
    ASSERT_FALSE(t.segments.empty());
    QSet<QUuid> ids;
    for (const auto& s : t.segments) {
        EXPECT_TRUE(s.isFinal);
        EXPECT_EQ(s.source, Source::system);
        EXPECT_EQ(s.recordingID, recordingID);
        EXPECT_LE(s.startSec, s.endSec);
        ids.insert(s.id);
    }
    // The set drops duplicates, so the sizes agree only if each segment has an id of its own.
    EXPECT_EQ(ids.size(), qsizetype(t.segments.size()));
    EXPECT_GE(test::countWords(t.finalText(Source::system), kWords), 4)
        << t.finalText(Source::system).toStdString();
    // The entries must be gone by the time the end of the stream is seen, not some time later.
    EXPECT_EQ(sizes().tasks, 0);
    EXPECT_EQ(sizes().analyzers, 0);
}

TEST_F(LiveTranscriptionTest, BufferStreamThatEndsAtOnceGivesNoSegments)
{
    auto [buffers, feed] = AsyncStream<PcmBufferPtr>::make();
    // Finished before the service gets the stream: no input at all has to be a normal end, not an
    // error.
    feed.finish();
    const test::Transcript t =
        test::collect(m_service->transcribeLive(buffers, kCaptureFormat, QUuid::createUuid(),
                                                Source::mic, std::nullopt),
                      60s);
    EXPECT_FALSE(t.error) << describeError(t.error).toStdString();
    EXPECT_TRUE(t.segments.empty());
}

TEST_F(LiveTranscriptionTest, FailuresOfSetUpAndConversionEndTheStream)
{
    {
        // The feed is never finished, here or in the next block, so only the failure itself can
        // end the stream before the timeout.
        auto [buffers, feed] = AsyncStream<PcmBufferPtr>::make();
        const test::Transcript t =
            test::collect(m_service->transcribeLive(buffers, kCaptureFormat, QUuid(), Source::mic,
                                                    Locale(QStringLiteral("de-DE"))),
                          30s);
        ASSERT_TRUE(t.transcriptionError());
        EXPECT_EQ(*t.transcriptionError(),
                  TranscriptionError::unsupportedLocale(QStringLiteral("de-DE")));
    }
    {
        // A buffer whose format is not the declared one cannot be converted.
        auto [buffers, feed] = AsyncStream<PcmBufferPtr>::make();
        feed.yield(test::toBuffer(std::vector<int16_t>(960, 100),
                                  AudioFormat(SampleFormat::float32, 44100, 2, false)));
        const test::Transcript t = test::collect(
            m_service->transcribeLive(buffers, kCaptureFormat, QUuid(), Source::mic, std::nullopt),
            60s);
        ASSERT_TRUE(t.transcriptionError()) << describeError(t.error).toStdString();
        EXPECT_EQ(t.transcriptionError()->kind(), TranscriptionError::Kind::analyzerFailed);
        // The prefix tells a failed conversion from other failures of the kind analyzerFailed.
        EXPECT_TRUE(
            t.transcriptionError()->text().startsWith(QStringLiteral("AVAudioConverter error: ")))
            << t.transcriptionError()->describe().toStdString();
    }
    EXPECT_EQ(sizes().tasks, 0);
    EXPECT_EQ(sizes().analyzers, 0);
}

// One call per source, as the capture service makes them; cancelAll() ends both at once.
TEST_F(LiveTranscriptionTest, TwoSourcesRunIndependentlyUntilCancelled)
{
    auto [micBuffers, micFeed] = AsyncStream<PcmBufferPtr>::make();
    auto [systemBuffers, systemFeed] = AsyncStream<PcmBufferPtr>::make();
    const QUuid id = QUuid::createUuid();
    // Both calls share one recording ID and must still count as two tasks and two analyzers, so
    // the ID alone cannot identify a live transcription.
    auto mic = m_service->transcribeLive(micBuffers, kCaptureFormat, id, Source::mic, std::nullopt);
    auto system =
        m_service->transcribeLive(systemBuffers, kCaptureFormat, id, Source::system, std::nullopt);
    // The system side gets no buffer, yet its analyzer is expected too: it has to be set up
    // without waiting for audio.
    micFeed.yield(test::toBuffer(std::vector<int16_t>(4800, 0), kCaptureFormat));
    // Cancelling before both are registered would not show that running transcriptions are ended.
    ASSERT_TRUE(test::waitUntil([&] { return sizes().tasks == 2 && sizes().analyzers == 2; }, 30s));

    test::await(m_service->cancelAll());
    EXPECT_EQ(sizes().tasks, 0);
    EXPECT_EQ(sizes().analyzers, 0);
    for (auto* stream : {&mic, &system}) {
        const test::Transcript t = test::collect(*stream, 30s);
        ASSERT_TRUE(t.transcriptionError()) << "a cancelled live transcription ends with an error";
        const auto kind = t.transcriptionError()->kind();
        // Either kind is accepted as the outcome of a cancel; a normal end is not.
        EXPECT_TRUE(kind == TranscriptionError::Kind::cancelled ||
                    kind == TranscriptionError::Kind::analyzerFailed);
    }
}

} // namespace
} // namespace ql
