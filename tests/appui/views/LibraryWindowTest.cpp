// The library window over the view model: rows and badges, placeholder, search, selection,
// the toolbar actions and the row menu.
#include "ViewsFixture.h"

#include "appui/views/CommonWidgets.h"
#include "appui/views/DiagnosticsPanel.h"
#include "appui/views/RecordingRow.h"
#include "appui/views/SummarySection.h"

#include "appui/views/MenuBarContentView.h"
#include "appui/views/RecordingDetailView.h"
#include "appui/views/RecordingListView.h"
#include "appui/views/TranscriptListModel.h"
#include "appui/views/TranscriptSection.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QScopeGuard>
#include <QScrollArea>
#include <QTemporaryDir>

namespace ql::test {
namespace {

using Op = ScriptedRepository::Op;
using views::RecordingListView;
using namespace std::chrono_literals;

// Finds a button of the box by its exact visible text, so the tests click what a user would read.
// A label that matches nothing yields a test failure and a null pointer.
QAbstractButton* button(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == text) {
            return b;
        }
    }
    // ADD_FAILURE records the failure and carries on. The fatal ASSERT macros return without a
    // value, which a function returning a pointer cannot do.
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// Adds the window to the view model, repository, transcription and workspace doubles that the
// tests take from ViewsFixture. Tests fill the repository first, then open the window, then wait
// for its rows.
class LibraryWindowTest : public ViewsFixture
{
protected:
    // Returns with the window already shown, but its rows arrive later through the event loop, so
    // callers wait with waitUntil before they read rows(). The caller owns the window, and leaving
    // the test's scope destroys it.
    std::unique_ptr<RecordingListView> openWindow()
    {
        auto window = std::make_unique<RecordingListView>(vm.get(), workspace);
        window->show();
        return window;
    }
};

TEST_F(LibraryWindowTest, EmptyLibraryShowsThePlaceholders)
{
    auto window = openWindow();
    // Waiting for the load to be requested matters here: an empty list looks the same before and
    // after loading, so the placeholders alone would not tell whether it had happened.
    ASSERT_TRUE(waitUntil([&] { return repository->calls(Op::listWithStatus) == 1; }))
        << "showing the window loads the list";
    EXPECT_TRUE(window->listPlaceholderShown());
    EXPECT_TRUE(window->detailPlaceholderShown());
    EXPECT_FALSE(window->retryAllAction()->isEnabled());
    EXPECT_TRUE(window->refreshAction()->isEnabled());
}

TEST_F(LibraryWindowTest, RowsShowTitleDateDurationAndStatus)
{
    // The two flags say whether a transcript and a summary are stored, and the status texts below
    // follow from them: both set gives the completed text, only the first gives transcribed,
    // neither gives not transcribed. The number sets the order, since 0 comes out as the first
    // row.
    const Recording done = addRecording("完了した会議", 0, true, true);
    const Recording half = addRecording("文字起こしだけ", 60, true, false);
    const Recording fresh = addRecording("未処理", 120, false, false);
    auto window = openWindow();
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 3; }));
    const auto rows = window->rows();
    EXPECT_FALSE(window->listPlaceholderShown());
    EXPECT_EQ(rows[0].first, done.id) << "newest first, as listed";
    // Pins the whole row text once, in the order title, date, duration, status. The other two rows
    // check only the status at the end.
    EXPECT_EQ(rows[0].second, "完了した会議, 2026/03/02 10:00, 30分0秒, 文字起こしと要約が完了");
    EXPECT_TRUE(rows[1].second.endsWith(", 文字起こし済み"));
    EXPECT_TRUE(rows[2].second.endsWith(", 文字起こし未実行"));
    EXPECT_TRUE(window->retryAllAction()->isEnabled()) << "one recording is pending";
    Q_UNUSED(half);
    Q_UNUSED(fresh);
}

