// The detail page over the view model: transcript and summary bodies, the banner, the enabled
// states of its buttons, the full text and the re-run confirmation.
#include "ViewsFixture.h"

#include "appui/model/Formatting.h"
#include "appui/views/CommonWidgets.h"
#include "appui/views/DiagnosticsPanel.h"
#include "appui/views/ListRules.h"
#include "appui/views/RecordingDetailView.h"
#include "appui/views/StaticWaveformView.h"
#include "appui/views/SummarySection.h"
#include "appui/views/TranscriptListModel.h"
#include "appui/views/TranscriptSection.h"

#include "contracts/SummaryError.h"
#include "contracts/TranscriptionError.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

namespace ql::test {
namespace {

using views::RecordingDetailView;
using views::SummaryBody;
using views::TranscriptBody;
using R = SummaryAvailability::UnavailableReason;

// Each test opens the page over the fixture's view model, steers the doubles, and then reads the
// page's widgets and texts. Tests usually open the page before selecting anything, so it has to
// follow the view model's changes rather than just read its state once.
class DetailViewTest : public ViewsFixture
{
protected:
    std::unique_ptr<RecordingDetailView> openDetail()
    {
        // The callback answers at once with no value, so nothing a test does here can end up
        // waiting for a choice.
        auto view = std::make_unique<RecordingDetailView>(
            vm.get(), workspace,
            [](QWidget*, const QString&, ExportFormat, auto done) { done(std::nullopt); });
        // Checks such as isVisible on a child hold only when its window is shown too.
        view->show();
        return view;
    }
    void selectAndSettle(const Recording& r)
    {
        // The extra turns of the event loop let updates queued by the selection reach the widgets
        // before a test reads them.
        await(vm->select(r));
        spin(std::chrono::milliseconds(20));
    }
};

TEST_F(DetailViewTest, WithoutSelectionThePageStillShowsItsSections)
{
    auto view = openDetail();
    EXPECT_EQ(view->title(), "詳細");
    EXPECT_FALSE(view->headerShown());
    EXPECT_EQ(view->transcript()->body(), TranscriptBody::preparing);
    // With nothing selected there is no recording to run on or export, so the buttons for both are
    // disabled while the sections themselves stay in place.
    EXPECT_FALSE(view->transcript()->runButton()->isEnabled());
    EXPECT_EQ(view->summary()->body(), SummaryBody::needsTranscript);
    EXPECT_FALSE(view->summary()->exportSection()->exportButton()->isEnabled());
    EXPECT_FALSE(view->diagnostics()->isExpanded());
    view->resize(420, 1600); // the narrowest detail column
    expectHintsShownWhole(view.get());
}

TEST_F(DetailViewTest, TranscriptBodyCases)
{
    auto view = openDetail();
    const Recording r = addRecording("会議", 0, false, false);
    summary->availabilityAnswer =
        SummaryAvailability::unavailable(R::modelNotReady); // no automatic summary
    // The selection is not awaited; the wait below watches for the transcription it starts.
    vm->select(r); // no segments: the pipeline starts and the scripted transcription holds it open
    ASSERT_TRUE(waitUntil([&] { return vm->isTranscribingSelected(); }));
    EXPECT_EQ(view->transcript()->body(), TranscriptBody::transcribing);
    EXPECT_EQ(view->transcript()->runButton()->text(), "実行中…");
    EXPECT_FALSE(view->transcript()->runButton()->isEnabled());

    // Segments arriving out of order: bubbles in array order (sorted by the view model), live mark.
    auto feed = transcription->feed(r.id);
    // The later line comes first and is provisional; the earlier one follows, final and padded
    // with spaces. The checks below therefore cover order, marks and trimming with just two
    // segments.
    feed.yield(segment(r.id, 5.0, "後の発話", false, TranscriptSegment::Source::system));
    feed.yield(segment(r.id, 1.0, "  先の発話 ", true));
    ASSERT_TRUE(waitUntil([&] {
        return view->transcript()->bubbleModel() &&
               view->transcript()->bubbleModel()->rowCount() == 2;
    }));
    EXPECT_EQ(view->transcript()->body(), TranscriptBody::bubbles);
    using M = views::TranscriptListModel;
    const M* model = view->transcript()->bubbleModel();
    // Row 0 is the line from 1.0 s although it arrived second.
    const QModelIndex first = model->index(0);
    const QModelIndex second = model->index(1);
    EXPECT_TRUE(first.data(M::isMicRole).toBool()) << "the user's own speech sits on the right";
    EXPECT_FALSE(second.data(M::isMicRole).toBool());
    // The accessible text joins side, time and words, so 5.0 s from the system source reads as 相手
    // 00:05.
    EXPECT_EQ(second.data(Qt::AccessibleTextRole).toString(), "相手 00:05: 後の発話");
    EXPECT_FALSE(second.data(M::isFinalRole).toBool()) << "provisional results are marked";
    EXPECT_TRUE(first.data(M::isFinalRole).toBool());
    // The full text drops the spaces around the first line and includes the provisional one as
    // well.
    EXPECT_EQ(view->transcript()->fullText(), "[00:01] mic: 先の発話\n[00:05] system: 後の発話\n");

    // The transcription ends without keeping anything final: provisional ones are stored.
    feed.finish();
    ASSERT_TRUE(waitUntil([&] { return !vm->isTranscribingSelected(); }));
    // The label offers a re-run because there is a transcript now; without one it reads 文字起こしを実行,
    // as the next test checks.
    EXPECT_EQ(view->transcript()->runButton()->text(), "再実行");
    EXPECT_TRUE(view->transcript()->runButton()->isEnabled());
}

TEST_F(DetailViewTest, NoSpeechPlaceholderAfterAnEmptyTranscription)
{
    auto view = openDetail();
    const Recording r = addRecording("無音", 0, false, false);
    // An empty script lets the transcription end without a segment and without an error, which
    // must read as no speech and not as a failure.
    transcription->script(r.id, {});
    await(vm->select(r));
    // Both conditions matter: the recording has to be noted as empty, and the run has to be over,
    // since the button shows another text while it runs.
    ASSERT_TRUE(waitUntil(
        [&] { return vm->emptyTranscriptIDs().contains(r.id) && !vm->isTranscribing(); }));
    EXPECT_EQ(view->transcript()->body(), TranscriptBody::noSpeech);
    EXPECT_EQ(view->transcript()->runButton()->text(), "文字起こしを実行");
}

TEST_F(DetailViewTest, StretchesTheTranscriptionCouldNotDoAreListedUntilARerunFillsThem)
{
    using Source = TranscriptSegment::Source;
    auto view = openDetail();
    const Recording r = addRecording("会議", 0, false, true);
    // In minutes, 750 s is 12:30, 1000 s is 16:40 and 1085 s is 18:05. The system gap is given
    // first, yet the label lists the user's own side first.
    const QList<TranscriptGap> gaps{{Source::system, 750.0, 1085.0, QStringLiteral("HTTP 500")},
                                    {Source::mic, 1000.0, 1085.0, QStringLiteral("HTTP 500")}};
    // The script delivers one line and then fails with the gaps attached, so the run leaves both a
    // partial transcript and the stretches it missed.
    transcription->script(
        r.id, {{segment(r.id, 1.0, QStringLiteral("前半"))},
               std::make_exception_ptr(
                   TranscriptionError::analyzerFailed(QStringLiteral("HTTP 500")).withGaps(gaps))});
    await(vm->select(r)); // the automatic pipeline fails part-way
    ASSERT_TRUE(
        waitUntil([&] { return !vm->transcriptGaps().isEmpty() && !vm->isTranscribing(); }));
    // This pointer is used again after the re-run, so the section has to keep the same label and
    // hide it rather than build a new one.
    QLabel* label = view->transcript()->gapsLabel();
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text().toStdString(),
              "自分の 16:40〜18:05 は文字起こしできませんでした（再実行で補えます）\n"
              "相手の 12:30〜18:05 は文字起こしできませんでした（再実行で補えます）");
    // What was transcribed before the failure stays readable; the failed body is for a run that
    // left nothing, as in the next test.
    EXPECT_EQ(view->transcript()->body(), TranscriptBody::bubbles);

