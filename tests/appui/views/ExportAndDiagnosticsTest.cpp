// Exporting minutes to a file, and the diagnostics panel's blocks and actions.
#include "ViewsFixture.h"

#include "appui/model/MeetingMinutes.h"
#include "appui/views/DiagnosticsPanel.h"
#include "appui/views/ExportSection.h"
#include "appui/views/MenuBarContentView.h"
#include "appui/views/QtTranslations.h"
#include "contracts/RepositoryError.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTranslator>

namespace ql::test {
namespace {

using Op = ScriptedRepository::Op;
using State = AudioAuthorizationStatus::State;

// Runs the export section with a scripted chooser in place of the file dialog, so a test decides
// the target path, or a cancel, and can look at the name and format that were offered.
class ExportTest : public ViewsFixture
{
protected:
    // The save dialog answers with `target` and records what it was asked.
    views::SaveLocationChooser chooserAnswering(std::optional<QString> target)
    {
        // The target is copied into the chooser because it runs after this function has returned.
        // It answers at once, inside the call, and writes to the fixture, which must therefore
        // outlive the section.
        return [this, target](QWidget*, const QString& name, ExportFormat format, auto done) {
            askedName = name;
            askedFormat = format;
            done(target);
        };
    }
    // A recording with stored minutes: selecting one without minutes would start an automatic
    // summary whose success clears the error these tests look at.
    Recording addMeeting(const QString& title = QStringLiteral("会議"))
    {
        return addRecording(title, 0, true, true);
    }

