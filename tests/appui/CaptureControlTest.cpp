// Capture control and the live feeds: permission branches, failure messages, busy flag, state
// subscription, level window and live transcripts.
#include "ViewModelFixture.h"

#include "appui/model/UnavailableRecordingRepository.h"
#include "contracts/AppPaths.h"
#include "testsupport/FakeSummaryService.h"
#include "testsupport/FakeTranscriptionService.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <system_error>

using namespace ql;
using namespace ql::test;
using State = AudioAuthorizationStatus::State;

namespace {

// Counts only the immediate subfolders of the recordings root. Tests compare the count before and
// after a start, so folders left by earlier tests do not matter.
int recordingDirectoryCount()
{
    return int(QDir(AppPaths::pathOf(AppPaths::recordingsRoot()))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

class CaptureControl : public ViewModelFixture
{};

TEST_F(CaptureControl, UndeterminedMicrophoneIsAskedOnceAndAGrantStartsInTheSameCall)
{
    // The first status read finds the microphone undetermined and triggers the request; the second
    // read finds the grant. System audio stays undetermined in both answers, so the start must
    // depend on the microphone alone.
    capture->status = {State::notDetermined, State::notDetermined};
    capture->afterRequest = AudioAuthorizationStatus{State::authorized, State::notDetermined};
    vm->setLastError(QStringLiteral("old"));
    QSignalSpy busy(vm.get(), &AppViewModel::isBusyChanged);

    await(vm->startRecording());

    EXPECT_EQ(capture->requestCalls, 1);
    EXPECT_EQ(capture->statusCalls, 2);
    EXPECT_EQ(capture->startCalls, 1);
    EXPECT_EQ(vm->captureState().kind(), CaptureState::Kind::recording);
    EXPECT_TRUE(vm->isActivelyRecording());
    // The error planted before the call must be gone: a successful start clears what an earlier
    // action left behind.
    EXPECT_FALSE(vm->lastError());
    EXPECT_FALSE(vm->isBusy());
    EXPECT_EQ(busy.count(), 2); // true, then false
}

TEST_F(CaptureControl, MicrophoneStillUndeterminedAfterTheRequestGoesOnToStart)
{
    // No answer is scripted for after the request, so the microphone stays undetermined. Only an
    // explicit denial of the microphone blocks a start; a denial of system audio does not.
    capture->status = {State::notDetermined, State::denied};
    await(vm->startRecording());
    EXPECT_EQ(capture->requestCalls, 1);
    EXPECT_EQ(capture->startCalls, 1);
    EXPECT_EQ(vm->captureState().kind(), CaptureState::Kind::recording);
}

TEST_F(CaptureControl, DeniedMicrophoneStartsNothingShowsTheMessageAndRefreshesDiagnostics)
{
    capture->status = {State::denied, State::authorized};
    // The locale gives the diagnostics refresh something visible to bring back. Without it, the
    // installedLocales check below could not tell a refresh from none.
    transcription->setLocales({Locale(QStringLiteral("en-US"))});
    const int directoriesBefore = recordingDirectoryCount();

    await(vm->startRecording());

    EXPECT_EQ(capture->requestCalls, 0);
    EXPECT_EQ(capture->startCalls, 0);
    // The refusal has to come before any folder is made, otherwise each denied attempt would leave
    // an empty recording folder on disk.
    EXPECT_EQ(recordingDirectoryCount(), directoriesBefore);
    EXPECT_EQ(text(vm->lastError()),
              QStringLiteral(
                  "マイク権限が拒否されています。診断パネルから設定を開いて許可してください。"));
    EXPECT_EQ(vm->diagnostics().micAuthorization, State::denied);
    EXPECT_EQ(vm->diagnostics().installedLocales, QStringList{QStringLiteral("en-US")});
    EXPECT_EQ(vm->captureState(), CaptureState::idle());
    EXPECT_FALSE(vm->isBusy());
}

TEST_F(CaptureControl, StartRejectedByTheServiceKeepsTheStateAndLeavesTheDirectory)
{
    // Starting the inner service directly leaves it recording while the view model still believes
    // it is idle. The view model's own start then passes the permission check and is rejected by
    // the service with alreadyRecording.
    await(capture->inner()->start(QUrl::fromLocalFile(QDir::tempPath() + "/"), std::nullopt));
    const int directoriesBefore = recordingDirectoryCount();

    await(vm->startRecording());

    EXPECT_EQ(text(vm->lastError()), QStringLiteral("録音開始に失敗しました: alreadyRecording"));
    EXPECT_EQ(vm->captureState(), CaptureState::idle());
    // The folder is created before the service is asked to start, and a rejection does not remove
    // it, so the count grows by exactly one.
    EXPECT_EQ(recordingDirectoryCount(), directoriesBefore + 1);
    EXPECT_FALSE(vm->isBusy());
    // The view model never learned of this recording, so the test stops it where it was started.
    await(capture->inner()->stop());
}

TEST_F(CaptureControl, StartWithAnUncreatableRecordingFolderSaysWhyAndStaysUsable)
{
    const QString root = AppPaths::pathOf(AppPaths::recordingsRoot());
    // The real folder is moved to a sibling name rather than deleted, so its contents survive and
    // the way back is a plain rename.
    const QString aside = root + QStringLiteral(".aside");
    ASSERT_TRUE(QDir().rename(root, aside));
    {
        // A file where the recordings folder belongs: creating folders there fails.
        QFile blocker(root);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // Until it is dismissed, the guard puts the real folder back however the test body is left.
    // Later tests in the same process use the same root and would fail with a file in its place.
    auto restore = qScopeGuard([&] {
        QFile::remove(root);
        QDir().rename(aside, root);
    });

    await(vm->startRecording());

    const QString message = text(vm->lastError());
    EXPECT_TRUE(message.startsWith(QStringLiteral("録音開始に失敗しました: ")))
        << message.toStdString();
    // The expected texts come from the standard error codes because their wording depends on the
    // platform. Two are accepted, since a file in the way can be reported as "not a directory" or
    // as "already exists".
    const QString notADirectory =
        QString::fromStdString(std::make_error_code(std::errc::not_a_directory).message());
    const QString exists =
        QString::fromStdString(std::make_error_code(std::errc::file_exists).message());
    EXPECT_TRUE(message.endsWith(notADirectory) || message.endsWith(exists))
        << "the operating system's reason: " << message.toStdString();
    EXPECT_FALSE(vm->isBusy()) << "the start button is usable again";
    EXPECT_EQ(vm->captureState(), CaptureState::idle());

    // The retry needs the real folder before the scope ends, so the guard's work is done by hand
    // here and the guard must not repeat it.
    restore.dismiss();
    QFile::remove(root);
    ASSERT_TRUE(QDir().rename(aside, root));
    await(vm->startRecording());
    EXPECT_FALSE(vm->lastError());
    EXPECT_EQ(vm->captureState().kind(), CaptureState::Kind::recording);
    await(capture->inner()->stop());
}

TEST_F(CaptureControl, FailuresOfPauseResumeAndStopShowTheirPrefixAndKeepTheState)
{
    struct Case
    {
        const char* name;
        // Each lambda hands back the view model's own task without being a coroutine itself, so no
        // lambda state has to outlive the call. The loop awaits the task.
        std::function<QCoro::Task<>(AppViewModel&)> run;
        QString message;
    };
    const std::vector<Case> cases{
        {"pause", [](AppViewModel& m) { return m.pauseRecording(); },
         QStringLiteral("一時停止に失敗しました: notRecording")},
        {"resume", [](AppViewModel& m) { return m.resumeRecording(); },
         QStringLiteral("再開に失敗しました: notRecording")},
        {"stop", [](AppViewModel& m) { return m.stopRecording(); },
         QStringLiteral("録音停止に失敗しました: notRecording")},
    };
    // Nothing was started, so the service answers notRecording to all three calls. They can share
    // one view model because a failed call leaves the capture state as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new spy for each case counts only the signals of that call.
        QSignalSpy stateChanges(vm.get(), &AppViewModel::captureStateChanged);
        await(c.run(*vm));
        EXPECT_EQ(text(vm->lastError()), c.message);
        EXPECT_EQ(stateChanges.count(), 0);
        EXPECT_FALSE(vm->isBusy());
    }
    // A stop that failed has no recording to hand on, so no transcription may have been requested.
    EXPECT_TRUE(transcription->requests().isEmpty());
}

TEST_F(CaptureControl, PauseAndResumeFollowTheServiceAndClearTheError)
{
    await(vm->startRecording());
    // An old error is planted before each call, here and again before the resume, so that its
    // absence afterwards proves that this very call cleared it.
    vm->setLastError(QStringLiteral("old"));
    await(vm->pauseRecording());
    EXPECT_TRUE(vm->isPaused());
    // A paused capture still counts as capturing; only isActivelyRecording tells the two apart.
    EXPECT_TRUE(vm->isCapturing());
    EXPECT_FALSE(vm->lastError());
    vm->setLastError(QStringLiteral("old"));
    await(vm->resumeRecording());
    EXPECT_TRUE(vm->isActivelyRecording());
    EXPECT_FALSE(vm->lastError());
}

TEST_F(CaptureControl, StopStoresTheRecordingRefreshesTheListAndStartsThePipeline)
{
    await(vm->startRecording());
    await(vm->stopRecording());

    ASSERT_EQ(vm->recordings().size(), 1);
    const Recording stored = vm->recordings().first();
    EXPECT_EQ(vm->captureState(), CaptureState::idle());
    EXPECT_FALSE(vm->isCapturing());
    EXPECT_FALSE(vm->isBusy());
    // The pipeline keeps running after stopRecording has returned, so the test waits for the
    // transcription to open instead of checking at once.
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(stored.id); }));
    EXPECT_EQ(transcription->requests(), QList<QUuid>{stored.id});
    EXPECT_TRUE(vm->hasPipelineTask(stored.id));
    // Ending the feed without any segment lets the pipeline finish. Left open, its task would
    // still be pending when the fixture is torn down.
    transcription->feed(stored.id).finish();
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(stored.id); }));
}

