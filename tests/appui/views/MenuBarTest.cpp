// The tray icon and its panel over the view model: per capture state, what shows and what the
// buttons do.
#include "ViewsFixture.h"

#include "appui/views/CommonWidgets.h"
#include "appui/views/DiagnosticsPanel.h"
#include "appui/views/LiveWaveformView.h"
#include "appui/views/MainScene.h"
#include "appui/views/MenuBarContentView.h"
#include "appui/views/MenuBarLabel.h"
#include "appui/views/MotionPreference.h"
#include "appui/views/RecordingListView.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <functional>

namespace ql::test {
namespace {

using views::MenuBarContentView;

// Drives the panel, the tray icon and the main scene over one view model and scripted services,
// and checks what is shown and what a click sets off. Panel tests go through the MenuBarTest
// fixture: they put the capture into a state or click a button, then read texts, buttons and
// geometry back from the panel. Scene tests build their own MainScene on the same services, so
// they see windows opened, hidden and brought back. Work that finishes later is waited for before
// it is checked. The plain tests at the end cover window placement, window lookup, motion settings
// and tinting, which need no capture.
const QDateTime kStart = QDateTime::currentDateTime();

// Adds a panel over the fixture's view model. Scene tests make a second panel inside their
// MainScene and leave this one alone.
class MenuBarTest : public ViewsFixture
{
protected:
    void SetUp() override
    {
        ViewsFixture::SetUp();
        vm->startObservingAudioLevels(); // as the scene does
        panel = std::make_unique<MenuBarContentView>(vm.get(), capture);
    }
    void TearDown() override
    {
        // The panel was built on a raw pointer to the view model, so it has to go before the base
        // fixture is taken down.
        panel.reset();
        ViewsFixture::TearDown();
    }
    // One flag per capture button, in the panel's own order. Comparing with a one-element list
    // therefore also checks that there is exactly one button.
    QList<bool> enabledStates() const
    {
        QList<bool> out;
        for (QPushButton* b : panel->captureButtons()) {
            out << b->isEnabled();
        }
        return out;
    }
    std::unique_ptr<MenuBarContentView> panel;
};

// One panel is led through all the states in turn, so each row also checks that nothing of the
// previous state is left over. Idle comes last to show that the panel returns to rest after a
// failure.
TEST_F(MenuBarTest, PanelFollowsEveryCaptureState)
{
    struct Case
    {
        CaptureState state;
        QString badge;
        // Only the beginning is compared, because the recording and paused texts go on with a
        // start time that differs from run to run.
        QString statusPrefix;
        QStringList buttons;
        // Whether the level display is shown. It stays through a pause but goes away when the
        // capture is interrupted, though 停止 is still offered then.
        bool liveLevels;
    };
    const Case cases[] = {
        {CaptureState::preparing(), "準備中", "ハードウェアを準備しています…", {"録音開始"}, false},
        {CaptureState::recording(kStart), "録音中", "開始: ", {"一時停止", "停止"}, true},
        {CaptureState::paused(kStart, kStart),
         "一時停止",
         "一時停止中（開始: ",
         {"再開", "停止"},
         true},
        {CaptureState::interrupted(InterruptionReason::audioFlowStalled, kStart, kStart),
         "中断",
         "録音が中断されました (信号停止)",
         {"停止"},
         false},
        {CaptureState::finalizing(), "保存中", "ファイルを保存しています…", {"録音開始"}, false},
        {CaptureState::failed(AudioCaptureError::notRecording()),
         "エラー",
         "失敗: notRecording",
         {"録音開始"},
         false},
        {CaptureState::idle(), "待機中", "トレイから録音を開始できます", {"録音開始"}, false},
    };
    for (const Case& c : cases) {
        enterState(c.state);
        EXPECT_EQ(panel->badgeText(), c.badge);
        EXPECT_TRUE(panel->statusText().startsWith(c.statusPrefix))
            << panel->statusText().toStdString();
        EXPECT_EQ(texts(panel->captureButtons()), c.buttons) << c.badge.toStdString();
        EXPECT_EQ(panel->liveLevelsShown(), c.liveLevels) << c.badge.toStdString();
    }
}

// While preparing and finalizing, the start button keeps its place and is only disabled. A start
// that is still in progress is covered by the next test.
TEST_F(MenuBarTest, StartIsEnabledOnlyWhenIdleOrFailedAndNotBusy)
{
    enterState(CaptureState::preparing());
    EXPECT_EQ(enabledStates(), QList<bool>{false});
    enterState(CaptureState::finalizing());
    EXPECT_EQ(enabledStates(), QList<bool>{false});
    enterState(CaptureState::failed(AudioCaptureError::alreadyRecording()));
    EXPECT_EQ(enabledStates(), QList<bool>{true}) << "a failed capture can be restarted at once";
    enterState(CaptureState::idle());
    EXPECT_EQ(enabledStates(), QList<bool>{true});
}

// Goes once through start, pause and stop by clicks alone. The buttons are asked for again after
// each step because their meaning follows the state: index 0 is 録音開始, then 一時停止, then 再開, while
// index 1 is 停止 both while recording and while paused.
TEST_F(MenuBarTest, ButtonsDriveTheCaptureThroughTheViewModel)
{
    ASSERT_EQ(texts(panel->captureButtons()), QStringList{"録音開始"});
    // The start waits at its permission check until released, so it is surely in progress.
    capture->holdStatus = true;
    panel->captureButtons()[0]->click();
    // Lets the event loop run so that the click's work gets going. It cannot finish in this time,
    // as the permission check is still held.
    spin(50ms);
    EXPECT_FALSE(panel->captureButtons()[0]->isEnabled())
        << "disabled while the start is in progress";
    capture->holdStatus = false;
    capture->releaseStatus();
    ASSERT_TRUE(
        waitUntil([&] { return vm->captureState().kind() == CaptureState::Kind::recording; }));
    // The one click led to one start, although the start was held up on the way.
    EXPECT_EQ(capture->startCalls, 1);
    EXPECT_EQ(texts(panel->captureButtons()), (QStringList{"一時停止", "停止"}));
    EXPECT_TRUE(panel->liveLevelsShown());

    panel->captureButtons()[0]->click();
    ASSERT_TRUE(waitUntil([&] { return vm->captureState().kind() == CaptureState::Kind::paused; }));
    EXPECT_EQ(texts(panel->captureButtons()), (QStringList{"再開", "停止"}));
    EXPECT_TRUE(panel->statusText().startsWith("一時停止中（開始: "));

    panel->captureButtons()[1]->click();
    // Idle alone is not enough: the view model must also have finished the stop, or the start
    // button could be looked at too early.
    ASSERT_TRUE(waitUntil(
        [&] { return vm->captureState().kind() == CaptureState::Kind::idle && !vm->isBusy(); }));
    EXPECT_EQ(texts(panel->captureButtons()), QStringList{"録音開始"});
    EXPECT_FALSE(panel->liveLevelsShown());
    // The list is waited for separately, since the capture may be idle before the new recording
    // shows up in it.
    ASSERT_TRUE(waitUntil([&] { return vm->recordings().size() == 1; }))
        << "the stopped recording is listed";
}

TEST_F(MenuBarTest, ErrorLineShowsTheLastError)
{
    // Checked before the failure, so that an error line that is simply always there would not
    // pass.
    EXPECT_FALSE(panel->errorShown());
    // The error the scripted capture answers the pause with. The panel's text is the message for a
    // failed pause followed by this error's description.
    capture->pauseError = std::make_exception_ptr(AudioCaptureError::notRecording());
    await(vm->pauseRecording());
    EXPECT_TRUE(panel->errorShown());
    EXPECT_EQ(panel->errorText(), "一時停止に失敗しました: notRecording");
}

// A click aimed at 停止 lands on 停止 whatever appears around it while the capture runs.
TEST_F(MenuBarTest, StopKeepsItsPlaceWhateverThePanelShows)
{
    // The panel has to be shown for its layout to give the buttons real positions.
    panel->show();
    enterState(CaptureState::recording(kStart));
    // Where 停止 is now, in the panel's coordinates, so that moving the window would not count.
    // Pending events are handled and the layout is activated first, otherwise the rectangle could
    // be the one from before the change. The button is looked up each time because a change of
    // state may change the buttons.
    const auto stopGeometry = [&] {
        QApplication::processEvents();
        panel->layout()->activate();
        QPushButton* stop = panel->captureButtons().last();
        return QRect(stop->mapTo(panel.get(), QPoint(0, 0)), stop->size());
    };
    const QRect before = stopGeometry();
    const int height = panel->height();
    // The measuring above takes the last button to be 停止; this makes sure that it is.
    ASSERT_EQ(panel->captureButtons().last()->text(), "停止");

    // Six repetitions make the text long enough to be cut, which the clamp check after the loop
    // depends on.
    const QString longError =
        QStringLiteral("停止に失敗しました: ") +
        QString(QStringLiteral("書き込みに失敗しました（ディスクの空き容量が不足しています）。"))
            .repeated(6);
    // Each row is an action on the same panel and the effects add up, so the order matters: the
    // first four run while recording, and the last leaves the long error in place for the checks
    // after the loop.
    struct Case
    {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a short error",
         [&] { vm->setLastError(QStringLiteral("一時停止に失敗しました: notRecording")); }},
        {"an error of many lines", [&] { vm->setLastError(longError); }},
        {"the error cleared", [&] { vm->setLastError(std::nullopt); }},
        {"levels arriving",
         [&] {
             capture->levelFeed.yield({1.0, 0.1f, 0.5f, 0.0f, 0.0005f});
         }},
        {"pause", [&] { enterState(CaptureState::paused(kStart, kStart)); }},
        {"an error while paused", [&] { vm->setLastError(longError); }},
    };
    for (const Case& c : cases) {
        c.change();
        const QRect now = stopGeometry();
        if (vm->captureState().kind() == CaptureState::Kind::recording) {
            EXPECT_EQ(now, before) << c.what;
        } else { // the paused 停止 is bordered, not prominent: a pixel of frame differs
            EXPECT_TRUE(now.contains(before.center())) << c.what;
            EXPECT_EQ(now.center().y(), before.center().y()) << c.what;
        }
        // The height must hold as well: a panel that grew could be moved to stay on the screen,
        // and 停止 would move with it.
        EXPECT_EQ(panel->height(), height) << c.what;
    }
    EXPECT_TRUE(panel->errorShown());
    EXPECT_EQ(panel->errorText(), longError) << "the whole error is kept";
    // The label inside the error line does the cutting, while errorText() still gives the full
    // message.
    auto* shown = panel->errorLine()->findChild<views::ClampedLabel*>();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isClamped());
    EXPECT_EQ(shown->toolTip(), longError) << "a cut error is whole in its tooltip";