TEST_F(LibraryWindowTest, RetryAllIsDisabledWhileTranscribingOrWhenNothingIsPending)
{
    const Recording fresh = addRecording("未処理", 0, false, false);
    auto window = openWindow();
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 1; }));
    EXPECT_TRUE(window->retryAllAction()->isEnabled());
    // The scripted run does not end until the test calls finish() on its feed, so the state while
    // transcribing can be observed without racing against completion.
    vm->transcribeRecording(fresh); // held open by the scripted transcription
    ASSERT_TRUE(waitUntil([&] { return !window->retryAllAction()->isEnabled(); }));
    EXPECT_TRUE(window->rows()[0].second.endsWith(", 文字起こし中"))
        << "the badge follows running work at once";
    // One segment and then the end of the stream completes the run with a transcript that is not
    // empty, which leaves no recording pending.
    transcription->feed(fresh.id).yield(segment(fresh.id, 0, "はい"));
    transcription->feed(fresh.id).finish();
    ASSERT_TRUE(waitUntil([&] { return vm->transcribingIDs().isEmpty(); }));
    // The refresh is awaited so that the list has reloaded with the stored result before the
    // action is checked.
    await(vm->refreshList());
    EXPECT_FALSE(window->retryAllAction()->isEnabled()) << "everything is transcribed now";
}

TEST_F(LibraryWindowTest, SearchTextSearchesAndClearingReloads)
{
    addRecording("週次定例", 0, false, false);
    addRecording("採用面接", 10, false, false);
    auto window = openWindow();
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 2; }));
    // The list may be loaded more than once by now, so the later check compares against this count
    // instead of a fixed number.
    const int listsBefore = repository->calls(Op::listWithStatus);

    window->searchField()->setText("定例");
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 1; }));
    EXPECT_EQ(repository->calls(Op::search), 1);

    // The text is not trimmed: a single space counts as a search and raises the counter from 1 to
    // 2. Only a truly empty field takes the reload path below.
    window->searchField()->setText(" ");
    ASSERT_TRUE(waitUntil([&] { return repository->calls(Op::search) == 2; }))
        << "a blank is searched as is";

    window->searchField()->clear();
    // Two rows again, the search counter still at 2 and one more list call together prove that
    // clearing reloads through listWithStatus.
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 2; }));
    EXPECT_EQ(repository->calls(Op::search), 2) << "an empty text reloads instead of searching";
    EXPECT_EQ(repository->calls(Op::listWithStatus), listsBefore + 1);
}

TEST_F(LibraryWindowTest, SearchShowsTheMatchingLineAndSaysWhenNothingMatches)
{
    const Recording talk = addRecording("週次定例", 0, false, false);
    // Only this recording has the search word in its transcript; the other has it in its title.
    // Both therefore match, but only the first has a line to quote.
    storeSegments(talk, {segment(talk.id, 0.0, QStringLiteral("来月の展示会の準備について"))});
    addRecording("展示会 反省会", 10, false, false);
    auto window = openWindow();
    EXPECT_EQ(window->searchField()->placeholderText(), "タイトル・文字起こしを検索");
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 2; }));
    // Collects the excerpt of each row in list order. A row without a RecordingRow widget gives
    // "?", so it cannot pass for a row whose excerpt is empty.
    const auto excerpts = [&] {
        QStringList out;
        for (int i = 0; i < window->list()->count(); ++i) {
            auto* row = qobject_cast<views::RecordingRow*>(
                window->list()->itemWidget(window->list()->item(i)));
            out << (row ? row->excerptText() : QStringLiteral("?"));
        }
        return out;
    };
    EXPECT_EQ(excerpts(), (QStringList{"", ""}));

    window->searchField()->setText("展示会");
    // Waits on the excerpts, not on the row count: both recordings match, so there are two rows
    // before and after the search and the count would not show that the result has arrived.
    ASSERT_TRUE(waitUntil([&] {
        return excerpts() == QStringList{"来月の展示会の準備について", ""};
    })) << excerpts().join('|').toStdString();
    // The quoted line is also appended to the row's text, after the status. value(0) yields a
    // default entry on an empty list, so the check fails instead of reading out of range.
    EXPECT_TRUE(window->rows().value(0).second.endsWith(", 来月の展示会の準備について"));

    // This word occurs in no title and no transcript. The result must be the no-match card naming
    // the query, which is distinct from the placeholder for an empty library.
    window->searchField()->setText("見本市");
    ASSERT_TRUE(waitUntil([&] { return window->noMatchShown(); }));
    EXPECT_EQ(window->noMatchCard()->title(), "一致する録音はありません");
    EXPECT_TRUE(window->noMatchCard()->description().contains("見本市"));
    EXPECT_FALSE(window->listPlaceholderShown()) << "the library is not empty";

    window->searchField()->clear();
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 2; }));
    EXPECT_FALSE(window->noMatchShown());
    EXPECT_EQ(excerpts(), (QStringList{"", ""}));
}