TEST(CaptureControlWithoutStore,
     StopWithTheFallbackRepositoryReportsStoreUnavailableAndRunsNoPipeline)
{
    // The view model is wired by hand because this test needs the fallback repository in place of
    // the fixture's store.
    auto capture = FakeAudioCaptureService::make();
    auto transcription = std::make_shared<ScriptedTranscription>();
    AppViewModel vm(capture, std::make_shared<UnavailableRecordingRepository>(), transcription,
                    FakeSummaryService::make());
    await(vm.startRecording());
    ASSERT_TRUE(vm.isActivelyRecording());

    await(vm.stopRecording());

    // Stopping the audio succeeded and only storing failed, yet the user sees the stop prefix. The
    // capture state must still return to idle, or the interface would show a recording that no
    // longer runs.
    EXPECT_EQ(text(vm.lastError()), QStringLiteral("録音停止に失敗しました: storeUnavailable"));
    EXPECT_EQ(vm.captureState(), CaptureState::idle()); // already read back after the stop
    EXPECT_TRUE(transcription->requests().isEmpty());
    EXPECT_TRUE(vm.recordings().isEmpty());
    EXPECT_FALSE(vm.isBusy());
}

TEST_F(CaptureControl, ResubscribingLeavesOneConsumerThatSeesEveryState)
{
    capture->scriptedState = CaptureState::idle();
    await(vm->subscribeToCaptureState());
    // The second subscription has to replace the first. A consumer left over from the first would
    // show below as a state that never arrives or as a wrong number of changes.
    await(vm->subscribeToCaptureState());
    QSignalSpy changes(vm.get(), &AppViewModel::captureStateChanged);

    const QDateTime t0 = QDateTime::currentDateTime();
    // The first state differs from idle and each later one from its predecessor, so six yields
    // must give exactly six change signals. Two equal neighbours would make the wait pass before
    // the second one arrived.
    const QList<CaptureState> states{CaptureState::preparing(),
                                     CaptureState::recording(t0),
                                     CaptureState::paused(t0, t0.addSecs(5)),
                                     CaptureState::recording(t0),
                                     CaptureState::finalizing(),
                                     CaptureState::idle()};
    for (const CaptureState& s : states) {
        capture->stateFeed.yield(s);
        ASSERT_TRUE(waitUntil([&] { return vm->captureState() == s; }))
            << s.debugDescription().toStdString();
    }
    EXPECT_EQ(changes.count(), states.size());
}