    // Here 停止 is the only button, so its rectangle need not equal the earlier one. What counts is
    // that a click at the old centre still hits it.
    enterState(
        CaptureState::interrupted(InterruptionReason::engineConfigurationChanged, kStart, kStart));
    QPushButton* stop = panel->captureButtons().last();
    ASSERT_EQ(stop->text(), "停止");
    EXPECT_TRUE(
        QRect(stop->mapTo(panel.get(), QPoint(0, 0)), stop->size()).contains(before.center()))
        << "the one 停止 of an interrupted capture covers where 停止 was";
    EXPECT_EQ(panel->height(), height);
}

TEST_F(MenuBarTest, LiveLevelsShowSilenceAndDecibels)
{
    views::LiveWaveformView* live = panel->liveLevels();
    // With no level received yet the text is already that of silence, but the silence warning must
    // wait for real data.
    EXPECT_EQ(live->micLevelText(), "-∞ dB");
    EXPECT_FALSE(live->micSilentShown() || live->systemSilentShown())
        << "no alarm before the first level";
    // The first number is the elapsed time in seconds. The microphone's 0.1 reads as 20 ·
    // log10(0.1) = -20.0 dB, and the system's level of 0 has no logarithm and reads as -∞ dB.
    capture->levelFeed.yield({1.0, 0.1f, 0.5f, 0.0f, 0.0005f});
    ASSERT_TRUE(waitUntil([&] { return vm->audioLevels().size() == 1; }));
    EXPECT_EQ(live->micLevelText(), "-20.0 dB");
    EXPECT_FALSE(live->micSilentShown());
    EXPECT_FALSE(live->systemSilentShown()) << "one second of silence is no alarm yet";
    EXPECT_EQ(live->drawingAccessibleText(), "Mic: -20.0 dB, System: -∞ dB");
    // The same levels at 12 seconds: only the elapsed time differs from the first sample, so it
    // alone brings up the warning.
    capture->levelFeed.yield({12.0, 0.1f, 0.5f, 0.0f, 0.0005f});
    ASSERT_TRUE(waitUntil([&] { return vm->sourceActivity().elapsedSec == 12.0; }));
    EXPECT_TRUE(live->systemSilentShown()) << "never heard since the capture began";
}

