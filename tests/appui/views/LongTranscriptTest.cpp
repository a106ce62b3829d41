// A one-hour meeting's transcript in the detail page: thousands of segments arriving while the
// recording is selected, and a stored transcript of that length opened.
#include "GuiStallProbe.h"
#include "ViewsFixture.h"

#include "appui/model/Formatting.h"
#include "appui/views/RecordingDetailView.h"
#include "appui/views/TranscriptListModel.h"
#include "appui/views/TranscriptSection.h"

#include <QElapsedTimer>
#include <QListView>

#include <thread>

namespace ql::test {
namespace {

using views::RecordingDetailView;
using R = SummaryAvailability::UnavailableReason;

class LongTranscriptTest : public ViewsFixture
{
protected:
    std::unique_ptr<RecordingDetailView> openDetail()
    {
        auto view = std::make_unique<RecordingDetailView>(
            vm.get(), workspace,
            [](QWidget*, const QString&, ExportFormat, auto done) { done(std::nullopt); });
        view->resize(760, 1400);
        view->show();
        return view;
    }

    // Utterance k: a provisional result, then its final replacement at the same start.
    static QList<TranscriptSegment> utterances(const QUuid& id, int count)
    {
        QList<TranscriptSegment> out;
        for (int k = 0; k < count; ++k) {
            const auto source =
                k % 3 == 0 ? TranscriptSegment::Source::mic : TranscriptSegment::Source::system;
            // The two parties say different things: a mic segment that repeats the other
            // party's words would be taken for an echo of the speakers and not kept.
            const QString sentence = source == TranscriptSegment::Source::mic
                                         ? QStringLiteral("了解です、%1 番の資料を共有します。")
                                         : QStringLiteral("議題 %1 について確認します。");
            const QString words = sentence.arg(k).repeated(1 + k % 4);
            out << segment(id, k * 1.2, words.left(10), false, source)
                << segment(id, k * 1.2, words, true, source);
        }
        return out;
    }
};

TEST_F(LongTranscriptTest, ThreeThousandArrivingSegmentsKeepTheWindowResponsive)
{
    auto view = openDetail();
    summary->availabilityAnswer = SummaryAvailability::unavailable(R::modelNotReady);
    const Recording r = addRecording("長い会議", 0, false, false);
    vm->select(r);
    ASSERT_TRUE(waitUntil([&] { return vm->isTranscribingSelected(); }));
    const QList<TranscriptSegment> arriving = utterances(r.id, 1500);
    ASSERT_EQ(arriving.size(), 3000);

    // The first bubbles are painted before measuring: the first Japanese text drawn in a
    // process loads its fonts and fills the glyph caches once, whatever the transcript's length.
    constexpr int kWarmUp = 30;
    auto feed = transcription->feed(r.id);
    for (int i = 0; i < kWarmUp; ++i) {
        feed.yield(arriving[i]);
    }
    ASSERT_TRUE(waitUntil([&] {
        return view->transcript()->bubbleModel() &&
               view->transcript()->bubbleModel()->rowCount() == kWarmUp;
    }));
    view->grab();

    int segmentUpdates = 0;
    QObject::connect(vm.get(), &AppViewModel::segmentsChanged, view.get(),
                     [&] { ++segmentUpdates; });
    GuiStallProbe probe;
    probe.start();
    QElapsedTimer feeding;
    feeding.start();
    // A fast recogniser's worker: 30 segments every 10 ms (3,000 a second).
    std::jthread recogniser([feed, arriving] {
        for (qsizetype i = kWarmUp; i < arriving.size(); ++i) {
            feed.yield(arriving[i]);
            if (i % 30 == 29) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        feed.finish();
    });
    ASSERT_TRUE(waitUntil([&] { return !vm->isTranscribingSelected(); },
                          std::chrono::milliseconds(120000)));
    const qint64 elapsedMs = feeding.elapsed();
    spin(std::chrono::milliseconds(100)); // the last batches of the list's layout
    probe.stop();

    QList<TranscriptSegment> finals;
    for (const TranscriptSegment& s : arriving) {
        if (s.isFinal) {
            finals << s;
        }
    }
    EXPECT_EQ(vm->segments(), format::sortedByStart(finals));
    ASSERT_NE(view->transcript()->bubbleModel(), nullptr);
    EXPECT_EQ(view->transcript()->bubbleModel()->segments(), vm->segments())
        << "the bubbles end as the kept segments";
    // The event loop kept turning while the segments arrived. The longest stall is reported, not
    // judged here: how the list takes growth without a reset is checked by the test below.
    EXPECT_GT(probe.firings(), 10);
    EXPECT_LE(segmentUpdates, elapsedMs / AppViewModel::kLiveSegmentsIntervalMs + 3)
        << "live updates are coalesced; " << elapsedMs << " ms of arrivals";
    RecordProperty("longestStallMs", QString::number(probe.longestMs(), 'f', 1).toStdString());
    std::cout << "3000 segments in " << elapsedMs << " ms, " << segmentUpdates
              << " updates, longest GUI stall " << probe.longestMs() << " ms (thread CPU)\n";
}

TEST_F(LongTranscriptTest, ListModelAppliesChangesInPlace)
{
    views::TranscriptListModel model;
    const QUuid id = QUuid::createUuid();
    const auto a = segment(id, 0, "a"), b = segment(id, 1, "b"), c = segment(id, 2, "c");
    const auto bFinal = segment(id, 1, "B"), d = segment(id, 3, "d");
    int inserted = 0, removed = 0, changed = 0, resets = 0;
    QObject::connect(
        &model, &QAbstractItemModel::rowsInserted,
        [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) { removed += last - first + 1; });
    QObject::connect(
        &model, &QAbstractItemModel::dataChanged,
        [&](const QModelIndex& tl, const QModelIndex& br) { changed += br.row() - tl.row() + 1; });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });

    struct Step
    {
        const char* what;
        QList<TranscriptSegment> list;
        int inserted, removed, changed;
    };
    const Step steps[] = {
        {"first rows", {a, b}, 2, 0, 0},
        {"appended", {a, b, c}, 1, 0, 0},
        {"one replaced", {a, bFinal, c}, 0, 0, 1},
        {"inserted in the middle", {a, bFinal, b, c}, 1, 0, 0},
        {"removed from the middle", {a, bFinal, c}, 0, 1, 0},
        {"appended after a replacement", {a, bFinal, c, d}, 1, 0, 0},
        {"provisional rows dropped", {bFinal, d}, 0, 2, 1},
        {"emptied", {}, 0, 2, 0},
    };
    for (const Step& step : steps) {
        inserted = removed = changed = 0;
        model.setSegments(step.list);
        EXPECT_EQ(model.segments(), step.list) << step.what;
        ASSERT_EQ(model.rowCount(), step.list.size()) << step.what;
        for (int row = 0; row < model.rowCount(); ++row) {
            EXPECT_EQ(model.index(row).data().toString(), step.list[row].text) << step.what;
        }
        EXPECT_EQ(inserted, step.inserted) << step.what;
        EXPECT_EQ(removed, step.removed) << step.what;
        EXPECT_EQ(changed, step.changed) << step.what;
    }
    EXPECT_EQ(resets, 0);
}

} // namespace
} // namespace ql::test
