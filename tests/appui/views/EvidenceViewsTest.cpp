// The minutes point to the transcript (a time link that shows the passage, or a mark that the
// transcript does not hold the item), and the open action items of every recording are listed,
// marked done and opened at their passage; the marks are kept in the store file.
#include "ViewsFixture.h"

#include "appui/model/MeetingMinutes.h"
#include "appui/model/OpenActions.h"
#include "appui/views/OpenActionsView.h"
#include "appui/views/RecordingDetailView.h"
#include "appui/views/RecordingListView.h"
#include "appui/views/SummarySection.h"
#include "appui/views/TranscriptListModel.h"
#include "appui/views/TranscriptSection.h"

#include "datastore/RecordingRepositoryImpl.h"

#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimeZone>

namespace ql::test {
namespace {

using views::RecordingDetailView;

// A transcript long enough to scroll, with the passage an action item comes from near its end.
QList<TranscriptSegment> longTranscript(const QUuid& id, const QString& passage, int passageRow)
{
    // Builds 40 segments that start 20 s apart and last 5 s each, so row i starts at 20 * i
    // seconds: row 33 at 660 s, row 30 at 600 s. Tests work out the expected link times from this
    // spacing.
    QList<TranscriptSegment> out;
    for (int i = 0; i < 40; ++i) {
        const QString text = i == passageRow ? passage : QStringLiteral("雑談その%1です").arg(i);
        out.append({QUuid::createUuid(), id, TranscriptSegment::Source::system, 20.0 * i,
                    20.0 * i + 5, text, true});
    }
    return out;
}

// Searches the whole widget tree by object name on each call, so the result is a snapshot. The
// buttons belong to the view; ask again after the minutes change rather than keep the pointers.
QList<QPushButton*> evidenceLinks(const QWidget* root)
{
    return root->findChildren<QPushButton*>(QStringLiteral("evidenceLink"));
}

QStringList missingMarks(const QWidget* root)
{
    QStringList out;
    for (const QLabel* label : root->findChildren<QLabel*>(QStringLiteral("evidenceMissing"))) {
        out << label->text();
    }
    return out;
}

class EvidenceViewTest : public ViewsFixture
{};

// One action item has a matching passage in row 33 and one decision has none, so a single link and
// a single missing mark must appear. The click is then followed through to the highlight and the
// scroll position.
TEST_F(EvidenceViewTest, TheTimeOfAnItemLinksToItsPassageAndAnUnfoundItemIsMarked)
{
    RecordingDetailView view(
        vm.get(), workspace,
        [](QWidget*, const QString&, ExportFormat, auto done) { done(std::nullopt); });
    // The size is fixed and the view is shown because the visible-area checks below need a real
    // layout, and 40 bubbles must not fit in it.
    view.resize(560, 900);
    view.show();
    const Recording r = recording(QStringLiteral("定例"));
    store(r);
    const QList<TranscriptSegment> transcript = longTranscript(
        r.id, QStringLiteral("見積もりは来週の金曜日までに田中さんが送ってください"), 33);
    storeSegments(r, transcript);
    // The scripted document brings its own entries. The lists are replaced or emptied so that no
    // other item adds a link or a mark to the counts below.
    SummaryDocument doc = ScriptedSummary::documentFor(r.id, 0);
    doc.decisions = {QStringLiteral("予算を二倍に増やす")};
    doc.actionItems = {ActionItem{QStringLiteral("田中さんが金曜日までに見積もりを送る"),
                                  QStringLiteral("田中"), std::nullopt}};
    doc.openQuestions = {};
    doc.reviewItems = {};
    // The minutes must be stored before the recording is selected, so that the selection finds
    // them along with the transcript.
    await(repository->inner()->saveSummary(doc));

    await(vm->select(r));
    ASSERT_TRUE(waitUntil([&] { return evidenceLinks(&view).size() == 1; }));
    QPushButton* link = evidenceLinks(&view).first();
    // Row 33 starts at 33 * 20 = 660 s, which is 11 minutes and 0 seconds.
    EXPECT_EQ(link->text(), QStringLiteral("11:00")) << "segment 33 starts 660 s in";
    EXPECT_EQ(missingMarks(&view), QStringList{views::evidenceMissingText()})
        << "the made-up decision";

    views::TranscriptSection* section = view.transcript();
    QListView* list = section->bubbleList();
    ASSERT_TRUE(list);
    const QModelIndex passage = section->bubbleModel()->index(33);
    // If the passage were visible from the start, the scroll checks after the click would prove
    // nothing.
    ASSERT_FALSE(list->viewport()->rect().intersects(list->visualRect(passage)))
        << "the passage starts out of sight";

    link->click();
    // Gives the event loop 50 ms to carry out scrolling and layout work that the click may have
    // queued.
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(section->highlightedSegment(), transcript[33].id);
    EXPECT_TRUE(passage.data(views::TranscriptListModel::isHighlightedRole).toBool());
    // The neighbouring row is checked too, so a highlight spread over more than the passage would
    // fail.
    EXPECT_FALSE(section->bubbleModel()
                     ->index(32)
                     .data(views::TranscriptListModel::isHighlightedRole)
                     .toBool());
    EXPECT_GT(list->verticalScrollBar()->value(), 0);
    // Only the centre of the bubble has to be inside the viewport, so a bubble cut off at an edge
    // still passes.
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualRect(passage).center()))
        << "the passage is scrolled into sight";