TEST_F(MenuBarTest, TrayIconShowsProcessingWhileARecordingIsTranscribed)
{
    views::MenuBarLabel label(nullptr);
    // Hands the label the two things it draws from: the capture state and whether a recording is
    // being transcribed or summarized. In this test only a change of the transcribing set calls it
    // again.
    auto sync = [&] {
        label.update(vm->captureState().kind(),
                     !vm->transcribingIDs().isEmpty() || !vm->summarizingIDs().isEmpty());
    };
    QObject::connect(vm.get(), &AppViewModel::transcribingIDsChanged, &label, sync);
    // The signal reports changes only, so the starting state has to be passed on by hand.
    sync();
    EXPECT_EQ(label.spec().symbol, "MenubarMark");
    EXPECT_FALSE(label.currentIcon().pixmap(22, 22).isNull()) << "the bundled mark renders";
    const Recording r = recording("会議");
    vm->transcribeRecording(r); // the scripted transcription keeps the stream open
    ASSERT_TRUE(waitUntil([&] { return label.spec().accessibleText == "処理中"; }));
    EXPECT_TRUE(label.isPulsing());
    // Ending the stream ends the transcription. That empties the set of transcribing recordings
    // and brings the plain mark back.
    transcription->feed(r.id).finish();
    ASSERT_TRUE(waitUntil([&] { return label.spec().symbol == "MenubarMark"; }));
    EXPECT_FALSE(label.isPulsing());
}