TEST_F(CaptureControl, SubscribingReadsTheCurrentStateFirst)
{
    const QDateTime t0 = QDateTime::currentDateTime();
    // Nothing is yielded to the feed in this test, so the state seen after subscribing can only
    // come from a direct read of the current state.
    capture->scriptedState =
        CaptureState::interrupted(InterruptionReason::systemWillSleep, t0, t0.addSecs(3));
    await(vm->subscribeToCaptureState());
    EXPECT_EQ(vm->captureState(), *capture->scriptedState);
    EXPECT_TRUE(vm->isCapturing());
    EXPECT_FALSE(vm->isActivelyRecording());
}

TEST_F(CaptureControl, DerivedCaptureFlagsFollowEveryStateKind)
{
    const QDateTime t0 = QDateTime::currentDateTime();
    struct Case
    {
        CaptureState state;
        bool capturing, active, paused;
    };
    // Everything except failed and idle counts as capturing. Active is true for recording alone
    // and paused for paused alone, so an interrupted capture is neither, although it is still
    // capturing.
    const std::vector<Case> cases{
        {CaptureState::preparing(), true, false, false},
        {CaptureState::recording(t0), true, true, false},
        {CaptureState::paused(t0, t0), true, false, true},
        {CaptureState::interrupted(InterruptionReason::audioFlowStalled, t0, t0), true, false,
         false},
        {CaptureState::finalizing(), true, false, false},
        {CaptureState::failed(AudioCaptureError::engineStartFailed("x")), false, false, false},
        {CaptureState::idle(), false, false, false},
    };
    capture->scriptedState = CaptureState::idle();
    await(vm->subscribeToCaptureState());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.debugDescription().toStdString());
        capture->stateFeed.yield(c.state);
        // The flags are derived from the state, so they may be read only once the yielded state
        // has arrived.
        ASSERT_TRUE(waitUntil([&] { return vm->captureState() == c.state; }));
        EXPECT_EQ(vm->isCapturing(), c.capturing);
        EXPECT_EQ(vm->isActivelyRecording(), c.active);
        EXPECT_EQ(vm->isPaused(), c.paused);
    }
}

