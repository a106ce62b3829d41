// Which passage of the transcript an item of the minutes comes from.
#include "summarykit/EvidenceMatch.h"

#include <gtest/gtest.h>

using namespace ql;

namespace {

// Makes one final segment per line, in the same order, so a line's position in the list is the
// index the tests expect back. Segment i runs from 5i to 5i + 4 seconds.
QList<TranscriptSegment> transcript(const QStringList& lines)
{
    QList<TranscriptSegment> segments;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        segments.append({QUuid::createUuid(), QUuid(), TranscriptSegment::Source::mic, i * 5.0,
                         i * 5.0 + 4, lines.at(i), true});
    }
    return segments;
}

} // namespace

// Each item rewords a line or invents something. "April 1" has to find "April first", and
// "認証の方式が未定" has to find a line that says "undecided" in other words, so the match rests on what
// the two share.
TEST(EvidenceMatch, ParaphrasedItemsFindTheirPassageAndMadeUpOnesNone)
{
    const QList<TranscriptSegment> japanese = transcript({
        QStringLiteral("おはようございます。では始めましょう。"),
        QStringLiteral("来月のリリースは A 案で行きます。"),
        QStringLiteral("見積は佐藤さんが 4 月 1 日までにお願いします。"),
        QStringLiteral("認証の方式はまだ決まっていませんね。"),
        QStringLiteral("次回は性能の測定結果を確認しましょう。"),
    });
    const QList<TranscriptSegment> english = transcript({
        QStringLiteral("Good morning, let's get started."),
        QStringLiteral("We'll ship the new onboarding flow in March."),
        QStringLiteral("Sato, could you send the cost estimate by April first?"),
        QStringLiteral("Nobody knows yet how we handle single sign-on."),
    });
    const struct
    {
        const char* item;
        // A reference to one of the two lists above, not a copy, so they have to outlive the
        // table.
        const QList<TranscriptSegment>& segments;
        qsizetype expected; // -1: not found in the transcript
    } cases[] = {
        {"リリースは A 案で行く", japanese, 1},
        {"佐藤さんが見積を 4 月 1 日までに出す", japanese, 2},
        {"認証の方式が未定", japanese, 3},
        {"性能の測定結果の確認", japanese, 4},
        {"予算を倍増し海外拠点を新設する", japanese, -1},
        {"Ship the new onboarding flow in March", english, 1},
        {"Sato sends the cost estimate by April 1", english, 2},
        {"How to handle single sign-on", english, 3},
        {"Hire two designers for the Berlin office", english, -1},
    };
    for (const auto& c : cases) {
        const auto match = evidence::bestMatch(QString::fromUtf8(c.item), c.segments);
        if (c.expected < 0) {
            // googletest builds the message only when the check fails, which here means there is a
            // match, so reading `match` in it is valid.
            EXPECT_FALSE(match.has_value())
                << c.item << " matched segment " << match->segment << " at " << match->score;
        } else {
            // ASSERT ends the test here, because the next line reads the match.
            ASSERT_TRUE(match.has_value()) << c.item;
            EXPECT_EQ(match->segment, c.expected) << c.item << " (score " << match->score << ")";
        }
    }
}

TEST(EvidenceMatch, VolatileSegmentsAreNoEvidenceAndIndicesStayThoseGiven)
{
    QList<TranscriptSegment> segments =
        transcript({QStringLiteral("A 案で行きます"), QStringLiteral("えーと"),
                    QStringLiteral("B 案は見送ります")});
    // Marks the first segment as not final. Its text is almost the item asked for below, so only
    // this flag can be why nothing is found.
    segments[0].isFinal = false;
    EXPECT_FALSE(evidence::bestMatch(QStringLiteral("A 案で行く"), segments).has_value());
    const auto match = evidence::bestMatch(QStringLiteral("B 案は見送り"), segments);
    ASSERT_TRUE(match.has_value());
    // The index counts the skipped segment as well: the answer is 2, the place in the list passed
    // in, and not 1, the place among the final segments.
    EXPECT_EQ(match->segment, 2);
    // An empty item finds no passage, even though the list has final segments.
    EXPECT_FALSE(evidence::bestMatch(QString(), segments).has_value());
}