// Counts iconChanged to see how often the icon is redrawn. The counter is set back after each step
// that may redraw by itself, so that only the redraws in question are counted.
TEST_F(MenuBarTest, PulseRedrawsAtMostTwiceASecondAndNotAtAllWithReducedMotion)
{
    views::MenuBarLabel label(nullptr);
    int redraws = 0;
    QObject::connect(&label, &views::MenuBarLabel::iconChanged, [&] { ++redraws; });
    label.update(CaptureState::Kind::recording, false);
    EXPECT_TRUE(label.isPulsing());
    // Leaves out the drawing of the recording state itself.
    redraws = 0;
    QElapsedTimer pulsing;
    pulsing.start();
    spin(std::chrono::milliseconds(1600));
    EXPECT_GE(redraws, 2) << "it pulses";
    // The limit comes from the measured time, not the requested one, because a busy machine may
    // spin for longer. For 1600 ms it is 1600 / 500 + 1 = 4 redraws; the extra one allows for a
    // redraw right at the start.
    EXPECT_LE(redraws, pulsing.elapsed() / 500 + 1) << "at most twice a second";

    label.setReduceMotion(true);
    EXPECT_FALSE(label.isPulsing()) << "reduced motion stops a running pulse";
    // Leaves out any redraw made by stopping the pulse.
    redraws = 0;
    label.update(CaptureState::Kind::idle, true); // processing: a pulsing state
    spin(std::chrono::milliseconds(700));
    EXPECT_FALSE(label.isPulsing());
    EXPECT_EQ(redraws, 1) << "drawn once for the new state, then left alone";
    // The label is still in the processing state, so lifting the setting is enough to start the
    // pulse again without another update.
    label.setReduceMotion(false);
    EXPECT_TRUE(label.isPulsing());
}

TEST_F(MenuBarTest, SceneOpensOneLibraryWindowAndFindsItAgain)
{
    // The first option says whether to use a tray; here there is none.
    views::MainScene scene(capture, repository, transcription, summary, {false, workspace, {}});
    ASSERT_NE(scene.panelWindow(), nullptr);
    EXPECT_TRUE(scene.panelWindow()->isVisible())
        << "without a tray the panel is a window at start";
    // The lookup must not take the scene's panel, already a visible window, for the library.
    EXPECT_EQ(views::findLibraryWindow(QApplication::topLevelWidgets()), nullptr);
    scene.panel()->openLibraryButton()->click();
    QWidget* first = views::findLibraryWindow(QApplication::topLevelWidgets());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle(), "録音一覧");
    scene.panel()->openLibraryButton()->click();
    // Counted by object name over all top-level widgets, because the lookup returns a single
    // window and would not reveal a second one.
    int count = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        count += w->objectName() == "recording-list" ? 1 : 0;
    }
    EXPECT_EQ(count, 1);
    EXPECT_EQ(views::findLibraryWindow(QApplication::topLevelWidgets()), first);
    // Closing hides the window; opening again brings back the same one.
    spin(std::chrono::milliseconds(20)); // the activation that follows opening
    first->close();
    spin(std::chrono::milliseconds(20));
    // A closed library window is hidden but still exists, and the lookup finds it in that state
    // too. This is how the next click can bring back the same window.
    ASSERT_EQ(views::findLibraryWindow(QApplication::topLevelWidgets()), first);
    EXPECT_FALSE(first->isVisible());
    scene.panel()->openLibraryButton()->click();
    EXPECT_TRUE(first->isVisible());
    QSignalSpy quit(&scene, &views::MainScene::quitRequested);
    scene.panel()->quitButton()->click();
    EXPECT_EQ(quit.count(), 1);
}