    // Another recording drops the highlight.
    const Recording other = addRecording(QStringLiteral("別"), 5, true, false);
    await(vm->select(other));
    EXPECT_EQ(section->highlightedSegment(), std::nullopt);
}

// The open-actions view over the real store file: three recordings, reopened as after a restart.
class OpenActionsViewTest : public ViewsFixture
{
protected:
    // No meeting exists yet, so this first opening waits for an empty list. Tests add meetings and
    // then call openStore() again to load them.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        openStore();
    }
    // Takes things down from the user to the used: the window holds a plain pointer to the view
    // model, which works on the store. The short spin lets pending events run while this fixture
    // still holds the store.
    void TearDown() override
    {
        window.reset();
        storeVM.reset();
        spin(std::chrono::milliseconds(20));
        store.reset();
    }
    // A view model and library window over the store file, as the program makes them.
    void openStore()
    {
        // The old window, view model and store are let go in that order before the same file is
        // opened again, so what the new ones show has to come from the file and not from memory.
        window.reset();
        storeVM.reset();
        store.reset();
        store =
            std::make_shared<RecordingRepositoryImpl>(dir.path() + QStringLiteral("/Store.sqlite"));
        storeVM = std::make_unique<AppViewModel>(capture, store, transcription, summary);
        window = std::make_unique<views::RecordingListView>(storeVM.get(), workspace);
        window->show();
        // Waits until the view model has loaded as many recordings as addMeeting() has counted. A
        // meeting created without raising that count would make this wait fail.
        ASSERT_TRUE(waitUntil([&] { return storeVM->recordings().size() == stored; }));
    }
    // Writes straight to the store and not through the view model. The transcript maker is a plain
    // function pointer, so it cannot capture anything; leaving it null gives a meeting without a
    // transcript, whose items have no passage to point to.
    Recording addMeeting(const QString& title, int daysAgo, QList<ActionItem> actions,
                         QList<TranscriptSegment> (*transcriptFor)(const QUuid&) = nullptr)
    {
        // The offset is passed in minutes: 3 days ago becomes 3 * 24 * 60 = 4320.
        Recording r = recording(title, daysAgo * 24 * 60);
        await(store->create(r));
        if (transcriptFor) {
            await(store->saveTranscript(transcriptFor(r.id), {}, r.id));
        }
        SummaryDocument doc = ScriptedSummary::documentFor(r.id, 0);
        doc.actionItems = std::move(actions);
        await(store->saveSummary(doc));
        ++stored;
        return r;
    }
    // Due dates move with the day the test runs, because what is overdue is judged against today.
    // Noon keeps the calendar day the same when the time is read in a zone less than 12 hours from
    // UTC.
    static QDateTime daysFromToday(int days)
    {
        return QDateTime(QDate::currentDate().addDays(days), QTime(12, 0), Qt::UTC);
    }
    static QStringList titles(const QList<OpenActionItem>& items)
    {
        QStringList out;
        for (const OpenActionItem& item : items) {
            out << item.item.title;
        }
        return out;
    }

    // Members are destroyed in reverse order, so the folder declared first is removed last, after
    // everything that uses the file in it.
    QTemporaryDir dir;
    std::shared_ptr<RecordingRepositoryImpl> store;
    std::unique_ptr<AppViewModel> storeVM;
    std::unique_ptr<views::RecordingListView> window;
    // Number of meetings written by addMeeting(), which openStore() expects to find in the list.
    qsizetype stored = 0;
};

