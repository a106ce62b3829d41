// Live transcription plumbing of the capture service. The recogniser is replaced by a scripted
// TranscriptionService that consumes the real capture feeds (so the feeds, the forwarding and
// stop's wait are the real ones) and answers as each test needs: segments, a failure, or never
// finishing.
#include "CaptureServiceFixture.h"

#include <QElapsedTimer>

#include <atomic>
#include <set>

namespace ql {
namespace {

using namespace test;

// Each live call gets a worker thread that reads its feed to the end, counts buffers and frames,
// and answers as the script of its source says. The other operations return at once without
// transcribing anything.
class ScriptedTranscriptionService final : public TranscriptionService
{
public:
    enum class Script
    {
        segmentPerBuffers,
        failAfterFirstBuffer,
        neverFinish
    };
    // Set these before start: transcribeLive copies the script into the worker, so a later change
    // does not reach a recognition that is already running.
    Script mic = Script::segmentPerBuffers;
    Script system = Script::segmentPerBuffers;
    std::atomic<int> liveCalls{0};
    std::mutex mutex;
    std::vector<AudioFormat> formats;

    QFuture<QList<Locale>> installedLocales() override { return {}; }
    AsyncStream<TranscriptSegment> transcribe(const Recording&, const std::optional<Locale>&,
                                              const std::optional<TranscriptionScope>&) override
    {
        return {};
    }
    QFuture<void> cancel(const QUuid&) override { return {}; }
    QFuture<void> cancelAll() override { return {}; }
    AsyncStream<TranscriptUpdate>
    transcribeWhileRecording(const Recording&, const std::optional<Locale>&,
                             std::shared_ptr<const RecordingGrowth>) override
    {
        return AsyncStream<TranscriptUpdate>::make().first;
    }