TEST_F(LibraryWindowTest, ASearchHitOpensAtItsLineHighlighted)
{
    // With its minutes: nothing runs for it that would reload the list behind the search.
    const Recording r = addRecording("週次定例", 0, false, true);
    // Sixty lines, of which only index 47 contains the search word. It lies far enough down that a
    // small window cannot show it without scrolling.
    QList<TranscriptSegment> lines;
    for (int i = 0; i < 60; ++i) {
        lines.append(segment(r.id, 20.0 * i,
                             i == 47 ? QStringLiteral("来月の展示会の準備について")
                                     : QStringLiteral("雑談その%1です").arg(i)));
    }
    storeSegments(r, lines);
    auto window = openWindow();
    window->resize(720, 480);
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 1; }));
    window->searchField()->setText("展示会");
    // The row count stays at 1 throughout, so it cannot signal that the search has taken effect.
    // The selection must come after the view model has the query, because the line to highlight is
    // derived from it.
    ASSERT_TRUE(waitUntil([&] { return vm->searchQuery() == QStringLiteral("展示会"); }));
    window->list()->setCurrentRow(0);

    // The detail does not exist until the selection has been handled, hence the null check before
    // the highlighted segment is compared.
    ASSERT_TRUE(waitUntil([&] {
        return window->detail() &&
               window->detail()->transcript()->highlightedSegment() == std::optional(lines[47].id);
    }));
    views::TranscriptSection* transcript = window->detail()->transcript();
    ASSERT_TRUE(waitUntil([&] { return transcript->bubbleList() != nullptr; }));
    // Lets pending layout and scrolling run before any geometry is read.
    spin(50ms);
    QListView* list = transcript->bubbleList();
    // Model rows follow the order of the stored segments, so row 47 is the matching line.
    const QModelIndex hit = transcript->bubbleModel()->index(47);
    EXPECT_TRUE(hit.data(views::TranscriptListModel::isHighlightedRole).toBool());
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualRect(hit).center()))
        << "the matching line is scrolled into the list's sight";
    QScrollArea* page = nullptr;
    // The transcript's list scrolls inside a page that scrolls as well. This climbs from the
    // section to the nearest enclosing QScrollArea, since the hit must be visible in both.
    for (QWidget* w = transcript; w && !page; w = w->parentWidget()) {
        page = qobject_cast<QScrollArea*>(w);
    }
    ASSERT_NE(page, nullptr);
    // visualRect() is in the list viewport's coordinates, and mapTo() carries its centre into
    // those of the page's viewport. That works only because the page's viewport is an ancestor of
    // the list.
    EXPECT_TRUE(waitUntil([&] {
        const QPoint centre =
            list->viewport()->mapTo(page->viewport(), list->visualRect(hit).center());
        return page->viewport()->rect().contains(centre);
    })) << "and into the page's";

    // A search that matched only the title opens the recording as it is.
    window->searchField()->setText("週次");
    ASSERT_TRUE(waitUntil([&] { return vm->searchQuery() == QStringLiteral("週次"); }));
    // Row 0 may still be current, and setting the same row again would signal no change. Going
    // through -1 and waiting for the selection to clear makes the next line a real new selection.
    window->list()->setCurrentRow(-1);
    ASSERT_TRUE(waitUntil([&] { return !vm->selectedRecording(); }));
    window->list()->setCurrentRow(0);
    ASSERT_TRUE(waitUntil([&] { return vm->selectedRecording().has_value(); }));
    // The absence of a highlight cannot be waited for, so this gives a late one time to appear
    // before the check.
    spin(50ms);
    EXPECT_EQ(window->detail()->transcript()->highlightedSegment(), std::nullopt);
}