// The diagnostics are reached from the panel's menu before any recording exists.
TEST_F(MenuBarTest, PanelMenuOpensTheDiagnosticsWithoutARecording)
{
    // Makes sure of the premise: the repository is empty.
    ASSERT_TRUE(await(repository->list(std::nullopt, std::nullopt)).isEmpty());
    views::MainScene scene(capture, repository, transcription, summary, {false, workspace, {}});
    // The window is not made until the menu entry is first used.
    EXPECT_EQ(scene.diagnosticsWindow(), nullptr);
    QAction* action = scene.panel()->diagnosticsAction();
    ASSERT_NE(action, nullptr);
    // The action must really be in the menu, as one that merely exists could not be reached by the
    // user.
    ASSERT_TRUE(scene.panel()->menuButton()->menu()->actions().contains(action));
    action->trigger();
    QWidget* window = scene.diagnosticsWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "診断情報");
    // From here on, panel means the diagnostics panel and hides the fixture's member of the same
    // name.
    auto* panel = window->findChild<views::DiagnosticsPanel*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isExpanded()) << "opened on purpose, so open";
    EXPECT_FALSE(panel->fileSectionShown()) << "no recording selected";
    // The refresh runs on its own, and the rows are read only once it is done.
    ASSERT_TRUE(waitUntil([&] { return !panel->isRefreshing(); }));
    // value(0) gives an empty string for an empty list, so missing rows fail the comparison and do
    // not crash the test.
    EXPECT_EQ(panel->statusRowTexts().value(0), "マイク: 許可済み")
        << "the rows come from a refresh of the diagnostics";
    window->close();
    action->trigger();
    EXPECT_EQ(scene.diagnosticsWindow(), window) << "one window, brought back";
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MenuBarTest, CtrlQQuitsFromThePanelAndFromTheLibraryWindow)
{
    views::MainScene scene(capture, repository, transcription, summary, {false, workspace, {}});
    QSignalSpy quit(&scene, &views::MainScene::quitRequested);
    scene.panel()->openLibraryButton()->click();
    QWidget* library = views::findLibraryWindow(QApplication::topLevelWidgets());
    ASSERT_NE(library, nullptr);
    for (QWidget* window : {scene.panelWindow(), library}) {
        SCOPED_TRACE(window->windowTitle().toStdString());
        window->show();
        // A shortcut only reaches the active window, and activation may take a few turns of the
        // event loop, hence the wait before the key is sent.
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }));
        // Taken anew for each window, so that each key press must ask to quit exactly once.
        const int before = int(quit.count());
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(quit.count(), before + 1);
    }
}

TEST_F(MenuBarTest, WithoutATrayClosingThePanelQuits)
{
    views::MainScene scene(capture, repository, transcription, summary, {false, workspace, {}});
    QSignalSpy quit(&scene, &views::MainScene::quitRequested);
    scene.panelWindow()->close();
    EXPECT_EQ(quit.count(), 1) << "no tray could bring a closed panel back";
}