    AsyncStream<TranscriptSegment> transcribeLive(AsyncStream<PcmBufferPtr> buffers,
                                                  const AudioFormat& inputFormat,
                                                  const QUuid& recordingID,
                                                  TranscriptSegment::Source source,
                                                  const std::optional<Locale>& locale) override
    {
        ++liveCalls;
        {
            // Guards the formats against the test thread, which reads them under the same mutex.
            std::lock_guard lock(mutex);
            formats.push_back(inputFormat);
        }
        EXPECT_EQ(locale, std::optional<Locale>(Locale(QStringLiteral("en-US"))));
        auto [segments, out] = AsyncStream<TranscriptSegment>::make();
        const Script script = source == TranscriptSegment::Source::mic ? mic : system;
        // The worker outlives this call, so it holds copies of the stream ends and the sample rate
        // instead of a reference to inputFormat.
        m_workers.emplace_back([buffers, out, recordingID, source, script,
                                rate = inputFormat.sampleRate()](std::stop_token stop) {
            auto reader = buffers.reader();
            double frames = 0;
            int count = 0;
            // Reads the counters by reference, so a segment covers what has been read so far:
            // after 10 buffers of 4800 frames at 48000 Hz the text is "10 buffers" and endSec is
            // 1.0.
            const auto segmentAt = [&](bool final) {
                TranscriptSegment s;
                s.id = QUuid::createUuid();
                s.recordingID = recordingID;
                s.source = source;
                s.endSec = frames / rate;
                s.text = QStringLiteral("%1 buffers").arg(count);
                s.isFinal = final;
                return s;
            };
            while (auto buffer = reader.next(stop)) {
                frames += (*buffer)->frameLength();
                ++count;
                // Ends the output with an error while the feed is still delivering, as a
                // recogniser that dies in the middle of a capture would.
                if (script == Script::failAfterFirstBuffer) {
                    out.finish(std::make_exception_ptr(PlatformError("recogniser crashed")));
                    return;
                }
                // Interim segments come at buffers 10, 20, 30 and so on, which gives a test
                // something to count before the capture stops.
                if (script == Script::segmentPerBuffers && count % 10 == 0) {
                    out.yield(segmentAt(false));
                }
            }
            // Reached once the feed has ended. The worker keeps its output open without a final
            // segment and polls every 10 ms, so it still leaves when its thread is asked to stop
            // or the output is terminated.
            if (script == Script::neverFinish) {
                while (!stop.stop_requested() && !out.isTerminated()) {
                    std::this_thread::sleep_for(10ms);
                }
                return;
            }
            // Sent once per recognition with this script, even if no buffer came (then "0
            // buffers"), so a test can count finals to see how many recognitions ran to their end.
            out.yield(segmentAt(true));
            out.finish();
        });
        return segments;
    }

private:
    // Destroying a jthread requests its stop and joins it, which is what finally ends a
    // neverFinish worker.
    std::vector<std::jthread> m_workers;
};

class LiveCaptureTest : public CaptureServiceTest
{
protected:
    std::unique_ptr<AudioCaptureServiceImpl> makeService() override
    {
        // The locale must stay the same as the one transcribeLive expects.
        return std::make_unique<AudioCaptureServiceImpl>(recogniser, true,
                                                         Locale(QStringLiteral("en-US")), &monitor);
    }
    // Shared with the service, so a test can choose the scripts before start and inspect the calls
    // afterwards.
    std::shared_ptr<ScriptedTranscriptionService> recogniser =
        std::make_shared<ScriptedTranscriptionService>();
};

TEST_F(LiveCaptureTest, SegmentsOfBothSourcesArriveAndStopWaitsForTheFinalOnes)
{
    StreamLog<TranscriptSegment> segments(service->liveTranscripts());
    const CaptureSession session = await(service->start(directory("live"), std::nullopt));
    // One call per source, both already made when start completes.
    EXPECT_EQ(recogniser->liveCalls, 2);
    spin(1500ms);
    await(service->pause()); // recognition keeps receiving audio while paused
    spin(500ms);
    await(service->stop());

    // stop returned only after both recognitions finished: their final segments are in.
    spin(50ms);
    int finals = 0;
    std::set<TranscriptSegment::Source> sources;
    for (const auto& s : segments.values()) {
        EXPECT_EQ(s.recordingID, session.id);
        sources.insert(s.source);
        finals += s.isFinal ? 1 : 0;
    }
    // One final per source. A stop that returned early would leave this at 0 or 1, as the 50 ms
    // above only cover delivery to the log.
    EXPECT_EQ(finals, 2);
    EXPECT_EQ(sources.size(), 2u);
    std::lock_guard lock(recogniser->mutex);
    ASSERT_EQ(recogniser->formats.size(), 2u);
    // The index does not tell the source: the order of the two calls is not fixed here, and it
    // need not be, as both sources run at 48 kHz stereo.
    EXPECT_EQ(recogniser->formats[0].sampleRate(), 48000); // the capture formats of the sources
    EXPECT_EQ(recogniser->formats[1].channelCount(), 2u);
}

TEST_F(LiveCaptureTest, AFailingMicrophoneRecognitionIsLoggedAndSystemSegmentsKeepComing)
{
    LogCapture log;
    recogniser->mic = ScriptedTranscriptionService::Script::failAfterFirstBuffer;
    StreamLog<TranscriptSegment> segments(service->liveTranscripts());
    await(service->start(directory("live-fail"), std::nullopt));
    // Waiting for the logged failure first makes sure that the system segments counted below come
    // after it.
    ASSERT_TRUE(
        waitUntil([&] { return log.count("live ASR (mic) failed: recogniser crashed") == 1; }, 5s));
    const auto systemCount = [&] {
        const auto values = segments.values();
        return std::count_if(values.begin(), values.end(), [](const auto& s) {
            return s.source == TranscriptSegment::Source::system;
        });
    };
    // Taken after the failure: with 3 system segments at this point, a 4th must arrive while the
    // capture is still running, so it is an interim one and not the final that stop brings.
    const auto before = systemCount();
    EXPECT_TRUE(waitUntil([&] { return systemCount() > before; }, 5s));
    EXPECT_EQ(state().kind(), CaptureState::Kind::recording);
    await(service->stop());
}

TEST_F(LiveCaptureTest, StopDoesNotWaitForeverForARecogniserThatNeverFinishes)
{
    recogniser->system = ScriptedTranscriptionService::Script::neverFinish;
    await(service->start(directory("live-hang"), std::nullopt));
    spin(500ms);
    QElapsedTimer clock;
    clock.start();
    // The wait allowed here is longer than the 8 s limit below, so a stop that takes 10 s fails on
    // the measured time.
    const Recording recording = await(service->stop(), 15s);
    EXPECT_LT(clock.elapsed(), 8000);
    // The lower bound shows that stop really gave the recogniser time to finish; the upper one
    // shows that it then gave up. The recording must still be complete and decodable.
    EXPECT_GE(clock.elapsed(), 4500);
    EXPECT_GT(decode(recording.systemAudioURL).seconds(), 0.3);
}

// Uses the base fixture, whose service has no recogniser and has live transcription switched off.
TEST_F(CaptureServiceTest, WithLiveTranscriptionOffNothingIsTranscribed)
{
    StreamLog<TranscriptSegment> segments(service->liveTranscripts());
    EXPECT_FALSE(service->isLiveTranscriptionEnabled());
    await(service->start(directory("no-live"), std::nullopt));
    spin(500ms);
    QElapsedTimer clock;
    clock.start();
    await(service->stop());
    // Well below the 4.5 s that stop spends at least on a recogniser that hangs, so no such wait
    // took place.
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_TRUE(segments.values().empty());
}

TEST(LiveCaptureConfiguration, EnabledOnlyWithARecogniser)
{
    SleepWakeMonitor monitor(std::make_unique<SleepWakeSource>());
    // Asking for live transcription is not enough without a recogniser, and having a recogniser is
    // not enough without asking. No capture is started, so the sound server is not needed.
    EXPECT_FALSE(AudioCaptureServiceImpl(nullptr, true, std::nullopt, &monitor)
                     .isLiveTranscriptionEnabled());
    auto recogniser = std::make_shared<ScriptedTranscriptionService>();
    EXPECT_FALSE(AudioCaptureServiceImpl(recogniser, false, std::nullopt, &monitor)
                     .isLiveTranscriptionEnabled());
    EXPECT_TRUE(AudioCaptureServiceImpl(recogniser, true, std::nullopt, &monitor)
                    .isLiveTranscriptionEnabled());
}

} // namespace
} // namespace ql