// Puts the passage for the demo environment item in row 30, which starts at 30 * 20 = 600 s and so
// reads as 10:00.
QList<TranscriptSegment> sprintTranscript(const QUuid& id)
{
    return longTranscript(id, QStringLiteral("デモ環境は山田さんが用意しておきます"), 30);
}

TEST_F(OpenActionsViewTest, OverdueFirstDoneKeptAcrossARestartAndOpenedAtThePassage)
{
    const auto item = [](const char* title, std::optional<QString> who,
                         std::optional<QDateTime> due) {
        return ActionItem{QString::fromUtf8(title), std::move(who), std::move(due)};
    };
    // The five items cover each sorting case: two overdue by 2 and 1 days, one due in 3 days, and
    // two undated ones from meetings 3 days and 1 day ago.
    const Recording oldest =
        addMeeting(QStringLiteral("キックオフ"), 3,
                   {item("契約書を確認", QStringLiteral("佐藤"), daysFromToday(-2)),
                    item("議事録を共有", std::nullopt, std::nullopt)});
    const Recording middle =
        addMeeting(QStringLiteral("スプリント"), 2,
                   {item("山田さんがデモ環境を用意", QStringLiteral("山田"), daysFromToday(3))},
                   sprintTranscript);
    addMeeting(QStringLiteral("振り返り"), 1,
               {item("改善案をまとめる", std::nullopt, daysFromToday(-1)),
                item("次回の日程調整", std::nullopt, std::nullopt)});
    openStore();

    window->openActionsAction()->trigger();
    ASSERT_TRUE(window->openActionsShown());
    views::OpenActionsView* view = window->openActions();
    ASSERT_TRUE(waitUntil([&] { return view->list()->count() == 5; }));
    // Overdue first (earliest due first), then due later, then undated newest meeting first.
    EXPECT_EQ(titles(storeVM->openActionItems()),
              (QStringList{QStringLiteral("契約書を確認"), QStringLiteral("改善案をまとめる"),
                           QStringLiteral("山田さんがデモ環境を用意"),
                           QStringLiteral("次回の日程調整"), QStringLiteral("議事録を共有")}));
    const QStringList rows = view->rowTexts();
    // Rows are compared by their start and end only, because the due date in between changes with
    // the day of the run.
    EXPECT_TRUE(rows[0].startsWith(QStringLiteral("契約書を確認\n担当: 佐藤  ·  期限: ")));
    EXPECT_TRUE(rows[0].endsWith(QStringLiteral(" 期限切れ  ·  会議: キックオフ")))
        << rows[0].toStdString();
    // Only this meeting has a transcript, so its row carries a passage time, while row 0 ends with
    // the bare meeting title.
    EXPECT_TRUE(rows[2].endsWith(QStringLiteral("会議: スプリント (10:00)")))
        << rows[2].toStdString();
    EXPECT_FALSE(rows[2].contains(openactions::overdueMark()));
    EXPECT_FALSE(view->markDoneButton()->isEnabled()) << "nothing chosen yet";

    // Row 0 is the contract item, the one overdue longest. Marking it done takes it off the list
    // and moves the others up by one.
    view->list()->setCurrentRow(0);
    view->markDoneButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view->list()->count() == 4; }));
    EXPECT_EQ(titles(storeVM->openActionItems()).first(), QStringLiteral("改善案をまとめる"));

    // A restart: the mark was kept in the store file.
    openStore();
    window->openActionsAction()->trigger();
    // The view has to be fetched again: openStore() destroyed the old window, and the earlier
    // pointer went with it.
    view = window->openActions();
    ASSERT_TRUE(waitUntil([&] { return view->list()->count() == 4; }));
    EXPECT_FALSE(titles(storeVM->openActionItems()).contains(QStringLiteral("契約書を確認")));

    // The exported minutes are what they were: marks and evidence stay out of them.
    const MeetingMinutes minutes = await(storeVM->minutes(oldest));
    // The box is still unticked although this very item was marked done above.
    EXPECT_TRUE(minutes.markdownText().contains(
        QStringLiteral("## アクションアイテム\n\n- [ ] 契約書を確認（担当: 佐藤, 期限: ")));

    // Opening an item selects its meeting and shows the passage it comes from.
    view->list()->setCurrentRow(1);
    // With the contract item gone, row 1 is the demo environment item. The check ties the row
    // number in the list to the same index in the view model before the item is opened.
    ASSERT_EQ(storeVM->openActionItems().at(1).recordingID, middle.id);
    view->openButton()->click();
    // The detail view and its bubble model can still be null while the selection is under way, so
    // both are tested before the row count. 40 rows mean the whole transcript has arrived.
    ASSERT_TRUE(waitUntil([&] {
        return window->detail() && window->detail()->transcript()->bubbleModel() &&
               window->detail()->transcript()->bubbleModel()->rowCount() == 40;
    }));
    EXPECT_FALSE(window->openActionsShown());
    EXPECT_EQ(window->selectedID(), middle.id);
    views::TranscriptSection* transcript = window->detail()->transcript();
    // Segment ids are random and addMeeting() does not hand them out, so the expected id is read
    // back from the view model.
    const QList<TranscriptSegment> segments = storeVM->segments();
    EXPECT_EQ(transcript->highlightedSegment(), segments.at(30).id);
    EXPECT_TRUE(transcript->bubbleModel()
                    ->index(30)
                    .data(views::TranscriptListModel::isHighlightedRole)
                    .toBool());
}