    // The new line falls in the system gap only, yet the whole label must go: a run that ends
    // without an error also settles the mic stretch in which it found nothing.
    transcription->script(
        r.id, {{segment(r.id, 760.0, QStringLiteral("補った"), true, Source::system)}, {}});
    await(vm->transcribeRecording(r));
    EXPECT_FALSE(label->isVisible());
}

TEST_F(DetailViewTest, AFailedStepSaysWhyAndItsButtonRunsItAgain)
{
    auto view = openDetail();
    const Recording r = addRecording("会議", 0, false, false);
    // No segment comes before the error, so the page has nothing to show but the failure.
    transcription->script(r.id, {{},
                                 std::make_exception_ptr(TranscriptionError::analyzerFailed(
                                     QStringLiteral("HTTP 500: CUDA out of memory")))});
    await(vm->select(r)); // the automatic pipeline fails
    ASSERT_TRUE(waitUntil([&] { return vm->failure(r.id) && !vm->isTranscribing(); }));
    EXPECT_EQ(view->transcript()->body(), TranscriptBody::failed);
    // Widgets given to deleteLater stay children until that event is handled. Without this, the
    // search below could also find outdated cards and the count of one would fail.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the replaced bodies
    auto* retry = view->transcript()->findChild<QPushButton*>(QStringLiteral("retryFailedButton"));
    ASSERT_NE(retry, nullptr);
    const QList<views::PlaceholderCard*> cards =
        view->transcript()->findChildren<views::PlaceholderCard*>();
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(cards[0]->title(), "文字起こしできませんでした");
    // The card must show the view model's own message, while the raw text is looked for in the
    // diagnostics rows further down.
    EXPECT_EQ(cards[0]->description(), vm->failure(r.id)->message());
    EXPECT_FALSE(cards[0]->description().contains(QStringLiteral("CUDA")))
        << "the raw error stays in the log and the diagnostics";
    const QStringList rows = view->diagnostics()->statusRowTexts();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const QString& row) {
        return row.startsWith(QStringLiteral("文字起こしのエラー")) &&
               row.contains(QStringLiteral("HTTP 500: CUDA out of memory"));
    })) << rows.join(" | ").toStdString();

    // The retry transcribes, then makes the minutes, which fail in turn.
    transcription->script(r.id, {{segment(r.id, 1.0, QStringLiteral("発話"))}, {}});
    // Set before the click, because a single press runs both stages and the second must meet this
    // error.
    summary->generationError = std::make_exception_ptr(
        SummaryError::generationFailed(QStringLiteral("HTTP 500: context overflow")));
    retry->click();
    // The failure of the first run may still be there just after the click, so the wait asks for
    // the minutes stage and for all work to be over.
    ASSERT_TRUE(waitUntil([&] {
        const auto failure = vm->failure(r.id);
        return failure && failure->stage == ProcessingFailure::Stage::minutes && !vm->isBusy();
    }));
    // The transcription succeeded this time, so its bubbles stay even though the step after it
    // failed.
    EXPECT_EQ(view->transcript()->body(), TranscriptBody::bubbles);
    // A failed generation has no body of its own: it stays notGenerated, and the card's title and
    // description tell of the failure.
    EXPECT_EQ(view->summary()->body(), SummaryBody::notGenerated);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the replaced bodies
    const QList<views::PlaceholderCard*> summaryCards =
        view->summary()->findChildren<views::PlaceholderCard*>();
    ASSERT_EQ(summaryCards.size(), 1);
    EXPECT_EQ(summaryCards[0]->title(), "要約を生成できませんでした");
    EXPECT_EQ(summaryCards[0]->description(), vm->failure(r.id)->message());
    // The minutes' engine row says that failure as the detail does, the raw error after it.
    const QStringList afterMinutes = view->diagnostics()->statusRowTexts();
    // The expected row is built from the failure itself, so the diagnostics and the summary card
    // cannot come to word it differently.
    const QString minutesRow = QStringLiteral("エンジン: ") + vm->failure(r.id)->message() +
                               QStringLiteral("（要確認）。詳細: ") + vm->failure(r.id)->detail;
    EXPECT_TRUE(afterMinutes.contains(minutesRow)) << afterMinutes.join(" | ").toStdString();
    // An engine that has just failed must not be listed as in use.
    EXPECT_FALSE(afterMinutes.join(" ").contains(QStringLiteral("使用中")));

    // Its 再実行 makes the minutes from the stored transcript.
    summary->generationError = nullptr;
    // Counted from here because the failed attempt may already have raised the number; only the
    // one new generation matters.
    const int generations = summary->generateCalls;
    auto* again =
        view->summary()->findChild<QPushButton*>(QStringLiteral("retryFailedMinutesButton"));
    ASSERT_NE(again, nullptr);
    again->click();
    ASSERT_TRUE(waitUntil([&] { return vm->summaryDocument().has_value(); }));
    EXPECT_EQ(summary->generateCalls, generations + 1);
    // Success clears the failure as a whole, so neither the card nor an error row in the
    // diagnostics outlives it.
    EXPECT_FALSE(vm->failure(r.id));
    EXPECT_EQ(view->summary()->body(), SummaryBody::cards);
    EXPECT_FALSE(
        view->diagnostics()->statusRowTexts().join(" ").contains(QStringLiteral("エラー")));
}

