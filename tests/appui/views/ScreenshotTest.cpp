// Renders the main screens into PNG files under the build directory (QL_SCREENSHOT_DIR) with a
// Japanese font, so that a person can look at them. Each also checks what it shows.
#include "ViewsFixture.h"

#include "appui/views/DiagnosticsPanel.h"
#include "appui/views/LiveWaveformView.h"
#include "appui/views/MenuBarContentView.h"
#include "appui/views/RecordingDetailView.h"
#include "appui/views/RecordingListView.h"
#include "appui/views/StaticWaveformView.h"
#include "appui/views/SummarySection.h"
#include "appui/views/TranscriptListModel.h"
#include "appui/views/TranscriptSection.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>

namespace ql::test {
namespace {

// Shows the real views on the fixture's view model, drives them through the capture and
// transcription objects and the repository, and saves what they paint. Many updates arrive
// asynchronously, so the tests wait for the state they need before they check or render; a picture
// taken sooner could show a half-filled window. Each saved file is loaded again to prove that it
// holds an image. The Japanese font is set for the whole application before each test and taken
// back afterwards.
class ScreenshotTest : public ViewsFixture
{
protected:
    void SetUp() override
    {
        ViewsFixture::SetUp();
        // Read before the font is replaced. The application font is shared by the whole process,
        // so without the old value later tests in the same program would be laid out with this
        // one.
        m_oldFont = QApplication::font();
        QFont font(QStringLiteral("Noto Sans CJK JP"), 10);
        QApplication::setFont(font);
    }
    void TearDown() override
    {
        QApplication::setFont(m_oldFont);
        ViewsFixture::TearDown();
    }
    void expectSaved(const QString& path)
    {
        const QImage image(path);
        // A failed ASSERT leaves only this helper, not the calling test, which goes on to its next
        // step. A null image means that the file is missing or unreadable.
        ASSERT_FALSE(image.isNull()) << path.toStdString();
        EXPECT_GT(image.width(), 100);
    }
    // Renders a window at the size it has (no adjustment to its size hint).
    void saveAsIs(QWidget* widget, const QString& name)
    {
        // Twice the pixels with a device pixel ratio of 2 let the widget paint in its own
        // coordinates at double resolution: a window of 720 × 480 gives an image of 1440 × 960.
        QImage image(widget->size() * 2, QImage::Format_ARGB32);
        image.setDevicePixelRatio(2);
        // A new QImage is uninitialised, so without the fill any place the widget leaves unpainted
        // would hold arbitrary pixels.
        image.fill(widget->palette().color(QPalette::Window));
        widget->render(&image);
        const QString path = screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png");
        ASSERT_TRUE(image.save(path));
        expectSaved(path);
    }
    QFont m_oldFont;
};

TEST_F(ScreenshotTest, PanelWhileRecordingAndPaused)
{
    // Without this font Qt would silently substitute another one, and the Japanese text could come
    // out as empty boxes.
    ASSERT_TRUE(QFontDatabase::families().contains("Noto Sans CJK JP")) << "install fonts-noto-cjk";
    vm->startObservingAudioLevels();
    views::MenuBarContentView panel(vm.get(), capture);
    panel.show();
    await(vm->startRecording());
    // Four seconds of the fake capture's synthetic levels, 100 ms apart.
    for (int i = 0; i <= 40; ++i) {
        capture->levelFeed.yield(FakeAudioCaptureService::levelSnapshot(i * 0.1, i * 0.1));
        // One snapshot is sent and awaited at a time, so the count is exactly i + 1 and the view
        // model holds all 41 before the picture is taken.
        ASSERT_TRUE(waitUntil([&] { return vm->audioLevels().size() == qsizetype(i + 1); }));
    }
    EXPECT_EQ(panel.badgeText(), "録音中");
    expectSaved(saveScreenshot(&panel, "panel-recording"));
    await(vm->pauseRecording());
    EXPECT_EQ(panel.badgeText(), "一時停止");
    expectSaved(saveScreenshot(&panel, "panel-paused"));
    await(vm->stopRecording());
}

TEST_F(ScreenshotTest, LibraryWithTheSampleSelectedAndDiagnosticsExpanded)
{
    const Recording& sample = SampleData::recording();
    store(sample);
    await(repository->inner()->saveSegments(SampleData::segments(), sample.id));
    await(repository->inner()->saveSummary(SampleData::summary()));
    addRecording("週次定例ミーティング", 90, true, false);
    addRecording("採用面接（一次）", 300, false, false);
    transcription->setLocales({Locale("ja-JP"), Locale("en-US")});

    views::RecordingListView window(vm.get(), workspace);
    window.resize(1100, 900);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.list()->count() == 3; }));
    const auto rows = window.rows();
    // The list decides the order of the rows, so the sample is found by its id instead of by an
    // assumed position; its index in rows is then used as the list row.
    const auto it =
        std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == sample.id; });
    ASSERT_NE(it, rows.end());
    window.list()->setCurrentRow(int(it - rows.begin()));
    ASSERT_TRUE(
        waitUntil([&] { return vm->summaryDocument().has_value() && window.detail() != nullptr; }));
    // The diagnostics refresh has its own waiting condition, because a loaded summary does not
    // show that the refresh has ended too.
    ASSERT_TRUE(waitUntil([&] { return !window.detail()->diagnostics()->isRefreshing(); }));
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(window.detail()->summary()->body(), views::SummaryBody::cards);
    window.detail()->transcript()->setFullTextExpanded(true);
    expectSaved(saveScreenshot(&window, "library-sample-selected"));

    // The whole detail page, diagnostics open, rendered at its full height.
    views::RecordingDetailView* detail = window.detail();
    detail->diagnostics()->setExpanded(true);
    spin(std::chrono::milliseconds(20));
    EXPECT_TRUE(detail->diagnostics()->fileSectionShown());
    detail->resize(720, detail->sizeHint().height());
    expectSaved(saveScreenshot(detail->diagnostics(), "diagnostics-expanded"));
    expectSaved(saveScreenshot(detail, "detail-page"));
}