// Started with the session before the desktop's tray host: the panel is a window at first,
// and the tray is taken as soon as it is there.
TEST_F(MenuBarTest, ATrayThatAppearsAfterStartUpIsTakenUp)
{
    // Both variables are captured by reference and read by the scene's repeated checks, so they
    // are declared before the scene and outlive it.
    bool trayThere = false;
    int asked = 0;
    views::MainScene::Options options{true, workspace, {}};
    options.trayAvailable = [&] {
        ++asked;
        return trayThere;
    };
    // A short interval, so that several checks fit into the test.
    options.trayRecheckMs = 10;
    views::MainScene scene(capture, repository, transcription, summary, options);
    EXPECT_FALSE(scene.hasTray());
    EXPECT_TRUE(scene.panelWindow()->isVisible()) << "without a tray the panel is a window";
    EXPECT_EQ(scene.panel()->statusText(), "このウィンドウから録音を開始できます")
        << "no tray to speak of";
    scene.openLibraryWindow();
    ASSERT_NE(scene.libraryWindow(), nullptr);
    EXPECT_EQ(scene.libraryWindow()->listPlaceholder()->description(),
              "quorumLedger のウィンドウから録音を開始してください。")
        << "the empty library points where the panel is";
    // Three questions show that the check repeats and is not just made once at start.
    ASSERT_TRUE(waitUntil([&] { return asked >= 3; })) << "it keeps looking";
    EXPECT_FALSE(scene.hasTray());

    // The spy is connected before the tray is made available, or the one signal could be missed.
    QSignalSpy appeared(&scene, &views::MainScene::trayAppeared);
    trayThere = true;
    ASSERT_TRUE(waitUntil([&] { return scene.hasTray(); }));
    EXPECT_EQ(appeared.count(), 1);
    EXPECT_TRUE(scene.tray()->isVisible());
    EXPECT_EQ(scene.tray()->toolTip(), "quorumLedger") << "the icon shows the current state";
    EXPECT_TRUE(scene.panelWindow()->isVisible()) << "an open panel is left open";
    EXPECT_EQ(scene.panel()->statusText(), "トレイから録音を開始できます");
    EXPECT_EQ(scene.libraryWindow()->listPlaceholder()->description(),
              "トレイから録音を開始してください。");
    const int askedWhenFound = asked;
    // Five times the recheck interval, long enough for a check that was still running to be
    // noticed.
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(asked, askedWhenFound) << "it stops looking once it has a tray";

    QSignalSpy quit(&scene, &views::MainScene::quitRequested);
    scene.panelWindow()->close();
    EXPECT_EQ(quit.count(), 0) << "with a tray, closing the panel only hides it";
    EXPECT_FALSE(scene.panelWindow()->isVisible());
    scene.showPanel();
    EXPECT_TRUE(scene.panelWindow()->isVisible());
    // The mask keeps the window type and drops hints such as the frameless one, so only the kind
    // of window is compared.
    EXPECT_EQ(scene.panelWindow()->windowFlags() & Qt::WindowType_Mask, Qt::Popup)
        << "it opens as the tray's panel now";

    // The other way round: a tray is available but the scene is told not to use one. The counter
    // shows that it does not even ask.
    views::MainScene::Options noTray{false, workspace, {}};
    int askedWithoutTray = 0;
    noTray.trayAvailable = [&] {
        ++askedWithoutTray;
        return true;
    };
    noTray.trayRecheckMs = 10;
    views::MainScene withoutTray(capture, repository, transcription, summary, noTray);
    spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(withoutTray.hasTray()) << "a scene told not to use a tray never does";
    EXPECT_EQ(askedWithoutTray, 0);
}

// The first argument says whether the panel belongs to a tray. With a tray it is a frameless popup
// on xcb and a frameless ordinary window on Wayland; without one it is an ordinary window with its
// frame on both.
TEST(PanelPlacement, PanelWindowKindPerDesktop)
{
    using F = Qt::WindowFlags;
    EXPECT_EQ(views::panelWindowFlags(true, "xcb"), F(Qt::Popup | Qt::FramelessWindowHint));
    for (const char* wayland : {"wayland", "wayland-egl"}) {
        const F flags = views::panelWindowFlags(true, wayland);
        // Qt::Popup contains the bit of Qt::Window, and testFlag() asks for all the bits, so an
        // ordinary window is not taken for a popup here.
        EXPECT_FALSE(flags.testFlag(Qt::Popup)) << "a popup without a parent fails to open";
        EXPECT_EQ(flags, F(Qt::Window | Qt::FramelessWindowHint)) << wayland;
    }
    EXPECT_EQ(views::panelWindowFlags(false, "wayland"), F(Qt::Window));
    EXPECT_EQ(views::panelWindowFlags(false, "xcb"), F(Qt::Window));
}