    // Filled by the chooser from chooserAnswering(); the format stays empty until an export has
    // asked for a location.
    QString askedName;
    std::optional<ExportFormat> askedFormat;
    QTemporaryDir dir;
};

// Goes through the whole path for each format: button, format question, location, written file.
// The file must then equal a fresh rendering of the same minutes.
TEST_F(ExportTest, WritesTheExactBytesOfTheChosenFormat)
{
    Recording r = addMeeting("会議 1/2: 準備");
    await(vm->select(r));
    for (ExportFormat format : kAllExportFormats) {
        const QString path = dir.path() + "/out." + fileExtension(format);
        views::ExportSection section(vm.get(), chooserAnswering(path));
        // Section and spy are new in each round, so the count starts from zero and one signal
        // means this round's export has ended.
        QSignalSpy finished(&section, &views::ExportSection::exportFinished);
        section.exportButton()->click();
        QMessageBox* chooser = section.formatChooser();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(texts(chooser->buttons()).size(), 3);
        section.chooseFormat(format);
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        // The slash and the colon in the title each become an underscore, and the meeting date
        // follows: "1/2:" turns into "1_2_". The suggested name has no extension; the test adds it
        // to its own path.
        EXPECT_EQ(askedName, "会議 1_2_ 準備_20260302");
        EXPECT_EQ(askedFormat, format);
        EXPECT_FALSE(section.exportDocument().has_value())
            << "the document is dropped after saving";

        const MeetingMinutes expected = await(vm->minutes(r));
        QFile file(path);
        // Opened without text mode, so line ends are not translated and the comparison covers the
        // bytes as they are on disk.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_EQ(bytes, expected.render(format).toUtf8());
        EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF")) << "no byte-order mark";
        EXPECT_FALSE(vm->lastError().has_value());
        chooser->close();
    }
}

// The target lies in folders that do not exist, so the file cannot be created. The section must
// report this through the view model and become usable again.
TEST_F(ExportTest, FailingWriteShowsTheMessageInThePanel)
{
    const Recording r = addMeeting();
    await(vm->select(r));
    // The panel shares nothing with the section but the view model, so an error shown here has
    // travelled through lastError().
    views::MenuBarContentView panel(vm.get(), capture);
    views::ExportSection section(vm.get(), chooserAnswering(dir.path() + "/missing/folder/out.md"));
    QSignalSpy finished(&section, &views::ExportSection::exportFinished);
    section.chooseFormat(ExportFormat::markdown);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    ASSERT_TRUE(vm->lastError().has_value());
    EXPECT_TRUE(vm->lastError()->startsWith("エクスポートに失敗しました: "))
        << vm->lastError()->toStdString();
    // The text must be longer than its fixed prefix; the reason itself is not compared, since its
    // wording is not set here.
    EXPECT_GT(vm->lastError()->size(), QString("エクスポートに失敗しました: ").size())
        << "with the reason";
    EXPECT_TRUE(panel.errorShown());
    EXPECT_EQ(panel.errorText(), *vm->lastError());
    EXPECT_TRUE(section.exportButton()->isEnabled());
}

// Here the export fails one step earlier, while the minutes are put together, so no location may
// be asked for.
TEST_F(ExportTest, FailingMinutesShowTheCaseNameAndOpenNoDialog)
{
    const Recording r = addMeeting();
    await(vm->select(r));
    // Set after the selection has finished, so the failure hits the export and not the loading of
    // the recording.
    repository->failOn(Op::loadSegments, RepositoryError::storeUnavailable());
    bool dialogAsked = false;
    // Still answers with a cancel if it is called by mistake, so the export can end and the test
    // fails on the flag instead of running into the wait.
    views::ExportSection section(vm.get(), [&](QWidget*, const QString&, ExportFormat, auto done) {
        dialogAsked = true;
        done(std::nullopt);
    });
    QSignalSpy finished(&section, &views::ExportSection::exportFinished);
    section.chooseFormat(ExportFormat::plainText);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_FALSE(dialogAsked);
    EXPECT_EQ(vm->lastError(),
              std::optional<QString>("エクスポート用データの生成に失敗しました: storeUnavailable"));
    EXPECT_TRUE(section.exportButton()->isEnabled());
    EXPECT_FALSE(section.isPreparingExport());
}

// A cancel is a normal end: exportFinished is still sent, but no file is written, the prepared
// document is dropped and no error is set.
TEST_F(ExportTest, CancelledDialogWritesNothing)
{
    const Recording r = addMeeting();
    await(vm->select(r));
    views::ExportSection section(vm.get(), chooserAnswering(std::nullopt));
    QSignalSpy finished(&section, &views::ExportSection::exportFinished);
    section.chooseFormat(ExportFormat::markdown);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    EXPECT_FALSE(section.exportDocument().has_value());
    EXPECT_FALSE(vm->lastError().has_value());
}

class DiagnosticsPanelTest : public ViewsFixture
{};

// The dialog opens in Documents, or in home where there is no Documents folder; never in the
// folder the program was started from.
TEST_F(ExportTest, SaveDialogOpensInTheDocumentsFolderOrHome)
{
    // The home variable and the current folder belong to the whole process, so both are kept here
    // and put back at the end for the tests that follow.
    const QByteArray savedHome = qgetenv("HOME");
    const QString savedCwd = QDir::currentPath();
    QTemporaryDir home;
    QTemporaryDir workingDir;
    ASSERT_TRUE(home.isValid() && workingDir.isValid());
    qputenv("HOME", home.path().toUtf8());
    // The current folder is moved away from home, so a dialog that fell back to it would be told
    // apart from one that opened in home.
    QDir::setCurrent(workingDir.path());
    struct Case
    {
        bool documentsExists;
        QString expected;
    };
    // The order matters: both cases share one home folder, and the second creates Documents in it,
    // so the case without that folder has to come first.
    const Case cases[] = {{false, home.path()}, {true, home.path() + "/Documents"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        if (c.documentsExists) {
            ASSERT_TRUE(QDir(home.path()).mkpath("Documents"));
        }
        EXPECT_EQ(QDir(views::exportStartFolder()).absolutePath(), QDir(c.expected).absolutePath());
        QWidget parent;
        // The outer optional tells whether the chooser has answered at all, the inner one which
        // file was picked. A cancel therefore leaves the outer one set and the inner one empty.
        std::optional<std::optional<QString>> answer;
        views::fileDialogChooser()(&parent, QStringLiteral("minutes"), ExportFormat::markdown,
                                   [&](std::optional<QString> file) { answer = file; });
        // The dialog can be found right after the call because the chooser returns while it is
        // still open and gives it the passed widget as parent.
        auto* dialog = parent.findChild<QFileDialog*>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->directory().absolutePath(), QDir(c.expected).absolutePath());
        EXPECT_NE(dialog->directory().absolutePath(), QDir(workingDir.path()).absolutePath());
        // Rejecting the dialog delivers the answer during this call, so no waiting is needed
        // before the check.
        dialog->reject();
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->has_value());
    }
    QDir::setCurrent(savedCwd);
    qputenv("HOME", savedHome);
}

// Standard dialogs follow the Japanese interface once Qt's own translations are loaded.
TEST(QtTranslations, StandardButtonsSpeakTheInterfaceLanguage)
{
    // Read before the translations are loaded, as the text to compare with once they have been
    // removed again.
    const QString englishCancel =
        QDialogButtonBox(QDialogButtonBox::Cancel).button(QDialogButtonBox::Cancel)->text();
    // The translator acts on the whole application, so it changes the standard texts of widgets
    // made from here on. The test removes and deletes it itself.
    QTranslator* translator = views::installQtTranslations(qApp, QLocale("ja_JP"));
    ASSERT_NE(translator, nullptr) << "Qt's Japanese catalogue (qt6-translations-l10n) is missing";
    EXPECT_EQ(views::interfaceLocale().name(), "ja_JP");
    {
        QDialogButtonBox box(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
        EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), "キャンセル");
        EXPECT_NE(box.button(QDialogButtonBox::Save)->text(), "Save");
        QFileDialog dialog(nullptr, QStringLiteral("エクスポート"));
        // A native dialog would have no Qt button box inside it, and the search below would find
        // nothing.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "キャンセル");
    }
    QCoreApplication::removeTranslator(translator);
    delete translator;
    EXPECT_EQ(QDialogButtonBox(QDialogButtonBox::Cancel).button(QDialogButtonBox::Cancel)->text(),
              englishCancel)
        << "other tests see Qt's own texts again";
}