// Feeds one snapshot and waits until the view model has taken it.
void feedLevel(ViewModelFixture& f, ScriptedCapture& capture, AppViewModel& vm, double elapsed)
{
    // The spy is connected before the yield so that the signal cannot be missed. Waiting for each
    // snapshot in turn also makes every one pass through the window trimming separately.
    QSignalSpy spy(&vm, &AppViewModel::audioLevelsChanged);
    // Only the elapsed time varies; the four level values are fixed because the window does not
    // depend on them.
    capture.levelFeed.yield({elapsed, 0.1f, 0.2f, 0.1f, 0.2f});
    ASSERT_TRUE(waitUntil([&] { return spy.count() > 0; }));
    (void)f;
}

QList<double> elapsedOf(const LevelList& levels)
{
    QList<double> out;
    for (const AudioLevelSnapshot& s : levels) {
        out.append(s.elapsedSec);
    }
    return out;
}

TEST_F(CaptureControl, LevelHistoryKeepsTheLastFourSecondsInclusive)
{
    vm->startObservingAudioLevels();
    for (int i = 0; i <= 10; ++i) {
        feedLevel(*this, *capture, *vm, double(i));
    }
    // With the newest snapshot at 10 the cutoff is 10 - 4 = 6, and 6 itself stays, which leaves
    // five entries.
    EXPECT_EQ(elapsedOf(vm->audioLevels()), (QList<double>{6, 7, 8, 9, 10}));

    // A new capture starts again near 0: the old snapshots at or above the new cutoff stay.
    feedLevel(*this, *capture, *vm, 0.1);
    // The cutoff is now 0.1 - 4 = -3.9, so nothing is dropped. The new snapshot goes to the end:
    // the list is in arrival order, not sorted by time.
    EXPECT_EQ(elapsedOf(vm->audioLevels()), (QList<double>{6, 7, 8, 9, 10, 0.1}));
    feedLevel(*this, *capture, *vm, 10.5);
    // The cutoff is 10.5 - 4 = 6.5, which removes 6 at the front and also 0.1 near the end.
    // Trimming therefore has to test every snapshot, not just drop old ones from the front until
    // one fits.
    EXPECT_EQ(elapsedOf(vm->audioLevels()), (QList<double>{7, 8, 9, 10, 10.5}));
}

TEST_F(CaptureControl, RestartingTheLevelObserverKeepsOneConsumer)
{
    vm->startObservingAudioLevels();
    vm->startObservingAudioLevels();
    for (int i = 0; i < 3; ++i) {
        feedLevel(*this, *capture, *vm, double(i));
    }
    // The extra time gives a second consumer, if one were left, the chance to deliver a late
    // duplicate before the list is compared.
    spin(std::chrono::milliseconds(30));
    EXPECT_EQ(elapsedOf(vm->audioLevels()), (QList<double>{0, 1, 2}));
}

TEST_F(CaptureControl, LiveTranscriptsAreAppendedInArrivalOrderWithoutReplacement)
{
    vm->startObservingLiveTranscripts();
    const QUuid id = QUuid::createUuid();
    // The first and third segments share the value 2.0, one provisional and one final, and the
    // middle one has a lower value. Replacing the provisional text would leave two entries, and
    // sorting would change the order; both would fail the comparison.
    const QList<TranscriptSegment> fed{segment(id, 2.0, "仮", false),
                                       segment(id, 0.0, "確定", true),
                                       segment(id, 2.0, "仮の確定", true)};
    for (const TranscriptSegment& s : fed) {
        capture->liveFeed.yield(s);
    }
    ASSERT_TRUE(waitUntil([&] { return vm->liveTranscriptSegments().size() == fed.size(); }));
    EXPECT_EQ(vm->liveTranscriptSegments(), fed);
}

TEST_F(CaptureControl, RequestingPermissionsAsksThenRefreshesDiagnostics)
{
    capture->status = {State::notDetermined, State::notDetermined};
    // The two permissions get different answers, so diagnostics that mixed them up, or that were
    // read before the request, would fail the checks below.
    capture->afterRequest = AudioAuthorizationStatus{State::authorized, State::denied};
    await(vm->requestAudioPermissions());
    EXPECT_EQ(capture->requestCalls, 1);
    EXPECT_EQ(vm->diagnostics().micAuthorization, State::authorized);
    EXPECT_EQ(vm->diagnostics().systemAudioAuthorization, State::denied);
}

} // namespace