// The shown buttons under `root` that do not lie whole within the width of `viewport`, or are
// narrower than their text needs, one a line (empty when there are none).
std::string buttonsCutOff(const QWidget* root, const QWidget* viewport)
{
    QStringList out;
    for (const QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
        // Skips buttons hidden somewhere below root and those without any width, as neither can be
        // seen cut off.
        if (!b->isVisibleTo(root) || b->width() == 0) {
            continue;
        }
        // Gives the button's rectangle in viewport coordinates. Both corners are mapped to the
        // common window and subtracted, so the viewport need not be an ancestor of the button.
        const QRect inView(b->mapTo(viewport->window(), QPoint(0, 0)) -
                               viewport->mapTo(viewport->window(), QPoint(0, 0)),
                           b->size());
        // Only the horizontal extent counts, because the page may scroll vertically.
        // QRect::right() is left + width - 1: in a viewport 100 wide, a button 10 wide at 90 ends
        // at 99 and fits, while at 91 it ends at 100 and is reported.
        if (inView.left() < 0 || inView.right() >= viewport->width() ||
            b->width() < b->minimumSizeHint().width()) {
            out << QStringLiteral("%1 [%2] at %3..%4 of %5, %6 px of %7")
                       .arg(b->text(), b->toolTip())
                       .arg(inView.left())
                       .arg(inView.right())
                       .arg(viewport->width())
                       .arg(b->width())
                       .arg(b->minimumSizeHint().width());
        }
    }
    return out.join(QLatin1Char('\n')).toStdString();
}

TEST_F(LibraryWindowTest, TheSmallestWindowCutsNoButtonOfTheDetail)
{
    const Recording r = addRecording(
        "とても長いタイトルの四半期レビュー会議（営業部と開発部の合同）", 0, true, true);
    // As on a Japanese desktop: its CJK font, at the sizes desktops use.
    const QFont oldFont = QApplication::font();
    // The application font is shared by the whole process. The guard puts it back even when an
    // ASSERT leaves the test early, so later tests are not measured with this one.
    const auto restore = qScopeGuard([&] { QApplication::setFont(oldFont); });
    for (const int points : {10, 12}) {
        SCOPED_TRACE(points);
        // Set before the window is created, so that its widgets are built and laid out with this
        // font from the start.
        QApplication::setFont(QFont(QStringLiteral("Noto Sans CJK JP"), points));
        auto window = openWindow();
        window->resize(720, 480);
        ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 1; }));
        window->setSelectedID(r.id);
        // Waits for both the summary and the transcript, so that the sections are measured with
        // their contents and not while still loading.
        ASSERT_TRUE(waitUntil([&] {
            return window->detail() && vm->summaryDocument().has_value() &&
                   window->detail()->transcript()->bubbleModel() != nullptr;
        }));
        // Opens the sections that are folded by default in this test, so that their buttons are
        // visible and take part in the check.
        window->detail()->diagnostics()->setExpanded(true);
        window->detail()->transcript()->setFullTextExpanded(true);
        window->detail()->summary()->regenerateButton()->click(); // shows the hint field
        ASSERT_TRUE(window->detail()->summary()->hintFieldShown());
        auto* page = window->findChild<QScrollArea*>();
        ASSERT_NE(page, nullptr);
        // Layout settles over several turns of the event loop, so the check is repeated for up to
        // two seconds. On failure the message lists the buttons that are still cut off.
        EXPECT_TRUE(
            waitUntil([&] { return buttonsCutOff(window->detail(), page->viewport()).empty(); },
                      std::chrono::seconds(2)))
            << buttonsCutOff(window->detail(), page->viewport());
        EXPECT_LE(window->detail()->width(), page->viewport()->width())
            << "the page wraps rather than running off to the right";
        // A minimum size larger than this would have made the window grow, and the checks above
        // would then have measured a roomier window than intended.
        EXPECT_EQ(window->size(), QSize(720, 480));
        EXPECT_TRUE(window->detail()->summary()->heading()->isNarrow());
        window->resize(1400, 900);
        EXPECT_TRUE(waitUntil([&] { return !window->detail()->summary()->heading()->isNarrow(); }))
            << "room enough: one line again";
        window->close();
    }
}

TEST_F(LibraryWindowTest, SelectingARowSelectsInTheViewModelAndShowsTheDetail)
{
    const Recording r = addRecording("定例", 0, true, true);
    auto window = openWindow();
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 1; }));
    window->list()->setCurrentRow(0);
    // Both conditions are needed: the recording can be selected before its segments are loaded.
    // addRecording stored two segments for it.
    ASSERT_TRUE(waitUntil([&] { return vm->selectedRecording() && vm->segments().size() == 2; }));
    EXPECT_EQ(vm->selectedRecording()->id, r.id);
    EXPECT_FALSE(window->detailPlaceholderShown());
    ASSERT_NE(window->detail(), nullptr);
    EXPECT_EQ(window->detail()->title(), "定例");

    // A selection whose recording has left the list clears the selection instead.
    window->setSelectedID(QUuid::createUuid());
    // A fresh random id matches no recording. These checks do not wait, so the selection, segments
    // and detail must be cleared by the time setSelectedID returns.
    EXPECT_FALSE(vm->selectedRecording().has_value());
    EXPECT_TRUE(vm->segments().isEmpty());
    EXPECT_TRUE(window->detailPlaceholderShown());
}