// Each case sets the two permissions, lets the panel refresh and compares which blocks are
// visible. The second case shows that they can appear together: a denied microphone brings up the
// denied block while the undecided system audio keeps the note and the request.
TEST_F(DiagnosticsPanelTest, BlocksFollowThePermissionStates)
{
    struct Case
    {
        State mic, sys;
        // Expected visibility of the system audio note, the request block and the denied block.
        bool note, request, denied;
        QString micRow;
    };
    const Case cases[] = {
        {State::authorized, State::notDetermined, true, true, false, "マイク: 許可済み"},
        {State::denied, State::notDetermined, true, true, true, "マイク: 拒否（要確認）"},
        {State::authorized, State::authorized, false, false, false, "マイク: 許可済み"},
    };
    for (const Case& c : cases) {
        // Has to be set before the panel is shown, because showing it starts the refresh that
        // reads this status.
        capture->status = {c.mic, c.sys};
        views::DiagnosticsPanel panel(vm.get(), workspace);
        panel.setExpanded(true);
        panel.show();
        // A panel that has not begun to refresh is not refreshing either, so the snapshot must
        // also hold this case's states. The view model is shared between the rounds and may still
        // carry those of the previous one.
        ASSERT_TRUE(waitUntil([&] {
            return !panel.isRefreshing() && vm->diagnostics().micAuthorization == c.mic &&
                   vm->diagnostics().systemAudioAuthorization == c.sys;
        }));
        EXPECT_EQ(panel.systemAudioNoteShown(), c.note);
        EXPECT_EQ(panel.requestBlockShown(), c.request);
        EXPECT_EQ(panel.deniedBlockShown(), c.denied);
        // value() gives an empty string when the row is absent, so a missing row fails the
        // comparison instead of stopping the program.
        EXPECT_EQ(panel.statusRowTexts().value(0), c.micRow);
    }
}

