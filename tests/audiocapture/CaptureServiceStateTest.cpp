// The capture service's state machine on the private sound server: start, pause, resume, stop,
// start failures and their recovery, interruptions by sleep.
#include "CaptureServiceFixture.h"

#include <QFile>

namespace ql {
namespace {

using namespace test;
using Kind = CaptureState::Kind;

// The minute is cut, not rounded: 09:05:59 gives 09:05. The UTC form of the same instant must give
// the same title, so the function has to convert to local time itself; this holds in whatever time
// zone the test runs.
TEST(CaptureServiceTitle, DefaultTitleIsMeetingAndTheLocalStartTime)
{
    const QDateTime local(QDate(2025, 3, 4), QTime(9, 5, 59), Qt::LocalTime);
    EXPECT_EQ(AudioCaptureServiceImpl::defaultTitle(local),
              QStringLiteral("Meeting 2025-03-04 09:05"));
    EXPECT_EQ(AudioCaptureServiceImpl::defaultTitle(local.toUTC()),
              QStringLiteral("Meeting 2025-03-04 09:05"));
}

TEST_F(CaptureServiceTest, FullCycleGoesThroughEveryStateAndReturnsTheRecording)
{
    const QUrl dir = directory(QStringLiteral("cycle"));
    // The state stream keeps only the newest state: after each change the test lets its reader
    // take the new state before making the next change, as a reader that keeps up would.
    const auto seen = [&](size_t n) {
        // The count includes the idle state that SetUp waited for, so 3 means idle, preparing and
        // recording, 4 adds paused and 5 the second recording.
        return waitUntil([&] { return states->values().size() >= n; }, 2s);
    };
    const CaptureSession session = await(service->start(dir, std::nullopt));
    // The state has already changed when the future completes, so no waiting is needed after
    // start, pause, resume or stop.
    EXPECT_EQ(state(), CaptureState::recording(session.startedAt));
    EXPECT_TRUE(seen(3));
    EXPECT_EQ(session.title, AudioCaptureServiceImpl::defaultTitle(session.startedAt));
    EXPECT_EQ(session.micAudioURL, QUrl::fromLocalFile(dir.toLocalFile() + "mic.m4a"));
    EXPECT_EQ(session.systemAudioURL, QUrl::fromLocalFile(dir.toLocalFile() + "system.m4a"));
    spin(300ms);

    await(service->pause());
    const CaptureState paused = state();
    ASSERT_EQ(paused.kind(), Kind::paused);
    EXPECT_TRUE(seen(4));
    EXPECT_EQ(paused.startedAt(), session.startedAt);
    await(service->pause()); // already paused: succeeds, nothing new
    EXPECT_EQ(state(), paused);
    await(service->resume());
    EXPECT_EQ(state(), CaptureState::recording(session.startedAt));
    EXPECT_TRUE(seen(5));
    // The final list of states would show an extra entry if this repeated resume, or the repeated
    // pause above, published a state.
    await(service->resume()); // already recording: succeeds, nothing new

    const Recording recording = await(service->stop());
    EXPECT_EQ(state(), CaptureState::idle());
    EXPECT_EQ(recording.id, session.id);
    EXPECT_EQ(recording.title, session.title);
    EXPECT_EQ(recording.startedAt, session.startedAt);
    EXPECT_EQ(recording.micAudioURL, session.micAudioURL);
    EXPECT_EQ(recording.systemAudioURL, session.systemAudioURL);
    // The recording ends before its record is created; equal times are allowed, as the steps may
    // fall into the same clock tick.
    EXPECT_LE(recording.startedAt, recording.endedAt);
    EXPECT_LE(recording.endedAt, recording.createdAt);

    // The result is not checked, since a missing state shows up in the comparison of the whole
    // list below.
    seen(7);
    EXPECT_EQ(kinds(states->values()),
              (std::vector<Kind>{Kind::idle, Kind::preparing, Kind::recording, Kind::paused,
                                 Kind::recording, Kind::finalizing, Kind::idle}));
}

TEST_F(CaptureServiceTest, OperationsOutsideACaptureFailWithNotRecordingAndChangeNothing)
{
    EXPECT_EQ(captureErrorOf(service->pause()), AudioCaptureError::notRecording());
    EXPECT_EQ(captureErrorOf(service->resume()), AudioCaptureError::notRecording());
    EXPECT_EQ(captureErrorOf(service->stop()), AudioCaptureError::notRecording());
    EXPECT_EQ(state(), CaptureState::idle());
    // Gives a wrongly published state time to reach the log before the list is compared.
    spin(100ms);
    // These errors go to the caller alone: unlike a start that fails on its directory, they do not
    // move the service to the failed state.
    EXPECT_EQ(kinds(states->values()), (std::vector<Kind>{Kind::idle}));
}

TEST_F(CaptureServiceTest, SecondStartFailsAndLeavesTheFirstCaptureRunning)
{
    const CaptureSession first =
        await(service->start(directory(QStringLiteral("first")), QStringLiteral("Standup")));
    EXPECT_EQ(first.title, QStringLiteral("Standup"));
    EXPECT_EQ(captureErrorOf(service->start(directory(QStringLiteral("second")), std::nullopt)),
              AudioCaptureError::alreadyRecording());
    EXPECT_EQ(state(), CaptureState::recording(first.startedAt));
    // The refusal must come before any work on the new directory, so that a rejected start leaves
    // nothing on disk.
    EXPECT_FALSE(QFile::exists(directory(QStringLiteral("second")).toLocalFile()));
    EXPECT_EQ(await(service->stop()).id, first.id);
}

TEST_F(CaptureServiceTest, EmptyTitleStaysEmpty)
{
    // An empty title that is present differs from std::nullopt: only the latter asks for the
    // default "Meeting ..." title.
    const CaptureSession session = await(service->start(directory("t"), QString()));
    EXPECT_EQ(session.title, QString());
    EXPECT_EQ(await(service->stop()).title, QString());
}

TEST_F(CaptureServiceTest, UncreatableDirectoryFailsThenAGoodOneWorks)
{
    // A regular file in the middle of the path makes creating the directory fail whatever the
    // permissions are, so this also works for root.
    QFile blocker(scratchFile(QStringLiteral("plain-file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QUrl bad = QUrl::fromLocalFile(blocker.fileName() + QStringLiteral("/rec/"));

    const auto expected = AudioCaptureError::outputDirectoryUnavailable(bad);
    EXPECT_EQ(captureErrorOf(service->start(bad, std::nullopt)), expected);
    // This failure is kept as a state that carries the error, and it counts as no capture: stop
    // answers notRecording, yet the next start is accepted without a reset.
    EXPECT_EQ(state(), CaptureState::failed(expected));
    EXPECT_EQ(captureErrorOf(service->stop()), AudioCaptureError::notRecording());

    // Missing parents are created.
    const QUrl good = directory(QStringLiteral("a/b/c"));
    await(service->start(good, std::nullopt));
    EXPECT_EQ(state().kind(), Kind::recording);
    const Recording recording = await(service->stop());
    EXPECT_TRUE(QFile::exists(recording.micAudioURL.toLocalFile()));
    EXPECT_TRUE(QFile::exists(recording.systemAudioURL.toLocalFile()));
}

// Points libpulse at a server that does not exist for the lifetime of the object.
class NoSoundServer
{
public:
    NoSoundServer() : m_saved(qgetenv("PULSE_SERVER"))
    {
        // The environment belongs to the whole process, so keep the object in a narrow scope:
        // whatever looks up the server while it lives gets this address.
        qputenv("PULSE_SERVER", "unix:/nonexistent/ql-no-server");
    }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
    ~NoSoundServer() { qputenv("PULSE_SERVER", m_saved); }

private:
    QByteArray m_saved;
};

TEST_F(CaptureServiceTest, NoSoundServerFailsReadablyAndTheServiceCanStartAgain)
{
    {
        NoSoundServer none;
        const auto error = captureErrorOf(service->start(directory("none"), std::nullopt));
        // The lines below dereference the error, so the test has to end here if start succeeded.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), AudioCaptureError::Kind::engineStartFailed);
        EXPECT_FALSE(error->message().isEmpty());
        EXPECT_EQ(state(), CaptureState::failed(*error));
        // An unreachable server says nothing about permission, so the microphone is reported as
        // undetermined, not as denied.
        EXPECT_EQ(await(service->authorizationStatus()).microphone,
                  AudioAuthorizationStatus::State::notDetermined);
    }
    // The status follows the server as it is now: it turns to authorized once the address is
    // restored, with no start in between.
    EXPECT_EQ(await(service->authorizationStatus()).microphone,
              AudioAuthorizationStatus::State::authorized);
    EXPECT_EQ(await(service->requestAuthorization()).microphone,
              AudioAuthorizationStatus::State::authorized);
    await(service->start(directory("again"), std::nullopt));
    EXPECT_EQ(state().kind(), Kind::recording);
    await(service->stop());
}

TEST_F(CaptureServiceTest, SleepWhilePausedInterruptsOnceAndOnlyStopEndsIt)
{
    LogCapture log;
    const CaptureSession session = await(service->start(directory("sleep"), std::nullopt));
    await(service->pause());

    // The test plays the sleep announcement by emitting the source's signal. The interruption is
    // then awaited by polling, without relying on the handler having run when the emit returns.
    Q_EMIT monitor.source()->willSleep();
    ASSERT_TRUE(waitForState(Kind::interrupted, 5s));
    const CaptureState interrupted = state();
    EXPECT_EQ(interrupted.reason(), InterruptionReason::systemWillSleep);
    EXPECT_EQ(interrupted.startedAt(), session.startedAt);

    Q_EMIT monitor.source()->willSleep(); // a second interruption changes nothing
    Q_EMIT monitor.source()->didWake();   // waking only logs
    // Lets late handling of the two signals show itself before the state and the log are compared.
    spin(300ms);
    EXPECT_EQ(state(), interrupted);
    // Two sleep signals but one handled interruption: the second finds the capture already
    // interrupted.
    EXPECT_EQ(log.count("handleInterruption: reason=systemWillSleep"), 1);
    // The Japanese text says that the recording is not resumed.
    EXPECT_EQ(log.count(QStringLiteral("NSWorkspace.didWakeNotification: 録音は再開しません")), 1);

    // An interrupted capture can be neither resumed nor paused, but it still holds its files, so
    // stop must succeed and return the recording with its original start time.
    EXPECT_EQ(captureErrorOf(service->resume()), AudioCaptureError::notRecording());
    EXPECT_EQ(captureErrorOf(service->pause()), AudioCaptureError::notRecording());
    const Recording recording = await(service->stop());
    EXPECT_EQ(recording.startedAt, session.startedAt);
    EXPECT_EQ(state(), CaptureState::idle());
}

TEST_F(CaptureServiceTest, SleepWithoutACaptureChangesNothing)
{
    // With no capture running there is nothing to interrupt, so the announcement must not publish
    // a state.
    Q_EMIT monitor.source()->willSleep();
    spin(200ms);
    EXPECT_EQ(state(), CaptureState::idle());
    EXPECT_EQ(kinds(states->values()), (std::vector<Kind>{Kind::idle}));
}

TEST_F(CaptureServiceTest, LateStateReaderGetsTheLatestStateFirstAndStreamsAreLongLived)
{
    // The log opened by SetUp would take the states as they come, and this test needs them to pile
    // up unread.
    states.reset(); // nobody reads while the capture runs
    await(service->start(directory("late"), std::nullopt));
    await(service->pause());
    // Opened after preparing, recording and paused were published, this reader starts with paused,
    // the newest, and not with the history.
    auto reader = service->stateUpdates().reader();
    const auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind(), Kind::paused);
    await(service->stop());
    // finalizing was not taken before idle came: only the newest state waits for the reader.
    EXPECT_EQ(reader.next()->kind(), Kind::idle);
}

TEST_F(CaptureServiceTest, DestroyingTheServiceDuringACaptureCompletesTheFiles)
{
    const CaptureSession session = await(service->start(directory("destroyed"), std::nullopt));
    spin(1500ms);
    // Released before the service, in the same order as TearDown, which later finds both pointers
    // empty and does nothing.
    states.reset();
    // Nobody called stop, so the destructor itself has to end the capture and finish both files
    // before it returns; they are decoded right afterwards, by the URLs from the session because
    // there is no Recording.
    service.reset();
    for (const QUrl& url : {session.micAudioURL, session.systemAudioURL}) {
        const DecodedAudio audio = decode(url);
        // About 1.5 s were captured; the lower limit leaves room for a slow start of the sources.
        EXPECT_GT(audio.seconds(), 0.8) << url.toLocalFile().toStdString();
    }
}

} // namespace
} // namespace ql
