// The composition root: the store fallback, the start-up tasks and the one scene.
#include "app/QuorumLedgerApp.h"
#include "app/SingleInstance.h"

#include "../appui/ViewModelFixture.h"
#include "TestUtil.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/UnavailableRecordingRepository.h"
#include "appui/views/MenuBarContentView.h"
#include "testsupport/FakeSummaryService.h"
#include "testsupport/FakeTranscriptionService.h"

#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace ql::test {
namespace {

using State = AudioAuthorizationStatus::State;

// Points the support root below a plain file for the life of the object, so the store cannot
// be opened.
class BlockedDataHome
{
public:
    // The old value is saved before the variable is changed. The new path runs through "blocker",
    // a plain file, so no directory "data" can be created below it, whatever the user's
    // permissions.
    BlockedDataHome() : m_old(qgetenv("XDG_DATA_HOME"))
    {
        QFile blocker(m_dir.path() + "/blocker");
        blocker.open(QIODevice::WriteOnly);
        qputenv("XDG_DATA_HOME", (m_dir.path() + "/blocker/data").toUtf8());
    }
    // The variable is put back before the folder goes, as members are destroyed after the
    // destructor's body.
    ~BlockedDataHome() { qputenv("XDG_DATA_HOME", m_old); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

// Only the capture service and the repository matter to these tests, so the caller picks them;
// transcription and summary are fakes.
QuorumLedgerApp::Services fakeServices(std::shared_ptr<AudioCaptureService> capture,
                                       std::shared_ptr<RecordingRepository> repository)
{
    return {std::move(capture), std::move(repository), FakeTranscriptionService::make(),
            FakeSummaryService::make()};
}

TEST(Composition, StoreThatCannotOpenFallsBackSilentlyAndStopReportsIt)
{
    std::shared_ptr<RecordingRepository> repository;
    {
        // The path is blocked only while the services are made. The repository chosen then
        // outlives the block and is used with the old environment restored.
        BlockedDataHome blocked;
        repository = QuorumLedgerApp::makeServices().repository;
    }
    ASSERT_NE(std::dynamic_pointer_cast<UnavailableRecordingRepository>(repository), nullptr);

    auto capture = std::make_shared<ScriptedCapture>();
    QuorumLedgerApp app(fakeServices(capture, repository), {false, nullptr, {}});
    AppViewModel* vm = app.scene()->viewModel();
    await(vm->refreshList());
    EXPECT_TRUE(vm->recordings().isEmpty());
    // Recording is started and stopped on the missing store. The error is read only after the
    // stop, and its text must end with the cause, "storeUnavailable".
    await(vm->startRecording());
    await(vm->stopRecording());
    EXPECT_EQ(vm->lastError(), std::optional<QString>("録音停止に失敗しました: storeUnavailable"));
    EXPECT_TRUE(app.scene()->panel()->errorShown());
}

TEST(Composition, FirstRunAsksForTheMicrophoneOnceWithoutUserAction)
{
    // The script is filled in before the app exists, since the start-up tasks ask for the status
    // without further prompting.
    auto capture = std::make_shared<ScriptedCapture>();
    capture->status = {State::notDetermined, State::notDetermined};
    capture->afterRequest = AudioAuthorizationStatus{State::authorized, State::notDetermined};
    QuorumLedgerApp app(fakeServices(capture, InMemoryRecordingRepository::make()),
                        {false, nullptr, {}});
    ASSERT_TRUE(waitUntil([&] { return capture->requestCalls == 1; }));
    // The wait ends at the first request, so the event loop runs a little longer to let a second
    // one show itself.
    spin(std::chrono::milliseconds(100));
    EXPECT_EQ(capture->requestCalls, 1);
}

TEST(Composition, DecidedPermissionsAreNotAskedAgain)
{
    // A refusal counts as a decision just as a grant does. System audio stays undecided in both
    // rounds, so it alone must not cause a request.
    for (State mic : {State::authorized, State::denied}) {
        auto capture = std::make_shared<ScriptedCapture>();
        capture->status = {mic, State::notDetermined};
        QuorumLedgerApp app(fakeServices(capture, InMemoryRecordingRepository::make()),
                            {false, nullptr, {}});
        // Waiting for the status to be read keeps the check below from passing merely because
        // start-up had not run yet.
        ASSERT_TRUE(waitUntil([&] { return capture->statusCalls >= 1; }));
        spin(std::chrono::milliseconds(100));
        EXPECT_EQ(capture->requestCalls, 0);
    }
}

TEST(Composition, SceneStartsTheLevelConsumerAndShowsThePanelWithoutATray)
{
    auto capture = std::make_shared<ScriptedCapture>();
    QuorumLedgerApp app(fakeServices(capture, InMemoryRecordingRepository::make()),
                        {false, nullptr, {}});
    // With no tray icon to open it from, the panel has to be visible from the start.
    EXPECT_FALSE(app.scene()->hasTray());
    EXPECT_TRUE(app.scene()->panelWindow()->isVisible());
    // One level sample goes in and exactly one must reach the view model, which takes some turns
    // of the event loop.
    capture->levelFeed.yield({0.5, 0.1f, 0.2f, 0.1f, 0.2f});
    EXPECT_TRUE(waitUntil([&] { return app.scene()->viewModel()->audioLevels().size() == 1; }));
}

TEST(SingleInstance, SecondLaunchActivatesTheFirst)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/instance.socket";
    SingleInstance first(path);
    ASSERT_TRUE(first.listen());
    QSignalSpy activated(&first, &SingleInstance::activationRequested);

    // -1 means no answer yet; the thread then stores 1 or 0. The second launch runs on its own
    // thread so that this one can keep turning the event loop, where the first instance takes the
    // connection.
    std::atomic<int> answered{-1};
    std::thread second([&] {
        SingleInstance other(path);
        answered = other.notifyRunningInstance() ? 1 : 0;
    });
    const bool done = waitUntil([&] { return answered != -1; });
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    second.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(activated.count(), 1);

    // Nobody listens on this path, so the call must report that no instance is running.
    SingleInstance nobody(dir.path() + "/none.socket");
    EXPECT_FALSE(nobody.notifyRunningInstance());
}

} // namespace
} // namespace ql::test