// Follows one panel from the empty snapshot through its first refresh to the file buttons of a
// selected recording.
TEST_F(DiagnosticsPanelTest, LocalesModelFilesAndActions)
{
    transcription->setLocales({Locale("ja-JP"), Locale("en-US")});
    summary->availabilityAnswer = SummaryAvailability::unavailable(
        SummaryAvailability::UnavailableReason::appleIntelligenceNotEnabled);
    summary->engineAnswer = {SummaryEngineStatus::State::noEngine, {}, {}, {}};
    capture->status = {State::denied, State::authorized};
    views::DiagnosticsPanel panel(vm.get(), workspace);
    panel.setExpanded(true);
    // The panel is expanded but not yet shown, so no refresh has run and the rows do not reflect
    // the scripted answers set above.
    EXPECT_EQ(panel.statusRowTexts(),
              (QStringList{"マイク: 未要求（要確認）", "システム音声: 未要求（要確認）",
                           "Locale: 未インストール（要確認）", "エンジン: 未確認",
                           "ステータス: 利用可能", "エンジン: 未確認"}))
        << "before the first refresh the empty snapshot shows";
    EXPECT_FALSE(panel.fileSectionShown());
    QList<std::pair<bool, bool>> spinnerAndButton; // while refreshing, and after
    // The signal comes once when a refresh starts and once when it ends. The flag it carries is
    // ignored; what the panel displays at that moment is recorded instead, which gives two entries
    // per refresh.
    QObject::connect(&panel, &views::DiagnosticsPanel::refreshingChanged, &panel, [&](bool) {
        spinnerAndButton.append({panel.spinnerShown(), panel.refreshButton()->isEnabled()});
    });
    panel.show();
    ASSERT_TRUE(waitUntil([&] { return spinnerAndButton.size() == 2; }))
        << "showing the panel refreshes";
    EXPECT_EQ(spinnerAndButton[0], std::make_pair(true, false)) << "spinner on, refresh disabled";
    EXPECT_FALSE(panel.spinnerShown());
    EXPECT_TRUE(panel.refreshButton()->isEnabled());
    EXPECT_EQ(
        panel.statusRowTexts(),
        (QStringList{"マイク: 拒否（要確認）", "システム音声: 許可済み", "Locale: ja-JP, en-US",
                     "エンジン: 未確認", "ステータス: AI 無効（要確認）",
                     "エンジン: 応答する言語モデルのエンジンがありません（要確認）。"
                     "quorumledger-engines install（ソースでは scripts/engines install）を実行して"
                     "ください"}));
    // No engine answers: the row shows how to install the local engines on a line of its own.
    QStringList values;
    // The labels are read directly because statusRowTexts() gives the same message on one line, in
    // another form than the one on screen.
    for (const QLabel* value : panel.findChildren<QLabel*>("value")) {
        values << value->text();
    }
    EXPECT_TRUE(values.contains("応答する言語モデルのエンジンがありません\n"
                                "quorumledger-engines install（ソースでは scripts/engines "
                                "install）を実行してください"))
        << values.join(" | ").toStdString();
    ASSERT_NE(panel.settingsButton(), nullptr);
    panel.settingsButton()->click();
    EXPECT_EQ(workspace->soundSettings, 1);

    QTemporaryDir dir;
    Recording r = recording("会議");
    // The two paths cover both reveal cases: the microphone file is created below, while neither
    // the system audio file nor its folder "gone" ever exists.
    r.micAudioURL = QUrl::fromLocalFile(dir.path() + "/mic.m4a");
    r.systemAudioURL = QUrl::fromLocalFile(dir.path() + "/gone/system.m4a");
    // Opening for writing creates an empty file, and the temporary object closes it at the end of
    // the statement. Its existence is all the reveal button needs.
    QFile(r.micAudioURL.toLocalFile()).open(QIODevice::WriteOnly);
    store(r);
    await(vm->select(r));
    ASSERT_TRUE(panel.fileSectionShown());
    // Index 0 is the microphone file and index 1 the system audio file. Copying works for both,
    // whether or not the file exists.
    panel.copyButton(0)->click();
    panel.copyButton(1)->click();
    EXPECT_EQ(workspace->copied,
              (QStringList{r.micAudioURL.toLocalFile(), r.systemAudioURL.toLocalFile()}));
    EXPECT_EQ(panel.copyButton(0)->accessibleName(), "mic ファイルパスをコピー");
    panel.revealButton(0)->click();
    panel.revealButton(1)->click();
    EXPECT_EQ(workspace->revealed, QStringList{r.micAudioURL.toLocalFile()})
        << "an existing file is revealed";
    // The folder "gone" is missing too, so the search goes up one more level and ends at the
    // temporary folder.
    EXPECT_EQ(workspace->opened, QStringList{dir.path()})
        << "a missing file opens its nearest folder";

    vm->clearSelection();
    EXPECT_FALSE(panel.fileSectionShown());
}

