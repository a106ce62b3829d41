/*
 * Checks the shared sample meeting: one recording, three transcript segments and a summary, tied
 * together by the recording's id. Repeated calls must return equal values, and the audio URLs
 * point into the temporary folder without a file having to exist there.
 */
#include "testsupport/SampleData.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <thread>

using namespace ql;

namespace {

TEST(SampleData, ValuesAreMadeOnceAndDescribeAHalfHourMeeting)
{
    const Recording first = SampleData::recording();
    // The pause lets the clock move on, so a recording built from the current time on each call
    // would differ from the first one.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(SampleData::recording(), first);
    EXPECT_EQ(first.id, QUuid(QStringLiteral("11111111-1111-1111-1111-111111111111")));
    EXPECT_EQ(first.title, QStringLiteral("Sample Meeting"));
    EXPECT_DOUBLE_EQ(first.duration(), 1800.0);
    EXPECT_EQ(first.micAudioURL, QUrl::fromLocalFile(QDir::tempPath() + "/sample_mic.wav"));
    EXPECT_EQ(first.systemAudioURL, QUrl::fromLocalFile(QDir::tempPath() + "/sample_sys.wav"));
    EXPECT_FALSE(QFileInfo::exists(first.micAudioURL.toLocalFile()));

    const QList<TranscriptSegment> segments = SampleData::segments();
    EXPECT_EQ(SampleData::segments(), segments);
    // The size is asserted, not just expected, because the lines below index into the list and
    // would read past its end if it were shorter.
    ASSERT_EQ(segments.size(), 3);
    const QList<TranscriptSegment::Source> sources{segments[0].source, segments[1].source,
                                                   segments[2].source};
    EXPECT_EQ(sources, (QList<TranscriptSegment::Source>{TranscriptSegment::Source::mic,
                                                         TranscriptSegment::Source::system,
                                                         TranscriptSegment::Source::mic}));
    // A segment of no length would fail here, as the start must lie strictly before the end.
    for (const TranscriptSegment& s : segments) {
        EXPECT_EQ(s.recordingID, first.id);
        EXPECT_TRUE(s.isFinal);
        EXPECT_LT(s.startSec, s.endSec);
    }
    EXPECT_DOUBLE_EQ(segments[2].endSec, 14.2);

    const SummaryDocument summary = SampleData::summary();
    EXPECT_EQ(SampleData::summary(), summary);
    EXPECT_EQ(summary.recordingID, first.id);
    EXPECT_EQ(summary.decisions.size(), 2);
    EXPECT_EQ(summary.decisions.first(), QStringLiteral("Phase 0 PoC は今週中に完了させる"));
    ASSERT_EQ(summary.actionItems.size(), 2);
    EXPECT_EQ(summary.actionItems[0].assignee, QStringLiteral("Hoshio"));
    // The second action item has no assignee, so the samples cover both the assigned and the
    // unassigned case.
    EXPECT_FALSE(summary.actionItems[1].assignee);
    EXPECT_EQ(summary.reviewItems,
              (QStringList{"entitlements の最終確認", "TCC ダイアログのコピー"}));
}

} // namespace