TEST(PanelPlacement, APanelThatGrewIsMovedBackInsideTheAvailableArea)
{
    const QRect area(0, 0, 1920, 1000); // a 1000 px screen (a bottom bar already taken off)
    struct Case
    {
        const char* what;
        QRect frame;
        QPoint expected;
    };
    // A frame that fits is left alone, otherwise it moves by as little as needed. The one that
    // grew ends at 700 + 420 = 1120, past 1000, so its top goes to 1000 - 420 = 580. On the right,
    // 1920 - 340 = 1580. For the tall one 1000 - 1200 would be -200, and the area's top wins, so
    // its beginning stays visible.
    const Case cases[] = {
        {"inside stays", {1500, 600, 340, 300}, {1500, 600}},
        {"grew below the bottom edge", {1560, 700, 340, 420}, {1560, 580}},
        {"past the right edge", {1700, 100, 340, 300}, {1580, 100}},
        {"taller than the screen", {100, 500, 340, 1200}, {100, 0}},
        {"above and left of the area", {-20, -30, 340, 300}, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(views::positionInside(c.frame, area), c.expected) << c.what;
    }
}

TEST(PanelPlacement, APanelAboveItsIconGrowsUpwardsAndStaysOffTheIcon)
{
    const QRect area(0, 0, 1600, 1000); // the icon sits in a bar below y = 972
    struct Case
    {
        const char* what;
        QRect frame; // after the resize, at the old top-left
        QSize oldSize;
        // True when the panel stands above its icon, where growing downwards would cover the icon.
        bool keepBottom;
        QPoint expected;
    };
    // With the bottom kept, the old bottom edge is 786 + 183 = 969, so the new top is 969 - 319 =
    // 650; shrinking does the reverse, 969 - 183 = 786. The result is then moved inside the area:
    // 800 + 319 passes 1000, giving 1000 - 319 = 681, and 969 - 1300 is negative, giving 0. An
    // invalid QSize() has no old bottom edge to keep, so that row is only moved inside.
    const Case cases[] = {
        {"above the icon: the bottom edge stays",
         {1259, 786, 340, 319},
         {340, 183},
         true,
         {1259, 650}},
        {"above the icon, shrinking: the bottom edge stays",
         {1259, 650, 340, 183},
         {340, 319},
         true,
         {1259, 786}},
        {"below the icon: the top edge stays", {1259, 30, 340, 319}, {340, 183}, false, {1259, 30}},
        {"below the icon, past the bottom: moved inside",
         {1259, 800, 340, 319},
         {340, 183},
         false,
         {1259, 681}},
        {"no earlier size: only moved inside", {1259, 786, 340, 319}, QSize(), true, {1259, 681}},
        {"taller than the area: its top at the area's top",
         {1259, 786, 340, 1300},
         {340, 183},
         true,
         {1259, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(views::positionAfterResize(c.frame, c.oldSize, c.keepBottom, area), c.expected)
            << c.what;
    }
}

// The identifier only has to occur within the object name. It wins over the title even when the
// titled window comes earlier in the list, as it does in the first check.
TEST(FindLibraryWindow, MatchesByIdentifierThenByTitle)
{
    QWidget titled, named, other;
    titled.setWindowTitle("録音一覧");
    named.setObjectName("x-recording-list-y");
    EXPECT_EQ(views::findLibraryWindow({&other, &titled, &named}), &named);
    EXPECT_EQ(views::findLibraryWindow({&other, &titled}), &titled);
    EXPECT_EQ(views::findLibraryWindow({&other}), nullptr);
}

TEST(MotionPreference, ReadsKdeAnimationSpeed)
{
    const struct
    {
        const char* contents;
        bool reduced;
    } cases[] = {
        {"[KDE]\nAnimationDurationFactor=0\n", true},
        {"[KDE]\nAnimationDurationFactor=0.5\n", false},
        {"[KDE]\nSingleClick=false\n", false},
        {"[General]\nAnimationDurationFactor=0\n", false},
        {"[KDE]\nAnimationDurationFactor=fast\n", false},
        {"", false},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        const QString path = dir.path() + "/kdeglobals";
        QFile file(path);
        // All cases share one path, so the file is cut to nothing first; otherwise the end of a
        // longer earlier case would remain.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.contents);
        // Closing writes the buffered text out before the file is read back by its path.
        file.close();
        EXPECT_EQ(views::MotionPreference::reducedByKdeGlobals(path), c.reduced) << c.contents;
    }
    // A desktop without this file counts as one with animations on.
    EXPECT_FALSE(views::MotionPreference::reducedByKdeGlobals(dir.path() + "/missing"));
}

TEST(MotionPreference, ReadsGnomeEnableAnimationsAsThePortalSendsIt)
{
    using views::MotionPreference;
    // The setting says that animations are enabled, so false means reduced motion. The value may
    // come bare or wrapped in one or two D-Bus variants, and all three forms must give the same
    // answer.
    const QVariant off = QVariant::fromValue(QDBusVariant(false));
    EXPECT_EQ(MotionPreference::reducedByPortalValue(QVariant(false)), true);
    EXPECT_EQ(MotionPreference::reducedByPortalValue(QVariant(true)), false);
    EXPECT_EQ(MotionPreference::reducedByPortalValue(off), true) << "as the change signal sends it";
    EXPECT_EQ(MotionPreference::reducedByPortalValue(QVariant::fromValue(QDBusVariant(off))), true)
        << "as Read answers it";
    // Qt would convert this text to a boolean, but only a real boolean is accepted. Anything else
    // gives no answer, which is different from the answer that motion is not reduced.
    EXPECT_EQ(MotionPreference::reducedByPortalValue(QVariant(QStringLiteral("false"))),
              std::nullopt);
    EXPECT_EQ(MotionPreference::reducedByPortalValue(QVariant()), std::nullopt);
}

// The panel's menu turns start at login on and off by writing and removing the autostart entry,
// and shows what the file says when it opens (a desktop's settings may have switched it off).
TEST_F(MenuBarTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry)
{
    QAction* choice = panel->launchAtLoginAction();
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->text(), QStringLiteral("ログイン時に起動"));
    // The path follows XDG_CONFIG_HOME, so that variable must be set for the test; without it the
    // path would start at the root directory.
    const QString entry = qEnvironmentVariable("XDG_CONFIG_HOME") +
                          QStringLiteral("/autostart/org.quorumledger.QuorumLedger.desktop");
    // An entry left by an earlier run would make the first check fail.
    QFile::remove(entry);
    // Stands for opening the menu, which is when the choice is read from the file again.
    Q_EMIT panel->menuButton()->menu()->aboutToShow();
    EXPECT_FALSE(choice->isChecked());

    // The entry must be written by the time this returns, as the file is opened straight after it.
    choice->setChecked(true);
    QFile written(entry);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << "no autostart entry after the choice";
    const QString text = QString::fromUtf8(written.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << text.toStdString();
    // The leading line break ties the match to the start of a line, so a key that merely ends in
    // Exec, such as TryExec, would not do.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=") + QCoreApplication::applicationFilePath()))
        << text.toStdString();
    written.close();

    choice->setChecked(false);
    EXPECT_FALSE(QFile::exists(entry)) << "the entry stayed after the choice was taken back";

    // Switched off by the desktop's own settings: shown unchecked.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(entry).absolutePath()));
    QFile off(entry);
    ASSERT_TRUE(off.open(QIODevice::WriteOnly));
    // In a desktop entry Hidden=true means that the entry counts as deleted. The file is there all
    // the same, so a choice that only looked for the file would wrongly show as checked.
    off.write("[Desktop Entry]\nType=Application\nExec=quorumledger\nHidden=true\n");
    off.close();
    Q_EMIT panel->menuButton()->menu()->aboutToShow();
    EXPECT_FALSE(choice->isChecked());
    // Leaves no entry behind for other tests that use the same configuration directory.
    QFile::remove(entry);
}

// The level labels are re-tinted on every level update; the colour must not drift (a style
// sheet's colour also rewrites the widget's own placeholder colour, the secondary tint).
TEST(Tinting, RepeatedTintsKeepTheirColour)
{
    using views::Tint;
    for (Tint tint : {Tint::secondary, Tint::tertiary, Tint::orange}) {
        QLabel label;
        QPushButton button;
        // Polishing lets the widget's style set its palette before the first tint is taken from
        // it.
        label.ensurePolished();
        button.ensurePolished();
        views::applyTint(&label, tint);
        views::styleButton(&button, views::ButtonKind::borderless, tint);
        // The style sheets after the first tint are the reference. A colour worked out from the
        // already tinted palette would differ a little more in each of the five rounds below.
        const QString labelStyle = label.styleSheet();
        const QString buttonStyle = button.styleSheet();
        for (int i = 0; i < 5; ++i) {
            views::applyTint(&label, tint);
            views::styleButton(&button, views::ButtonKind::borderless, tint);
        }
        // Compared as standard strings so that a failure prints the style sheets in readable form.
        EXPECT_EQ(label.styleSheet().toStdString(), labelStyle.toStdString());
        EXPECT_EQ(button.styleSheet().toStdString(), buttonStyle.toStdString());
    }
}

} // namespace
} // namespace ql::test