// The engine row shows the answer of the latest refresh, so it changes from a reachable engine to
// the one that produced the last summary only after the button is pressed.
TEST_F(DiagnosticsPanelTest, SummaryEngineRowNamesTheEngineAfterEachRefresh)
{
    using EngineState = SummaryEngineStatus::State;
    summary->engineAnswer = {EngineState::reachable, "llama-cpp-python", "gemma-3-270m-q4_k_m",
                             "127.0.0.1:41234"};
    views::DiagnosticsPanel panel(vm.get(), workspace);
    panel.setExpanded(true);
    panel.show();
    // Comparing the whole status, and not just the end of a refresh, makes sure the row is read
    // after this very answer has reached the snapshot.
    ASSERT_TRUE(waitUntil([&] {
        return !panel.isRefreshing() && vm->diagnostics().summaryEngine == summary->engineAnswer;
    }));
    EXPECT_EQ(panel.statusRowTexts().value(5),
              "エンジン: llama-cpp-python (gemma-3-270m-q4_k_m, 127.0.0.1:41234) · 接続可能");

    // Minutes came from another engine since: the "更新" button shows the one that answered.
    summary->engineAnswer = {EngineState::answeredLast, "Ollama", "qwen2.5:0.5b",
                             "127.0.0.1:11434"};
    panel.refreshButton()->click();
    ASSERT_TRUE(waitUntil([&] {
        return !panel.isRefreshing() && vm->diagnostics().summaryEngine == summary->engineAnswer;
    }));
    EXPECT_EQ(panel.statusRowTexts().value(5),
              "エンジン: Ollama (qwen2.5:0.5b, 127.0.0.1:11434) · 前回の要約を生成");
    // Rows 3 and 5 start with the same label, so the position tells them apart: 3 is
    // transcription, 5 is summary.
    EXPECT_EQ(panel.statusRowTexts().value(3), "エンジン: 未確認")
        << "the transcription engine's row stays apart";
}

// Both permissions start undecided and the scripted request grants both. The panel has to pick up
// the new state after the click without a press on the refresh button.
TEST_F(DiagnosticsPanelTest, RequestButtonAsksForPermissions)
{
    capture->status = {State::notDetermined, State::notDetermined};
    capture->afterRequest = AudioAuthorizationStatus{State::authorized, State::authorized};
    views::DiagnosticsPanel panel(vm.get(), workspace);
    panel.setExpanded(true);
    panel.show();
    // The request block depends on the refreshed states, so the button is used only once the first
    // refresh has ended and the block is there.
    ASSERT_TRUE(waitUntil([&] { return !panel.isRefreshing() && panel.requestBlockShown(); }));
    panel.requestButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !panel.requestBlockShown(); }));
    // One click asks once for both permissions together, not once for each.
    EXPECT_EQ(capture->requestCalls, 1);
    EXPECT_EQ(panel.statusRowTexts().value(0), "マイク: 許可済み");
}

} // namespace
} // namespace ql::test