TEST_F(DetailViewTest, RerunAsksForConfirmationFirst)
{
    auto view = openDetail();
    const Recording r = addRecording("会議", 0, true, true);
    selectAndSettle(r);
    // Taken as a baseline, so the checks hold whatever the selection itself has already requested.
    const int before = transcription->requestCount(r.id);
    view->transcript()->runButton()->click();
    QMessageBox* box = view->transcript()->confirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "文字起こしを再実行しますか？");
    EXPECT_EQ(transcription->requestCount(r.id), before) << "nothing runs before confirming";
    QAbstractButton* cancel = nullptr;
    QAbstractButton* rerun = nullptr;
    // Every button not labelled キャンセル is taken for the confirming one, so a third button in the
    // box would make this pick ambiguous.
    for (QAbstractButton* b : box->buttons()) {
        (b->text() == "キャンセル" ? cancel : rerun) = b;
    }
    ASSERT_TRUE(cancel && rerun);
    EXPECT_EQ(rerun->text(), "再実行する");
    rerun->click();
    ASSERT_TRUE(waitUntil([&] { return transcription->requestCount(r.id) == before + 1; }));
}

TEST_F(DetailViewTest, SummaryBodiesBannerAndDisabledButtons)
{
    auto view = openDetail();
    const Recording r = addRecording("会議", 0, true, false);
    // Set before the selection, which would otherwise start the automatic summary and leave
    // nothing to see of this state.
    summary->availabilityAnswer = SummaryAvailability::unavailable(R::appleIntelligenceNotEnabled);
    selectAndSettle(r);
    views::SummarySection* s = view->summary();
    EXPECT_EQ(s->body(), SummaryBody::notGenerated);
    EXPECT_TRUE(s->bannerShown());
    EXPECT_EQ(s->bannerText(), "ローカル AI が有効になっていません");
    ASSERT_NE(s->generateButton(), nullptr);
    // Two buttons can start a generation, one in the body and one that stays with the section; an
    // unavailable model has to disable both.
    EXPECT_FALSE(s->generateButton()->isEnabled());
    EXPECT_FALSE(s->regenerateButton()->isEnabled());
    EXPECT_TRUE(s->exportSection()->exportButton()->isEnabled()) << "everything else stays usable";
    EXPECT_TRUE(view->transcript()->runButton()->isEnabled());

    // Model back: selecting again starts the automatic summary; progress shows, then the cards.
    summary->availabilityAnswer = SummaryAvailability::available();
    // Keeps the generation open inside the double, so the page can be examined while it runs. The
    // setting stays on and holds the regeneration below too.
    summary->holdGenerations = true;
    vm->select(r);
    ASSERT_TRUE(waitUntil([&] { return s->body() == SummaryBody::generating; }));
    // Unlike an unavailable model, a running generation does block the export.
    EXPECT_FALSE(s->exportSection()->exportButton()->isEnabled());
    EXPECT_FALSE(s->bannerShown());
    // The page may show progress before the call has reached the double, so the release waits
    // until there is something to let go.
    ASSERT_TRUE(waitUntil([&] { return summary->hasHeld(); }));
    summary->releaseAll();
    ASSERT_TRUE(waitUntil([&] { return s->body() == SummaryBody::cards; }));
    const QStringList cards = s->cardTexts();
    // value() gives an empty string past the end, so a short list fails the comparison instead of
    // stopping the program.
    EXPECT_EQ(cards.value(0), "概要");
    EXPECT_EQ(cards.value(1), "要約 1");
    EXPECT_TRUE(cards.contains("決定事項") && cards.contains("アクションアイテム") &&
                cards.contains("レビュー項目"));
    EXPECT_TRUE(cards.contains("（なし）")) << "empty lists say so";

    // Regeneration: the first press reveals the hint field; the second sends the hint; the old
    // summary stays visible and both buttons are disabled meanwhile.
    EXPECT_TRUE(s->regenerateButton()->isEnabled());
    s->regenerateButton()->click();
    EXPECT_TRUE(s->hintFieldShown());
    // The first press must not have started anything, or the user would get a new summary before
    // typing the hint.
    EXPECT_EQ(summary->regenerateCalls, 0);
    s->hintField()->setText("決定事項を中心に");
    s->regenerateButton()->click();
    ASSERT_TRUE(waitUntil([&] { return summary->hasHeld(); }));
    EXPECT_EQ(s->body(), SummaryBody::cards);
    EXPECT_FALSE(s->regenerateButton()->isEnabled());
    summary->releaseAll();
    // The field closes only once the regeneration is through, so this wait also marks its end.
    ASSERT_TRUE(waitUntil([&] { return !s->hintFieldShown(); }));
    EXPECT_EQ(summary->lastHint, std::optional<QString>("決定事項を中心に"));
    // Emptied after use, so this hint does not slip into the next regeneration.
    EXPECT_TRUE(s->hintField()->text().isEmpty());
}