TEST_F(LibraryWindowTest, ClosingTheWindowForgetsItsSearchAndSelection)
{
    addRecording("週次定例", 0, true, true);
    addRecording("採用面接", 10, true, true);
    auto window = openWindow();
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 2; }));
    window->searchField()->setText("定例");
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 1; }));
    window->list()->setCurrentRow(0);
    ASSERT_TRUE(waitUntil([&] { return vm->selectedRecording().has_value(); }));

    // The same window object is closed and shown again, so anything it remembered would still be
    // there. The search field and selection are checked without waiting; only the reload of the
    // rows may take time.
    window->close();
    window->show();

    EXPECT_TRUE(window->searchField()->text().isEmpty());
    EXPECT_FALSE(window->selectedID());
    EXPECT_FALSE(vm->selectedRecording());
    EXPECT_TRUE(window->detailPlaceholderShown());
    EXPECT_TRUE(waitUntil([&] { return window->rows().size() == 2; }))
        << "the list shows every recording, as the empty search field says";
}

// Two-line hints (placeholders' descriptions, the full text's note) get the height of all their
// lines, at the window's smallest width and at a common one.
TEST_F(LibraryWindowTest, HintsWrapToTheirFullHeight)
{
    // Set once before the first window opens, so that both sizes run with the summary model
    // reported as not ready.
    summary->availabilityAnswer =
        SummaryAvailability::unavailable(SummaryAvailability::UnavailableReason::modelNotReady);
    for (const QSize size : {QSize(720, 480), QSize(1100, 800)}) {
        SCOPED_TRACE(size.width());
        auto window = openWindow();
        window->resize(size);
        // The repository and its call counter outlive the window of the first size, hence at least
        // one call and not exactly one.
        ASSERT_TRUE(waitUntil([&] { return repository->calls(Op::listWithStatus) >= 1; }));
        spin(std::chrono::milliseconds(20));
        if (window->rows().isEmpty()) {
            EXPECT_TRUE(window->listPlaceholderShown());
            EXPECT_TRUE(window->detailPlaceholderShown());
            expectHintsShownWhole(window.get());
        }

        // A recording without speech: the transcript's and the minutes' placeholders.
        const Recording silent = addRecording("無音の会議", 0, false, false);
        // An empty script makes the transcription end without segments. It has to be in place
        // before the refresh and the selection, as nothing here starts the transcription
        // explicitly.
        transcription->script(silent.id, {});
        await(vm->refreshList());
        window->setSelectedID(silent.id);
        // The id must be among the empty transcripts and no run may be active, otherwise the hints
        // could be measured while progress is still shown.
        ASSERT_TRUE(waitUntil([&] {
            return window->detail() && vm->emptyTranscriptIDs().contains(silent.id) &&
                   !vm->isTranscribing();
        }));
        expectHintsShownWhole(window.get());

        // A transcript without minutes: the full text's note and the minutes' placeholder.
        const Recording spoken = addRecording("定例", 5, true, false);
        await(vm->refreshList());
        window->setSelectedID(spoken.id);
        ASSERT_TRUE(waitUntil([&] {
            return window->detail() && window->detail()->transcript()->bubbleModel() != nullptr;
        }));
        // The note belongs to the full text and has to be unfolded before its height can be
        // checked.
        window->detail()->transcript()->setFullTextExpanded(true);
        expectHintsShownWhole(window.get());

        window->close();
        // Both recordings are removed so that the next size begins with an empty library, which is
        // what brings up the empty-library placeholders again.
        await(vm->deleteRecording(silent));
        await(vm->deleteRecording(spoken));
    }
}