TEST_F(ScreenshotTest, LibraryAndPanelWithASixtyMinuteTranscript)
{
    const Recording r = addRecording("四半期レビュー（60 分）", 0, false, true);
    QList<TranscriptSegment> hour;
    for (int k = 0; k < 1200; ++k) { // one utterance every three seconds for an hour
        const auto source =
            k % 2 == 0 ? TranscriptSegment::Source::system : TranscriptSegment::Source::mic;
        // The last utterance starts at 1199 × 3 = 3597 s. Repeating the text one to three times
        // gives bubbles of different lengths, so the layout is not tested with uniform rows alone.
        hour << segment(r.id, k * 3.0,
                        QStringLiteral("%1 件目の発言です。進捗と課題を確認しました。")
                            .arg(k + 1)
                            .repeated(1 + k % 3),
                        true, source);
    }
    storeSegments(r, hour);

    views::RecordingListView window(vm.get(), workspace);
    window.resize(1100, 900);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.list()->count() == 1; }));
    window.list()->setCurrentRow(0);
    ASSERT_TRUE(waitUntil([&] {
        // The order of the conditions matters: the detail and then its bubble model can still be
        // null while the page is being filled.
        return window.detail() && window.detail()->transcript()->bubbleModel() &&
               window.detail()->transcript()->bubbleModel()->rowCount() == 1200;
    }));
    QListView* bubbles = window.detail()->transcript()->bubbleList();
    ASSERT_NE(bubbles, nullptr);
    // The list lays its rows out a batch at a time (again after each change of width): wait
    // until its height stops changing.
    auto waitLaidOut = [&] {
        // The scroll range cannot be -1, so the first reading does not count as unchanged.
        // Readings of 500, 900, 900, 900, 900 give the counts 0, 0, 1, 2, 3 and end the wait at
        // the fifth.
        int height = -1;
        for (int unchanged = 0; unchanged < 3;) {
            spin(std::chrono::milliseconds(100));
            const int now = bubbles->verticalScrollBar()->maximum();
            unchanged = now == height ? unchanged + 1 : 0;
            height = now;
        }
    };
    window.findChild<QScrollArea*>()->ensureWidgetVisible(bubbles);
    expectSaved(saveScreenshot(&window, "library-60-minute-transcript"));
    for (int i = 0; i < 2; ++i) { // scrolling may show the scroll bar: one more layout
        waitLaidOut();
        bubbles->scrollToBottom();
    }
    spin(std::chrono::milliseconds(50));
    // 1200 rows end at index 1199. visualRect uses the viewport's coordinates, so an intersection
    // means that at least part of the last bubble is visible.
    const QModelIndex last = bubbles->model()->index(1199, 0);
    EXPECT_TRUE(bubbles->viewport()->rect().intersects(bubbles->visualRect(last)))
        << "the end of the hour is reachable";
    expectSaved(saveScreenshot(&window, "library-60-minute-transcript-end"));
    // The transcript section at the size it has in the window (no re-layout before rendering).
    QWidget* section = window.detail()->transcript();
    QImage image(section->size() * 2, QImage::Format_ARGB32);
    image.setDevicePixelRatio(2);
    image.fill(section->palette().color(QPalette::Window));
    section->render(&image);
    const QString path = screenshotDir() + QStringLiteral("/transcript-60-minute-end.png");
    ASSERT_TRUE(image.save(path));
    expectSaved(path);

    views::MenuBarContentView panel(vm.get(), capture);
    panel.show();
    spin(std::chrono::milliseconds(20));
    expectSaved(saveScreenshot(&panel, "panel-idle"));
}