TEST_F(DetailViewTest, ActionItemRowsAndBubblesOfTheSampleData)
{
    auto view = openDetail();
    const Recording& r = SampleData::recording();
    store(r);
    // Segments and minutes are both stored before the selection, so the page shows the sample as
    // it is rather than something generated for it.
    await(repository->inner()->saveSegments(SampleData::segments(), r.id));
    await(repository->inner()->saveSummary(SampleData::summary()));
    selectAndSettle(r);
    ASSERT_NE(view->transcript()->bubbleModel(), nullptr);
    EXPECT_EQ(view->transcript()->bubbleModel()->rowCount(), 3);
    EXPECT_EQ(view->summary()->body(), SummaryBody::cards);
    // The cards are rebuilt when the evidence arrives; the replaced ones go at the next turn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QList<QWidget*> items = view->findChildren<QWidget*>("actionItem");
    ASSERT_EQ(items.size(), 2);
    // The first item names an assignee and the second does not, so one list covers both the label
    // and its absence.
    EXPECT_EQ(items[0]->findChild<QLabel*>("assignee")->text(), "Hoshio");
    EXPECT_EQ(items[1]->findChild<QLabel*>("assignee"), nullptr) << "no assignee, no person label";
    EXPECT_EQ(items[1]->findChild<QLabel*>("dueDate"), nullptr);
    EXPECT_EQ(view->headerDurationText(), "30分0秒");
    // The label is left out altogether here; a later test sets a coverage and expects it to
    // appear.
    EXPECT_EQ(view->findChild<QLabel*>("coverage"), nullptr) << "minutes that record no coverage";
}