// In the smallest window a long transcript's list stays inside the page's visible part: the
// whole list, with its own scroll bar, can be brought into view at once.
TEST_F(LibraryWindowTest, ALongTranscriptFitsTheVisiblePageInTheSmallestWindow)
{
    const Recording r = addRecording("長い会議", 0, false, false);
    QList<TranscriptSegment> many;
    // Two hundred lines, alternating between system (even k) and microphone (odd k), far more than
    // the window can show at once.
    for (int k = 0; k < 200; ++k) {
        many << segment(r.id, k * 3.0, QStringLiteral("%1 件目の発言です。").arg(k + 1), true,
                        k % 2 ? TranscriptSegment::Source::mic : TranscriptSegment::Source::system);
    }
    storeSegments(r, many);
    auto window = openWindow();
    window->resize(720, 480);
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 1; }));
    window->setSelectedID(r.id);
    // Waits for all 200 rows, because a partly filled list could be short simply for lack of
    // content.
    ASSERT_TRUE(waitUntil([&] {
        return window->detail() && window->detail()->transcript()->bubbleModel() &&
               window->detail()->transcript()->bubbleModel()->rowCount() == 200;
    }));
    QListView* list = window->detail()->transcript()->bubbleList();
    auto* page = window->findChild<QScrollArea*>();
    ASSERT_NE(page, nullptr);
    // The list must shrink to the page's visible height but not below kMinListHeight, where it
    // would be too small to use.
    EXPECT_TRUE(waitUntil([&] {
        return list->height() <= page->viewport()->height() &&
               list->height() >= views::TranscriptSection::kMinListHeight;
    })) << list->height()
        << " px of list in " << page->viewport()->height() << " px of page";

    window->resize(1100, 1000); // room enough: the list takes its full height again
    // Shows that the smaller height was not permanent: after enlarging the window the list grows
    // back to at least kMaxListHeight.
    EXPECT_TRUE(waitUntil([&] {
        return list->height() >= views::TranscriptSection::kMaxListHeight;
    })) << list->height();
}

TEST_F(LibraryWindowTest, TitlesModelOutputAndErrorsAreShownAsPlainText)
{
    // Texts that look like markup: each must show as written, never as rich text.
    Recording r = recording("<b>太字の会議</b>", 0);
    store(r);
    storeSegments(r, {segment(r.id, 0, "<i>発話</i>")});
    // Each field carries a different tag, so a text missing from the labels points to the one
    // field that was not shown as written.
    const SummaryDocument summary{
        r.id,
        "<h1>概要</h1>",
        {"<u>決定</u>"},
        {ActionItem{"<s>作業</s>", QStringLiteral("<font color=red>担当</font>"), std::nullopt}},
        {"<em>問い</em>"},
        {"<a href='x'>確認</a>"},
        QDateTime(QDate(2026, 3, 2), QTime(12, 0))};
    await(repository->inner()->saveSummary(summary));
    auto window = openWindow();
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 1; }));
    window->list()->setCurrentRow(0);
    ASSERT_TRUE(waitUntil([&] { return vm->summaryDocument().has_value(); }));
    await(vm->select(r)); // the selection's own steps are over (they clear the error)
    // The panel is a second top-level widget on the same view model and not a child of the window,
    // so the search below needs it as a root of its own.
    views::MenuBarContentView panel(vm.get(), capture);
    vm->setLastError(QStringLiteral("<b>エラー</b>: 失敗"));
    spin(std::chrono::milliseconds(20));

    const QStringList expected{"<b>太字の会議</b>",
                               "<h1>概要</h1>",
                               "<u>決定</u>",
                               "<s>作業</s>",
                               "<font color=red>担当</font>",
                               "<em>問い</em>",
                               "<a href='x'>確認</a>",
                               "<b>エラー</b>: 失敗"};
    QStringList shown;
    for (QWidget* root : std::initializer_list<QWidget*>{window.get(), &panel}) {
        // findChildren also returns labels that are hidden, so the panel need not be shown.
        for (QLabel* label : root->findChildren<QLabel*>()) {
            if (!label->text().contains(QLatin1Char('<'))) {
                continue;
            }
            // QLabel defaults to Qt::AutoText, which renders text that looks like markup as rich
            // text. The format is therefore checked on each label containing "<", including any
            // beyond the expected list.
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            shown << label->text();
        }
    }
    // The format check alone would pass if a label were absent, so each expected text must also
    // have been found unchanged.
    for (const QString& text : expected) {
        EXPECT_TRUE(shown.contains(text)) << "not shown as written: " << text.toStdString();
    }
}

