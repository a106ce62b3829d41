/*
 * Runs the capture's three supervision loops (level metering, stall watchdog, live transcript
 * forwarding) on real threads and checks what comes out of them. Input reaches a loop through
 * shared level accumulators, counter callbacks or a stream; results come back as snapshots, a
 * persisted flag, a stall count or log lines. The watchdog and forwarder tests join the loop
 * before they check its outcome, while the level tests read a live stream and leave the stop and
 * join to the jthread's destructor. State that a loop refers to is declared ahead of its thread,
 * so it outlives it.
 */
#include "audiocapture/CaptureSupervision.h"
#include "audiocapture/LevelAccumulator.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ql {
namespace {

using namespace std::chrono_literals;

PcmBufferPtr constantBuffer(float value, uint32_t frames = 480)
{
    auto buffer = PcmBuffer::make(AudioFormat(SampleFormat::float32, 48000, 2, true), frames);
    buffer->setFrameLength(frames);
    // The format is interleaved, so both channels lie behind channel 0's pointer: 480 frames are
    // 960 floats.
    std::fill_n(buffer->floatChannelData(0), frames * 2, value);
    return buffer;
}

// Members are destroyed in reverse order, so the thread is stopped and joined before the stream
// goes away. Swapping the two fields would lose that.
struct LevelRun
{
    AsyncStream<AudioLevelSnapshot> stream;
    std::jthread task;
};

LevelRun startLevelTask(std::shared_ptr<LevelAccumulator> mic,
                        std::shared_ptr<LevelAccumulator> system, const UserDefaultsFlag& flag)
{
    // Unbounded buffering keeps the early snapshots until the test reads them, however late its
    // reader gets going.
    auto [stream, levels] = AsyncStream<AudioLevelSnapshot>::make(BufferingPolicy::unbounded());
    supervision::LevelTask task{
        std::move(mic), std::move(system), QDateTime::currentDateTimeUtc(), levels, flag, 10ms};
    return {stream, std::jthread(supervision::runLevelTask, std::move(task))};
}

TEST(LevelTask, WithNoAudioEverySnapshotIsZeroAndElapsedGrows)
{
    auto run =
        startLevelTask(std::make_shared<LevelAccumulator>(), std::make_shared<LevelAccumulator>(),
                       UserDefaultsFlag(QStringLiteral("test.level.silent")));
    auto reader = run.stream.reader();
    // Starting below zero lets a first snapshot with an elapsed time of exactly 0 pass.
    double previous = -1;
    for (int i = 0; i < 5; ++i) {
        const auto snapshot = reader.next();
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->micRMS, 0.0f);
        EXPECT_EQ(snapshot->micPeak, 0.0f);
        EXPECT_EQ(snapshot->systemRMS, 0.0f);
        EXPECT_EQ(snapshot->systemPeak, 0.0f);
        EXPECT_GE(snapshot->elapsedSec, previous);
        previous = snapshot->elapsedSec;
    }
    // The loop accepts equal times, so this is what proves that the clock advanced at all.
    EXPECT_GT(previous, 0.0);
    EXPECT_FALSE(UserDefaultsFlag(QStringLiteral("test.level.silent")).value());
}

TEST(LevelTask, EachSnapshotCoversWhatArrivedSinceThePreviousOne)
{
    auto mic = std::make_shared<LevelAccumulator>();
    auto system = std::make_shared<LevelAccumulator>();
    auto run = startLevelTask(mic, system, UserDefaultsFlag(QStringLiteral("test.level.cover")));
    auto reader = run.stream.reader();
    mic->add(*constantBuffer(0.25f));
    system->add(*constantBuffer(-0.5f));
    std::optional<AudioLevelSnapshot> loud;
    // The task is already running when the audio is added, so silent snapshots can come first and
    // are skipped.
    while (!loud) {
        auto s = reader.next();
        ASSERT_TRUE(s);
        if (s->micPeak > 0) {
            loud = s;
        }
    }
    // A constant signal has an RMS equal to its absolute value, so -0.5 gives 0.5 for both RMS and
    // peak.
    EXPECT_FLOAT_EQ(loud->micRMS, 0.25f);
    EXPECT_FLOAT_EQ(loud->micPeak, 0.25f);
    EXPECT_FLOAT_EQ(loud->systemRMS, 0.5f);
    EXPECT_FLOAT_EQ(loud->systemPeak, 0.5f);
    // Silence straight after the loud snapshot shows that taking levels also resets them.
    const auto next = reader.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->micPeak, 0.0f);
    EXPECT_EQ(next->systemPeak, 0.0f);
}

TEST(LevelTask, SystemPeakAtTheSilenceThresholdSetsTheEverCapturedFlag)
{
    struct Case
    {
        float systemPeak;
        float micPeak;
        bool flagSet;
    };
    const Case cases[] = {
        {0.001f, 0.0f, true},
        {0.0009f, 0.0f, false},
        {0.0f, 0.5f, false}, // a loud microphone says nothing about system audio
    };
    // The counter gives each case its own key, so the flag set by the first case cannot show up in
    // the next.
    int n = 0;
    for (const Case& c : cases) {
        const UserDefaultsFlag flag(QStringLiteral("test.level.threshold.%1").arg(n++));
        auto mic = std::make_shared<LevelAccumulator>();
        auto system = std::make_shared<LevelAccumulator>();
        // Both buffers are added before the task starts, so its first snapshot already holds the
        // peaks under test.
        mic->add(*constantBuffer(c.micPeak));
        system->add(*constantBuffer(c.systemPeak));
        auto run = startLevelTask(mic, system, flag);
        auto reader = run.stream.reader();
        ASSERT_TRUE(reader.next());
        ASSERT_TRUE(reader.next()); // the flag is written before the first snapshot is yielded
        EXPECT_EQ(flag.value(), c.flagSet) << c.systemPeak;
    }
}

