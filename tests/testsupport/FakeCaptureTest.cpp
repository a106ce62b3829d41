/*
 * Checks the fake capture service through its futures and its streams of states, levels and
 * transcripts. A test makes its own service, drives it with start, pause, resume and stop, and
 * compares the state it reports after the calls. Streams are read through nextWithin, which bounds
 * each wait, so that silence can be tested as well as a value. Several checks depend on real time:
 * the level generator runs by itself between start and stop, and the timeouts have to be longer
 * than the gap between two snapshots.
 */
#include "TestUtil.h"

#include "testsupport/FakeAudioCaptureService.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>

#include <thread>

using namespace ql;
using namespace ql::test;

namespace {

const QUrl kDirectory = QUrl::fromLocalFile(QStringLiteral("/nonexistent/quorum-fake/"));

// Takes the next value within the timeout, or nothing.
template <typename T>
std::optional<T> nextWithin(typename AsyncStream<T>::Reader& reader,
                            std::chrono::milliseconds timeout)
{
    // The timer thread turns the timeout into a stop request that ends reader.next. Its predicate
    // is constantly false, so only the timeout or the thread's own stop token ends the wait. When
    // a value comes first, the jthread's destructor requests that stop and joins, so the call
    // returns without sitting out the timeout. The stop source is declared before the timer
    // because the thread refers to it until joined.
    std::stop_source stop;
    std::jthread timer([&stop, timeout](std::stop_token own) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, own, timeout, [] { return false; })) {
            stop.request_stop();
        }
    });
    return reader.next(stop.get_token());
}

TEST(FakeCapture, FreshServiceIsIdleAndItsStateStreamYieldsIdleToTheFirstReader)
{
    auto service = FakeAudioCaptureService::make();
    EXPECT_EQ(await(service->currentState()), CaptureState::idle());
    auto reader = service->stateUpdates().reader();
    EXPECT_EQ(nextWithin<CaptureState>(reader, 1s), CaptureState::idle());
    EXPECT_EQ(await(service->authorizationStatus()),
              (AudioAuthorizationStatus{AudioAuthorizationStatus::State::authorized,
                                        AudioAuthorizationStatus::State::authorized}));
    EXPECT_EQ(await(service->requestAuthorization()), await(service->authorizationStatus()));
}

TEST(FakeCapture, CallsOutOfTurnFailAndChangeNothing)
{
    auto service = FakeAudioCaptureService::make();
    // Takes a future of any result type, expects exactly notRecording from it, and then checks
    // that the failed call left the service idle.
    const auto expectNotRecording = [&](auto future) {
        try {
            await(future);
            ADD_FAILURE() << "expected notRecording";
        } catch (const AudioCaptureError& e) {
            EXPECT_EQ(e, AudioCaptureError::notRecording());
        }
        EXPECT_EQ(await(service->currentState()), CaptureState::idle());
    };
    expectNotRecording(service->pause());
    expectNotRecording(service->resume());
    expectNotRecording(service->stop());
    const CaptureSession first = await(service->start(kDirectory, QStringLiteral("t")));
    EXPECT_THROW(await(service->start(kDirectory, std::nullopt)), AudioCaptureError);
    // The refused second start must not replace the running session, so the state still carries
    // the first start time.
    EXPECT_EQ(await(service->currentState()), CaptureState::recording(first.startedAt));
    await(service->stop());
}

TEST(FakeCapture, UntitledSessionIsNamedAfterItsStartAndStopReturnsItsRecording)
{
    auto service = FakeAudioCaptureService::make();
    const CaptureSession session = await(service->start(kDirectory, std::nullopt));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Meeting \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}$"))
                    .match(session.title)
                    .hasMatch())
        << session.title.toStdString();
    // File names use the session's id in upper case without braces, followed by _mic or _sys. The
    // directory does not exist and must not be created: the fake only names its files.
    const QString id = session.id.toString(QUuid::WithoutBraces).toUpper();
    EXPECT_EQ(session.micAudioURL,
              QUrl::fromLocalFile("/nonexistent/quorum-fake/" + id + "_mic.wav"));
    EXPECT_EQ(session.systemAudioURL,
              QUrl::fromLocalFile("/nonexistent/quorum-fake/" + id + "_sys.wav"));
    EXPECT_FALSE(QDir(QStringLiteral("/nonexistent/quorum-fake")).exists());

    const Recording recording = await(service->stop());
    EXPECT_EQ(recording.id, session.id);
    EXPECT_EQ(recording.title, session.title);
    EXPECT_EQ(recording.startedAt, session.startedAt);
    EXPECT_EQ(recording.micAudioURL, session.micAudioURL);
    EXPECT_EQ(recording.systemAudioURL, session.systemAudioURL);
    EXPECT_GE(recording.endedAt, recording.startedAt);
    EXPECT_GE(recording.createdAt, recording.endedAt);
    EXPECT_EQ(await(service->currentState()), CaptureState::idle());
}