TEST_F(ScreenshotTest, PanelWithAnErrorWhileRecording)
{
    vm->startObservingAudioLevels();
    views::MenuBarContentView panel(vm.get(), capture);
    panel.show();
    await(vm->startRecording());
    for (int i = 0; i <= 40; ++i) {
        capture->levelFeed.yield(FakeAudioCaptureService::levelSnapshot(i * 0.1, i * 0.1));
        ASSERT_TRUE(waitUntil([&] { return vm->audioLevels().size() == qsizetype(i + 1); }));
    }
    expectSaved(saveScreenshot(&panel, "panel-before-error"));
    // The repeated sentence makes the message long enough to strain the panel's layout. No wait
    // follows, so the panel has to show the error by the time this call returns.
    vm->setLastError(
        QStringLiteral("一時停止に失敗しました: ") +
        QStringLiteral("書き込みに失敗しました（ディスクの空き容量が不足しています）。")
            .repeated(3));
    EXPECT_TRUE(panel.errorShown());
    expectSaved(saveScreenshot(&panel, "panel-error"));
    await(vm->stopRecording());
}

TEST_F(ScreenshotTest, DetailDuringRecordingAndRightAfterStop)
{
    vm->startObservingAudioLevels();
    // Set before the recording starts, because the wait below counts on the transcription
    // following this recording while it runs.
    vm->setTranscribesWhileRecording(true);
    views::RecordingListView window(vm.get(), workspace);
    window.resize(1100, 800);
    window.show();
    await(vm->startRecording());
    ASSERT_TRUE(waitUntil([&] { return transcription->following().size() == 1; }));
    const QUuid id = transcription->following().value(0);
    ASSERT_TRUE(waitUntil([&] { return window.rows().size() == 1; }));
    window.list()->setCurrentRow(0);
    ASSERT_TRUE(
        waitUntil([&] { return window.detail() && window.detail()->showsCaptureInProgress(); }));
    // Five minutes in: the other side speaks, the user listens.
    for (int i = 0; i <= 40; ++i) {
        // Runs from 296 s to 300 s, which gives the header text 5分0秒 below. The first 25
        // snapshots, up to 298.4 s, have a silent microphone; the remaining ones keep their
        // synthetic level.
        const double t = 296.0 + i * 0.1;
        AudioLevelSnapshot level = FakeAudioCaptureService::levelSnapshot(t, t);
        if (i < 25) {
            level.micPeak = level.micRMS = 0.0f;
        }
        capture->levelFeed.yield(level);
        ASSERT_TRUE(waitUntil([&] { return vm->sourceActivity().elapsedSec == t; }));
    }
    auto feed = transcription->followingFeed(id);
    feed.yield(TranscriptUpdate::of(segment(id, 12.0, QStringLiteral("それでは始めましょう。"),
                                            true, TranscriptSegment::Source::system)));
    feed.yield(TranscriptUpdate::of(segment(id, 15.0, QStringLiteral("よろしくお願いします。"))));
    ASSERT_TRUE(waitUntil([&] {
        return window.detail()->transcript()->bubbleModel() &&
               window.detail()->transcript()->bubbleModel()->rowCount() == 2;
    }));
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(window.detail()->headerDurationText(), "5分0秒");
    EXPECT_FALSE(window.detail()->liveWaveform()->micSilentShown()) << "listening is no fault";
    saveAsIs(&window, "detail-recording");

    // Copied while the recording is still selected, to get the paths of its two files. The tones
    // must be in place before the stop, since the detail page loads its waveforms from there
    // afterwards.
    const Recording inProgress = *vm->selectedRecording();
    writeTone(inProgress.micAudioURL, 0.88f);
    writeTone(inProgress.systemAudioURL, 0.5f);
    await(vm->stopRecording());
    ASSERT_TRUE(waitUntil([&] {
        // The detail is asked for again at each poll, so the condition does not hold on to a page
        // that the window may have replaced.
        views::RecordingDetailView* d = window.detail();
        return !d->showsCaptureInProgress() && !d->micWaveform()->isLoading() &&
               !d->micWaveform()->peaks().isEmpty() && !d->systemWaveform()->isLoading();
    }));
    spin(std::chrono::milliseconds(50));
    // 20 · log10(0.88) is about -1.11, shown with one decimal.
    EXPECT_EQ(window.detail()->micWaveform()->peakText(), "-1.1 dBFS");
    saveAsIs(&window, "detail-after-stop");
    feed.finish();
}