// Each file is transcribed on its own, so one side's lines may all arrive before the other's:
// the bubbles still read in the order the meeting went.
TEST_F(DetailViewTest, BubblesReadInTheOrderTheLinesWereSaidWhateverOrderTheyArriveIn)
{
    using Source = TranscriptSegment::Source;
    auto view = openDetail();
    // Keeps the end of the transcription from starting the minutes, which this test has no use
    // for.
    summary->availabilityAnswer = SummaryAvailability::unavailable(R::modelNotReady);
    const Recording r = addRecording("二人の会議", 0, false, false);
    vm->select(r);
    ASSERT_TRUE(waitUntil([&] { return vm->isTranscribingSelected(); }));
    auto feed = transcription->feed(r.id);
    // Both mic lines arrive before the system lines. Sorted by start, 0.4, 4.1, 9.0 and 12.5 s
    // alternate between the two sides.
    feed.yield(segment(r.id, 0.4, QStringLiteral("発注は誰が担当しますか。"), true, Source::mic));
    feed.yield(
        segment(r.id, 9.0, QStringLiteral("では月曜日までにお願いします。"), true, Source::mic));
    feed.yield(segment(r.id, 4.1, QStringLiteral("私がやります。"), true, Source::system));
    feed.yield(segment(r.id, 12.5, QStringLiteral("承知しました。"), true, Source::system));
    feed.finish();
    ASSERT_TRUE(waitUntil([&] {
        return view->transcript()->bubbleModel() &&
               view->transcript()->bubbleModel()->rowCount() == 4;
    }));
    // Read from the model behind the bubbles and not from the view model, so this is the order the
    // page really shows.
    const auto bubbles = view->transcript()->bubbleModel()->segments();
    std::vector<Source> sides;
    for (const auto& s : bubbles) {
        sides.push_back(s.source);
    }
    EXPECT_EQ(sides,
              (std::vector<Source>{Source::mic, Source::system, Source::mic, Source::system}));
    EXPECT_EQ(textsOf(bubbles),
              (QList<QString>{"発注は誰が担当しますか。", "私がやります。",
                              "では月曜日までにお願いします。", "承知しました。"}));
}