TEST(FakeCapture, StatesFollowTheCallsAndPausingAgainTakesANewPauseTime)
{
    auto service = FakeAudioCaptureService::make();
    const CaptureSession session = await(service->start(kDirectory, QStringLiteral("t")));
    await(service->pause());
    const CaptureState firstPause = await(service->currentState());
    EXPECT_EQ(firstPause.kind(), CaptureState::Kind::paused);
    EXPECT_EQ(firstPause.startedAt(), session.startedAt);
    // The comparison of the two pause times is strict, so the clock needs time to move on between
    // the calls.
    std::this_thread::sleep_for(5ms);
    await(service->pause());
    const CaptureState secondPause = await(service->currentState());
    EXPECT_GT(secondPause.pausedAt(), firstPause.pausedAt());
    await(service->resume());
    EXPECT_EQ(await(service->currentState()), CaptureState::recording(session.startedAt));

    // The stream keeps only the newest state: a late reader sees idle after the stop.
    await(service->stop());
    auto reader = service->stateUpdates().reader();
    EXPECT_EQ(nextWithin<CaptureState>(reader, 1s), CaptureState::idle());
    // The 50 ms without a value show that the earlier recording and paused states were not queued
    // behind idle.
    EXPECT_FALSE(nextWithin<CaptureState>(reader, 50ms));
}

TEST(FakeCapture, LevelGeneratorRunsWhileRecordingAndStopsWithTheCapture)
{
    auto service = FakeAudioCaptureService::make();
    auto reader = service->liveAudioLevels().reader();
    await(service->start(kDirectory, std::nullopt));
    const auto first = nextWithin<AudioLevelSnapshot>(reader, 1s);
    ASSERT_TRUE(first);
    // The first snapshot has fixed values, with the microphone at the bottom of its range. The
    // peaks are multiples of the levels: 0.05 x 2.5 = 0.125 and 0.1163 x 2.2 = 0.2559.
    EXPECT_FLOAT_EQ(first->micRMS, 0.05f);
    EXPECT_FLOAT_EQ(first->micPeak, 0.125f);
    EXPECT_NEAR(first->systemRMS, 0.1163, 1e-4);
    EXPECT_NEAR(first->systemPeak, 0.2559, 1e-4);
    EXPECT_LT(first->elapsedSec, 0.1);

    double last = first->elapsedSec;
    for (int i = 0; i < 3; ++i) {
        const auto next = nextWithin<AudioLevelSnapshot>(reader, 1s);
        ASSERT_TRUE(next);
        EXPECT_GT(next->elapsedSec, last);
        EXPECT_FALSE(next->isMicSilent());
        EXPECT_FALSE(next->isSystemSilent());
        last = next->elapsedSec;
    }
    await(service->stop());
    // A gap of 150 ms counts as the end of the buffer; the longer wait after it confirms that
    // nothing new is produced.
    while (nextWithin<AudioLevelSnapshot>(reader, 150ms)) {
    } // drain what was buffered before the stop
    EXPECT_FALSE(nextWithin<AudioLevelSnapshot>(reader, 300ms));
}

TEST(FakeCapture, LevelsStayInTheirRangesOverAFullPeriod)
{
    // Calls the level function directly, without a service or a clock, at 201 points from 0 to 20
    // in steps of 0.1. The margin of 1e-6 allows for float rounding at the ends of the ranges.
    for (int step = 0; step <= 200; ++step) {
        const AudioLevelSnapshot s = FakeAudioCaptureService::levelSnapshot(step * 0.1, 0);
        ASSERT_GE(s.micRMS, 0.05f - 1e-6f);
        ASSERT_LE(s.micRMS, 0.30f + 1e-6f);
        ASSERT_GE(s.systemRMS, 0.03f - 1e-6f);
        ASSERT_LE(s.systemRMS, 0.21f + 1e-6f);
        ASSERT_LE(s.micPeak, 1.0f);
        ASSERT_FALSE(s.isMicSilent() || s.isSystemSilent());
    }
}

TEST(FakeCapture, DroppingTheServiceEndsItsLevelGenerator)
{
    auto service = FakeAudioCaptureService::make();
    auto levels = service->liveAudioLevels();
    auto reader = levels.reader();
    await(service->start(kDirectory, std::nullopt));
    ASSERT_TRUE(nextWithin<AudioLevelSnapshot>(reader, 1s));
    // Gives up the test's hold on the service without calling stop, while the stream and its
    // reader live on. The generator has to end even so.
    service.reset();
    while (nextWithin<AudioLevelSnapshot>(reader, 250ms)) {
    }
    EXPECT_FALSE(nextWithin<AudioLevelSnapshot>(reader, 300ms));
}

TEST(FakeCapture, StreamsAreTheSameOnEveryReadAndLiveTranscriptsNeverYield)
{
    auto service = FakeAudioCaptureService::make();
    auto first = service->liveTranscripts().reader();
    await(service->start(kDirectory, std::nullopt));
    EXPECT_FALSE(nextWithin<TranscriptSegment>(first, 200ms));
    await(service->stop());

    // A second reader of the state stream replaces the first: the first one's wait ends.
    auto a = service->stateUpdates().reader();
    auto b = service->stateUpdates().reader();
    // The newest state was waiting when both readers were made, yet the first gets nothing: it
    // goes to the reader that took over.
    EXPECT_FALSE(nextWithin<CaptureState>(a, 50ms));
    EXPECT_EQ(nextWithin<CaptureState>(b, 1s), CaptureState::idle());
}

} // namespace
