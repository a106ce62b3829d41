// The library window while a meeting is recorded and right after 停止: the selected capture
// shows its live levels, growing length and transcript, and turns into the finished files' view
// without being selected again; silence warns only when it is no turn-taking.
#include "ViewsFixture.h"

#include "appui/model/Formatting.h"
#include "appui/views/LiveWaveformView.h"
#include "appui/views/RecordingDetailView.h"
#include "appui/views/RecordingListView.h"
#include "appui/views/StaticWaveformView.h"
#include "appui/views/TranscriptListModel.h"
#include "appui/views/TranscriptSection.h"

#include <QListWidget>

namespace ql::test {
namespace {

using namespace std::chrono_literals;
using views::RecordingListView;

class CaptureInProgressTest : public ViewsFixture
{
protected:
    void SetUp() override
    {
        ViewsFixture::SetUp();
        vm->startObservingAudioLevels(); // as the scene does
        vm->setTranscribesWhileRecording(true);
    }
    // Starts a capture transcribed while it runs and selects its row; returns its id.
    QUuid startAndSelect(RecordingListView& window)
    {
        await(vm->startRecording());
        EXPECT_TRUE(waitUntil([&] { return transcription->following().size() == 1; }));
        const QUuid id = transcription->following().value(0);
        EXPECT_TRUE(waitUntil([&] { return window.rows().size() == 1; }));
        window.list()->setCurrentRow(0);
        EXPECT_TRUE(waitUntil([&] {
            return vm->selectedRecording() && vm->selectedRecording()->id == id &&
                   window.detail() && window.detail()->showsCaptureInProgress();
        }));
        return id;
    }
    void level(double elapsed, float micPeak, float systemPeak)
    {
        capture->levelFeed.yield({elapsed, micPeak / 2, micPeak, systemPeak / 2, systemPeak});
        ASSERT_TRUE(waitUntil([&] { return vm->sourceActivity().elapsedSec == elapsed; }));
    }
};

TEST_F(CaptureInProgressTest, TheSelectedCaptureKeepsItsViewThroughStopAndShowsTheFilesPeaks)
{
    RecordingListView window(vm.get(), workspace);
    window.show();
    const QUuid id = startAndSelect(window);
    views::RecordingDetailView* detail = window.detail();
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->liveWaveform()->isVisibleTo(detail));
    EXPECT_FALSE(detail->micWaveform()->isVisibleTo(detail)) << "its files are still growing";

    // Its length grows in the header and in its row.
    level(65.0, 0.6f, 0.0f);
    EXPECT_TRUE(waitUntil([&] { return detail->headerDurationText() == "1分5秒"; }))
        << detail->headerDurationText().toStdString();
    EXPECT_TRUE(waitUntil([&] { return window.rows().value(0).second.contains("1分5秒"); }))
        << window.rows().value(0).second.toStdString();
    level(125.0, 0.6f, 0.0f);
    EXPECT_TRUE(waitUntil([&] { return detail->headerDurationText() == "2分5秒"; }));

    // Its transcript grows.
    auto feed = transcription->followingFeed(id);
    feed.yield(TranscriptUpdate::of(segment(id, 3.0, QStringLiteral("始めます"))));
    ASSERT_TRUE(waitUntil([&] {
        return detail->transcript()->bubbleModel() &&
               detail->transcript()->bubbleModel()->rowCount() == 1;
    }));

    const Recording inProgress = *vm->selectedRecording();
    writeTone(inProgress.micAudioURL, 0.88f);    // -1.1 dBFS
    writeTone(inProgress.systemAudioURL, 0.25f); // -12.0 dBFS
    await(vm->stopRecording());

    ASSERT_TRUE(waitUntil([&] {
        return !detail->showsCaptureInProgress() && !detail->micWaveform()->isLoading() &&
               !detail->systemWaveform()->isLoading() && !detail->micWaveform()->peaks().isEmpty();
    }));
    EXPECT_EQ(window.detail(), detail) << "the same page, not selected again";
    ASSERT_TRUE(vm->selectedRecording());
    EXPECT_EQ(vm->selectedRecording()->id, id);
    EXPECT_FALSE(detail->liveWaveform()->isVisibleTo(detail));
    EXPECT_TRUE(detail->micWaveform()->isVisibleTo(detail));
    EXPECT_EQ(detail->micWaveform()->peakText(), "-1.1 dBFS");
    EXPECT_EQ(detail->systemWaveform()->peakText(), "-12.0 dBFS");
    EXPECT_FALSE(detail->micWaveform()->silentWarningShown());
    EXPECT_FALSE(detail->systemWaveform()->silentWarningShown());
    EXPECT_EQ(detail->headerDurationText(),
              format::spokenDurationText(vm->selectedRecording()->duration()))
        << "the stored length";
    feed.finish();
}

// Turn-taking is no fault: the side that listens is silent for a while. A side never heard since
// the capture began, or not for minutes, is.
TEST_F(CaptureInProgressTest, SilenceWarnsOnlyWhenItIsNoTurn)
{
    RecordingListView window(vm.get(), workspace);
    window.show();
    startAndSelect(window);
    views::LiveWaveformView* live = window.detail()->liveWaveform();
    struct Step
    {
        double elapsed;
        float mic;
        float system;
        bool micWarned;
        bool systemWarned;
        const char* what;
    };
    const Step steps[] = {
        {0.5, 0.0f, 0.0f, false, false, "both quiet at the very start"},
        {4.0, 0.5f, 0.0f, false, false, "the other side not heard yet, within the grace"},
        {15.0, 0.5f, 0.0f, false, true, "the other side never heard since the start"},
        {16.0, 0.0f, 0.4f, false, false, "the other side speaks, the user listens"},
        {60.0, 0.0f, 0.4f, false, false, "a long turn of the other side"},
        {16.0 + 130.0, 0.0f, 0.4f, true, false, "the user not heard for minutes"},
    };
    for (const Step& s : steps) {
        level(s.elapsed, s.mic, s.system);
        EXPECT_EQ(live->micSilentShown(), s.micWarned) << s.what;
        EXPECT_EQ(live->systemSilentShown(), s.systemWarned) << s.what;
    }
    EXPECT_EQ(live->micLevelText(), "-∞ dB") << "the level itself is still shown";
}

} // namespace
} // namespace ql::test
