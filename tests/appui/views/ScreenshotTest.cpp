// Renders the main screens into PNG files under the build directory (QL_SCREENSHOT_DIR) with a
// Japanese font, so that a person can look at them. Each also checks what it shows.
#include "ViewsFixture.h"

#include "appui/views/DiagnosticsPanel.h"
#include "appui/views/MenuBarContentView.h"
#include "appui/views/RecordingDetailView.h"
#include "appui/views/RecordingListView.h"
#include "appui/views/SummarySection.h"
#include "appui/views/TranscriptSection.h"

#include <QApplication>
#include <QFontDatabase>
#include <QListWidget>
#include <QScrollArea>

namespace ql::test {
namespace {

class ScreenshotTest : public ViewsFixture
{
protected:
    void SetUp() override
    {
        ViewsFixture::SetUp();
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
        ASSERT_FALSE(image.isNull()) << path.toStdString();
        EXPECT_GT(image.width(), 100);
    }
    QFont m_oldFont;
};

TEST_F(ScreenshotTest, PanelWhileRecordingAndPaused)
{
    ASSERT_TRUE(QFontDatabase::families().contains("Noto Sans CJK JP")) << "install fonts-noto-cjk";
    vm->startObservingAudioLevels();
    views::MenuBarContentView panel(vm.get(), capture);
    panel.show();
    await(vm->startRecording());
    // Four seconds of the fake capture's synthetic levels, 100 ms apart.
    for (int i = 0; i <= 40; ++i) {
        capture->levelFeed.yield(FakeAudioCaptureService::levelSnapshot(i * 0.1, i * 0.1));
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
    const auto it =
        std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == sample.id; });
    ASSERT_NE(it, rows.end());
    window.list()->setCurrentRow(int(it - rows.begin()));
    ASSERT_TRUE(
        waitUntil([&] { return vm->summaryDocument().has_value() && window.detail() != nullptr; }));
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

} // namespace
} // namespace ql::test