TEST_F(DetailViewTest, TheMinutesSayHowMuchOfTheTranscriptTheyWereMadeFrom)
{
    auto view = openDetail();
    const Recording& r = SampleData::recording();
    store(r);
    await(repository->inner()->saveSegments(SampleData::segments(), r.id));
    // A copy, so setting the coverage leaves the shared sample data as other tests expect it.
    SummaryDocument partial = SampleData::summary();
    // The share is a fraction of one: 0.62 has to read as 62%.
    partial.coverage = 0.62;
    await(repository->inner()->saveSummary(partial));
    selectAndSettle(r);
    ASSERT_EQ(view->summary()->body(), SummaryBody::cards);
    QLabel* coverage = view->findChild<QLabel*>("coverage");
    ASSERT_NE(coverage, nullptr);
    EXPECT_EQ(coverage->text(), "文字起こしの約 62% を要約");
}

TEST_F(DetailViewTest, CopyingTheFullTextReplacesTheClipboardAndConfirms)
{
    auto view = openDetail();
    const Recording r = addRecording("会議", 0, true, true);
    selectAndSettle(r);
    views::TranscriptSection* t = view->transcript();
    // The copy button is looked up only after the full text is expanded.
    t->setFullTextExpanded(true);
    ASSERT_NE(t->copyButton(), nullptr);
    EXPECT_FALSE(t->copyConfirmationShown());
    t->copyButton()->click();
    // The workspace double records each copied text, so a single entry shows that one click copies
    // once.
    ASSERT_EQ(workspace->copied.size(), 1);
    EXPECT_EQ(workspace->copied[0],
              "[00:00] mic: こんにちは\n[00:03] system: よろしくお願いします。\n");
    EXPECT_TRUE(t->copyConfirmationShown());
    // The limit is about twice the time the confirmation stays, which leaves room for a slow
    // machine.
    EXPECT_TRUE(
        waitUntil([&] { return !t->copyConfirmationShown(); }, std::chrono::milliseconds(4000)))
        << "the confirmation goes after two seconds";
}