TEST_F(ScreenshotTest, SearchHitOpenedAtItsLineInTheSmallestWindow)
{
    const Recording r = addRecording("週次定例ミーティング", 0, false, true);
    QList<TranscriptSegment> lines;
    // Only the line at index 41, 820 s in, contains 展示会, so highlighting the first line or a
    // random one cannot pass the check below.
    for (int i = 0; i < 60; ++i) {
        lines << segment(
            r.id, 20.0 * i,
            i == 41 ? QStringLiteral("来月の展示会の準備について相談させてください。")
                    : QStringLiteral("%1 件目の発言です。進捗を確認しました。").arg(i + 1),
            true, i % 2 ? TranscriptSegment::Source::mic : TranscriptSegment::Source::system);
    }
    storeSegments(r, lines);
    addRecording("採用面接（一次）", 300, true, false);
    views::RecordingListView window(vm.get(), workspace);
    window.resize(720, 480);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.rows().size() == 2; }));
    window.searchField()->setText(QStringLiteral("展示会"));
    // The second recording does not contain the word, so the fall from two rows to one shows that
    // the search has taken effect before row 0 is selected.
    ASSERT_TRUE(waitUntil([&] { return window.rows().size() == 1; }));
    window.list()->setCurrentRow(0);
    ASSERT_TRUE(waitUntil([&] {
        return window.detail() &&
               window.detail()->transcript()->highlightedSegment() == std::optional(lines[41].id);
    }));
    spin(std::chrono::milliseconds(100));
    // A minimum size larger than 720 × 480 in the window or its content would have made the window
    // grow, and the picture would no longer show the small case.
    EXPECT_EQ(window.size(), QSize(720, 480));
    saveAsIs(&window, "search-hit-opened");
}

} // namespace
} // namespace ql::test