// Uses a fixed day instead of the clock, so the boundary between yesterday, today and no due date
// at all gives the same answer on each run.
TEST(OpenActionRules, OverdueIsBeforeTodayAndPassageTimesReadAsMinutesAndSeconds)
{
    const QDate today(2026, 3, 10);
    const auto due = [](int day) {
        OpenActionItem item;
        item.item.dueDate = QDateTime(QDate(2026, 3, day), QTime(0, 0), Qt::UTC);
        return item;
    };
    EXPECT_TRUE(openactions::isOverdue(due(9), today));
    EXPECT_FALSE(openactions::isOverdue(due(10), today)) << "due today is not late yet";
    EXPECT_FALSE(openactions::isOverdue(OpenActionItem{}, today));

    // Fractions are cut and not rounded (59.9 gives 00:59), hours appear only from 3600 s on (3723
    // = 3600 + 2 * 60 + 3 gives 1:02:03), and a negative time reads as zero.
    const struct
    {
        double seconds;
        const char* shown;
    } times[] = {{0, "00:00"},    {59.9, "00:59"},   {660, "11:00"},
                 {3599, "59:59"}, {3723, "1:02:03"}, {-4, "00:00"}};
    for (const auto& t : times) {
        EXPECT_EQ(openactions::passageTime(t.seconds), QString::fromUtf8(t.shown)) << t.seconds;
    }
}

} // namespace
} // namespace ql::test