// A tap's flow counters under the test's control.
struct FakeFlow
{
    std::atomic<int64_t> calls{0};
    std::atomic<bool> moving{true};
    std::atomic<bool> recording{true};
    std::atomic<int> stalls{0};
};

// The callbacks keep a reference to `flow`, which must outlive the thread running the watchdog.
// While `moving` is set, the counts advance by being read: each poll finds one more call and 8
// more bytes than the last, so no separate producer thread is needed.
supervision::Watchdog watchdogOver(FakeFlow& flow)
{
    return supervision::Watchdog{
        [&flow] {
            if (flow.moving) {
                ++flow.calls;
            }
            return supervision::FlowCounts{flow.calls.load(), flow.calls.load() * 8};
        },
        [&flow] { return flow.recording.load(); },
        [&flow] {
            ++flow.stalls;
            flow.recording = false; // the service moves to interrupted
        },
        20ms};
}

TEST(Watchdog, StallWhileRecordingIsReportedOnceAndLogged)
{
    test::LogCapture log;
    FakeFlow flow;
    flow.moving = false;
    std::jthread task(supervision::runWatchdog, watchdogOver(flow));
    ASSERT_TRUE(test::waitUntil([&] { return flow.stalls == 1; }, 5s));
    // About seven more 20 ms periods with the counts still frozen: a repeated report would turn up
    // here.
    std::this_thread::sleep_for(150ms);
    task.request_stop();
    task.join();
    EXPECT_EQ(flow.stalls, 1);
    EXPECT_EQ(log.count(QStringLiteral("Watchdog: IOProc stalled (callCount=0, bytes=0)")), 1);
}

TEST(Watchdog, NoStallWhileCountsMoveOrTheCaptureIsNotRecording)
{
    // The second case freezes the counts just as a stall would; only `recording` being false keeps
    // it from being reported.
    struct Case
    {
        const char* name;
        bool moving;
        bool recording;
    };
    const Case cases[] = {{"flowing", true, true}, {"paused, nothing arrives", false, false}};
    for (const Case& c : cases) {
        FakeFlow flow;
        flow.moving = c.moving;
        flow.recording = c.recording;
        std::jthread task(supervision::runWatchdog, watchdogOver(flow));
        std::this_thread::sleep_for(200ms); // ten periods
        task.request_stop();
        task.join();
        EXPECT_EQ(flow.stalls, 0) << c.name;
    }
}

TEST(Watchdog, OneQuietPeriodIsOnlySuspicion)
{
    FakeFlow flow;
    auto watchdog = watchdogOver(flow);
    // Counts freeze for exactly one period at a time, then move again: never two in a row.
    std::atomic<int> reads{0};
    // Successive reads return 1, 1, 2, 2, 3, 3: every second poll sees no progress, and the one
    // after it does.
    watchdog.flow = [&] {
        if (reads++ % 2 == 0) {
            ++flow.calls;
        }
        return supervision::FlowCounts{flow.calls.load(), flow.calls.load()};
    };
    std::jthread task(supervision::runWatchdog, std::move(watchdog));
    std::this_thread::sleep_for(250ms);
    task.request_stop();
    task.join();
    // Guards against passing for lack of polling: seven reads contain three quiet periods.
    EXPECT_GT(reads, 6);
    EXPECT_EQ(flow.stalls, 0);
}

TEST(LiveTranscriptForwarder, ForwardsSegmentsUnchangedAndLogsAFailure)
{
    test::LogCapture log;
    auto [out, outContinuation] = AsyncStream<TranscriptSegment>::make();
    auto [segments, producer] = AsyncStream<TranscriptSegment>::make();
    TranscriptSegment segment;
    segment.id = QUuid::createUuid();
    segment.text = QStringLiteral("hello");
    segment.startSec = 1.5;
    producer.yield(segment);
    // The stream is filled and failed before the forwarder starts, so the segment has to come
    // through ahead of the error.
    producer.finish(std::make_exception_ptr(PlatformError("recogniser crashed")));

    std::jthread task(supervision::runLiveTranscriptForwarder, segments,
                      TranscriptSegment::Source::mic, outContinuation);
    // No stop is requested: the forwarder must return by itself once its input has failed, or this
    // join hangs.
    task.join();
    auto reader = out.reader();
    const auto forwarded = reader.next();
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(*forwarded, segment);
    EXPECT_EQ(log.count(QStringLiteral("live ASR (mic) failed: recogniser crashed")), 1);
}

TEST(LiveTranscriptForwarder, StopCancelsTheRecognitionStream)
{
    auto [out, outContinuation] = AsyncStream<TranscriptSegment>::make();
    auto [segments, producer] = AsyncStream<TranscriptSegment>::make();
    std::atomic<bool> cancelled = false;
    // The handler tells cancellation apart from a normal finish; only the former sets the flag.
    producer.setOnTermination(
        [&](StreamTermination how) { cancelled = how == StreamTermination::cancelled; });
    std::jthread task(supervision::runLiveTranscriptForwarder, std::move(segments),
                      TranscriptSegment::Source::system, outContinuation);
    // Nothing is yielded and the producer never finishes, so the stop request is the only thing
    // that can end the loop.
    task.request_stop();
    task.join();
    EXPECT_TRUE(cancelled);
}

} // namespace
} // namespace ql