TEST_F(LibraryWindowTest, RowMenuOpensTheNearestFolderAndDeletes)
{
    // Only the temporary directory itself exists. Neither Recordings nor GONE is created, which
    // makes this directory the nearest existing ancestor of both audio files.
    QTemporaryDir root;
    Recording r = recording("消す会議");
    r.micAudioURL = QUrl::fromLocalFile(root.path() + "/Recordings/GONE/mic.m4a");
    r.systemAudioURL = QUrl::fromLocalFile(root.path() + "/Recordings/GONE/system.m4a");
    store(r);
    auto window = openWindow();
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 1; }));
    // The caller owns the menu. Its actions are triggered directly, without popping it up.
    std::unique_ptr<QMenu> menu(window->makeRowMenu(r));
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "ファイルマネージャ で開く");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), "削除");
    actions[0]->trigger();
    // Comparing the whole list also proves that one folder was opened, although the recording has
    // two audio files.
    EXPECT_EQ(workspace->opened, QStringList{root.path()})
        << "the folder is gone, its nearest ancestor opens";
    actions[2]->trigger();
    // The box can be read right after trigger(), so asking does not block. The deletion goes on
    // from the box's buttons.
    QMessageBox* asked = window->deleteConfirmation();
    ASSERT_NE(asked, nullptr) << "deleting asks first";
    EXPECT_EQ(asked->text(), "「消す会議」を削除します。音声ファイルも削除され、元に戻せません。");
    button(asked, "キャンセル")->click();
    // A removal would run through the event loop, so it gets time to show up before the check that
    // none happened.
    spin(50ms);
    EXPECT_EQ(repository->calls(Op::remove), 0) << "a cancelled delete removes nothing";
    EXPECT_EQ(window->rows().size(), 1);

    actions[2]->trigger();
    ASSERT_NE(window->deleteConfirmation(), nullptr) << "it asks again next time";
    // The box is fetched anew, because the earlier pointer belongs to the question already
    // answered.
    button(window->deleteConfirmation(), "削除")->click();
    ASSERT_TRUE(waitUntil([&] { return window->rows().isEmpty(); }));
    EXPECT_TRUE(window->listPlaceholderShown());
    EXPECT_EQ(repository->calls(Op::remove), 1);
}

TEST_F(LibraryWindowTest, DeletingSeveralAsksOnceForAll)
{
    const Recording a = addRecording("定例", 30, false, false);
    const Recording b = addRecording("面談", 20, false, false);
    const Recording c = addRecording("残す", 10, false, false);
    auto window = openWindow();
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 3; }));
    // Items carry their recording's id under Qt::UserRole. Selecting by id leaves out the third
    // recording whatever order the rows have.
    for (int i = 0; i < window->list()->count(); ++i) {
        const QUuid id = window->list()->item(i)->data(Qt::UserRole).toUuid();
        window->list()->item(i)->setSelected(id != c.id);
    }
    ASSERT_EQ(window->selectedRecordings().size(), 2);

    // The menu is made for one of the two selected rows, so deleting applies to the whole
    // selection. The text then gives the number, and the titles move to the informative text.
    std::unique_ptr<QMenu> menu(window->makeRowMenu(a));
    menu->actions().last()->trigger();
    QMessageBox* asked = window->deleteConfirmation();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->text(), "2 件の録音を削除します。音声ファイルも削除され、元に戻せません。");
    EXPECT_TRUE(asked->informativeText().contains("「定例」") &&
                asked->informativeText().contains("「面談」"))
        << asked->informativeText().toStdString();
    // Triggered again while the first box is still open: no second box may appear, and the first
    // must stay usable for the click below.
    menu->actions().last()->trigger();
    EXPECT_EQ(window->findChildren<QMessageBox*>().size(), 1) << "one question at a time";
    button(asked, "削除")->click();
    ASSERT_TRUE(waitUntil([&] { return window->rows().size() == 1; }));
    EXPECT_EQ(window->rows().first().first, c.id);
    // One question, but still one repository call for each deleted recording.
    EXPECT_EQ(repository->calls(Op::remove), 2);

    // A row outside the selection is deleted alone.
    std::unique_ptr<QMenu> single(window->makeRowMenu(c));
    // With nothing selected, the menu must still act on the recording it was made for.
    window->list()->clearSelection();
    single->actions().last()->trigger();
    ASSERT_NE(window->deleteConfirmation(), nullptr);
    EXPECT_EQ(window->deleteConfirmation()->text(),
              "「残す」を削除します。音声ファイルも削除され、元に戻せません。");
    // Rejecting the box stands for a cancel, so the count stays at the two earlier removals.
    window->deleteConfirmation()->reject();
    spin(50ms);
    EXPECT_EQ(repository->calls(Op::remove), 2);
}

} // namespace
} // namespace ql::test