TEST_F(DetailViewTest, LinesMarkedAsEchoesAreLeftOutUntilTheToggleShowsThem)
{
    using M = views::TranscriptListModel;
    using Source = TranscriptSegment::Source;
    auto view = openDetail();
    const Recording r = recording("会議", 0);
    store(r);
    // The marked line at 5.1 s and the unmarked one at 5.5 s have the same words and the same
    // side, so only the mark can tell them apart, not a comparison of texts.
    TranscriptSegment echo = segment(r.id, 5.1, "お疲れ様です");
    echo.isEcho = true;
    storeSegments(r, {segment(r.id, 5.0, "お疲れ様です。", true, Source::system), echo,
                      segment(r.id, 5.5, "お疲れ様です")});
    storeSummary(r);
    // Has no marked lines; it is selected at the end to see the toggle disappear again.
    const Recording plain = addRecording("別の会議", 5, true, true);

    selectAndSettle(r);
    views::TranscriptSection* t = view->transcript();
    QCheckBox* toggle = t->echoToggle();
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isHidden());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(toggle->text(), "エコーとして除いた 1 行を表示");
    // Asks for the model on every call, so it also works if the section has replaced it, and adds
    // a star to rows that carry the echo mark.
    const auto rowTexts = [&] {
        QStringList rows;
        for (int row = 0; row < t->bubbleModel()->rowCount(); ++row) {
            const QModelIndex index = t->bubbleModel()->index(row);
            rows.append(index.data(Qt::DisplayRole).toString() +
                        (index.data(M::isEchoRole).toBool() ? "*" : ""));
        }
        return rows;
    };
    // Two of the three stored lines are shown, and the unmarked repetition is one of them.
    EXPECT_EQ(rowTexts(), (QStringList{"お疲れ様です。", "お疲れ様です"}));

    toggle->click();
    // The echo takes its place by time, between 5.0 and 5.5 s, and is not appended at the end.
    EXPECT_EQ(rowTexts(), (QStringList{"お疲れ様です。", "お疲れ様です*", "お疲れ様です"}));
    // Times are rounded to whole seconds here, so 5.5 s reads 00:06. The echo at 5.1 s would have
    // read 00:05 on the mic side.
    const QString withoutEcho = "[00:05] system: お疲れ様です。\n[00:06] mic: お疲れ様です\n";
    EXPECT_EQ(t->fullText(), withoutEcho) << "shown, the echo is still no part of the text";
    t->setFullTextExpanded(true);
    // Copied while the echo is still shown in the bubbles, because the clipboard has to follow the
    // full text and not the rows on view.
    t->copyButton()->click();
    EXPECT_EQ(workspace->copied, QStringList{withoutEcho});

    toggle->click();
    EXPECT_EQ(rowTexts(), (QStringList{"お疲れ様です。", "お疲れ様です"}));

    selectAndSettle(plain);
    ASSERT_NE(t->echoToggle(), nullptr);
    // The toggle still exists for a recording without echoes and is just hidden, so isHidden is
    // asked instead of a null check.
    EXPECT_TRUE(t->echoToggle()->isHidden()) << "nothing to show";
}

TEST_F(DetailViewTest, OpenFolderAndWaveformsOfMissingFiles)
{
    auto view = openDetail();
    const Recording r = addRecording("会議", 0, true, true); // files under /tmp/x that do not exist
    selectAndSettle(r);
    EXPECT_TRUE(view->headerShown());
    // The fixture's fixed start, unchanged because the recording is made zero minutes ago.
    EXPECT_EQ(view->headerDateText(), "2026/03/02 10:00");
    // The files are read in the background, so the overlay says something final only after both
    // sides have stopped loading.
    ASSERT_TRUE(waitUntil(
        [&] { return !view->micWaveform()->isLoading() && !view->systemWaveform()->isLoading(); }));
    EXPECT_EQ(view->micWaveform()->overlayText(), "（未解析）") << "a missing file is not an error";
    // Nothing was measured, so no level is shown, not even that of silence.
    EXPECT_EQ(view->micWaveform()->peakText(), "");
    view->openFolderButton()->click();
    ASSERT_EQ(workspace->opened.size(), 1);
    // The expected folder comes from the same helper, so the check does not depend on whether
    // /tmp/x exists on the machine running it; if it does not, the closest existing folder above
    // it is opened.
    EXPECT_EQ(workspace->opened[0], views::nearestExistingFolder("/tmp/x").value());
}

} // namespace
} // namespace ql::test
