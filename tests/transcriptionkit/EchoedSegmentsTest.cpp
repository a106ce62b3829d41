// Residual echo: mic segments that repeat the other party's overlapping words are dropped.
#include "transcriptionkit/rules/EchoedSegments.h"

#include <gtest/gtest.h>

using namespace ql;

namespace {

using Source = TranscriptSegment::Source;

TranscriptSegment seg(Source source, double start, double end, const QString& text)
{
    return {QUuid::createUuid(), QUuid(), source, start, end, text, true};
}

TEST(EchoedSegments, ComparableTextKeepsOnlyTheWords)
{
    EXPECT_EQ(echo::comparableText(QStringLiteral("Hello, World!  It's 10:30.")),
              QStringLiteral("helloworldits1030"));
    // Full-width letters and digits become their plain forms; Japanese punctuation goes.
    EXPECT_EQ(echo::comparableText(QStringLiteral("ＡＢＣ１２３、来週の会議。")),
              QStringLiteral("abc123来週の会議"));
    EXPECT_EQ(echo::comparableText(QStringLiteral("ｶﾀｶﾅ")), QStringLiteral("カタカナ"));
    EXPECT_EQ(echo::comparableText(QStringLiteral(" …？！ ")), QString());
}

TEST(EchoedSegments, SubstringEditDistanceFindsTheClosestPart)
{
    struct Case
    {
        QString needle;
        QString haystack;
        qsizetype distance;
    };
    const Case cases[] = {
        {QStringLiteral("会議"), QStringLiteral("来週の会議は月曜"), 0},
        {QStringLiteral("来週会議"), QStringLiteral("来週の会議は月曜"), 1},
        {QStringLiteral("abc"), QStringLiteral("xyz"), 3},
        {QStringLiteral("abc"), QString(), 3},
        {QString(), QStringLiteral("abc"), 0},
        {QStringLiteral("kitten"), QStringLiteral("the sitting cat"), 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(echo::substringEditDistance(c.needle, c.haystack), c.distance)
            << c.needle.toStdString() << " in " << c.haystack.toStdString();
    }
}

TEST(EchoedSegments, MicSegmentIsAnEchoOnlyWhenItRepeatsOverlappingSystemWords)
{
    const QList<TranscriptSegment> system{
        seg(Source::system, 10.0, 14.0, QStringLiteral("来週の会議は月曜日の午前十時からです。")),
        seg(Source::system, 14.5, 18.0, QStringLiteral("資料は金曜日までに共有してください。")),
        seg(Source::system, 40.0, 44.0, QStringLiteral("The budget review moves to Thursday.")),
    };
    struct Case
    {
        const char* what;
        TranscriptSegment mic;
        bool echo;
    };
    const Case cases[] = {
        {"same words, same time",
         seg(Source::mic, 10.1, 14.1, QStringLiteral("来週の会議は月曜日の午前十時からです")),
         true},
        {"recognised a little differently",
         seg(Source::mic, 10.2, 13.9, QStringLiteral("来週の会議は月曜日の午前10時からです。")),
         true},
        {"spans two system segments",
         seg(Source::mic, 12.0, 17.5, QStringLiteral("午前十時からです。資料は金曜日までに共有")),
         true},
        {"part of a longer system sentence",
         seg(Source::mic, 11.0, 12.5, QStringLiteral("月曜日の午前十時")), true},
        {"recognised half a second later",
         seg(Source::mic, 14.9, 18.4, QStringLiteral("金曜日までに共有してください")), true},
        {"English, other case and punctuation",
         seg(Source::mic, 40.3, 44.2, QStringLiteral("the budget review moves to thursday")), true},
        {"repeated to confirm after the other party",
         seg(Source::mic, 18.2, 20.5, QStringLiteral("資料は金曜日までに共有ですね")), false},
        {"answered with the same words right after",
         seg(Source::mic, 17.8, 19.2, QStringLiteral("共有してください")), false},
        {"the same words long after",
         seg(Source::mic, 60.0, 64.0, QStringLiteral("来週の会議は月曜日の午前十時からです")),
         false},
        {"own words at the same time",
         seg(Source::mic, 10.0, 14.0, QStringLiteral("はい、その時間で大丈夫です。")), false},
        {"echo mixed with a longer answer of one's own",
         seg(Source::mic, 10.0, 16.0,
             QStringLiteral(
                 "月曜日の午前十時ですね。私はその日は出張なので別の日にしてもらえますか")),
         false},
        {"short answer over the other party", seg(Source::mic, 11.0, 11.5, QStringLiteral("はい")),
         false},
        {"no system segment near",
         seg(Source::mic, 25.0, 28.0, QStringLiteral("資料は金曜日までに共有してください")), false},
    };
    for (const Case& c : cases) {
        QList<TranscriptSegment> all = system;
        all.append(c.mic);
        EXPECT_EQ(!echo::withoutEchoes(all).contains(c.mic), c.echo) << c.what;
    }
}

TEST(EchoedSegments, AnAnswerWithTheOtherPartysEarlierWordsIsKept)
{
    // Timed as the recogniser timed a recorded meeting: the other party's segment ends more than
    // a second after its words, over the user's answer, which repeats words said seconds before.
    const TranscriptSegment theirs =
        seg(Source::system, 0.37, 8.91,
            QStringLiteral(
                "本日はお忙しいところありがとうございます 新しい製品の発売日が決まりました"));
    const TranscriptSegment answer =
        seg(Source::mic, 7.69, 9.36, QStringLiteral("ありがとうございます"));
    const TranscriptSegment echo =
        seg(Source::mic, 0.45, 4.6, QStringLiteral("本日はお忙しいところありがとうございます"));
    EXPECT_EQ(echo::withoutEchoes({theirs, echo, answer}),
              (QList<TranscriptSegment>{theirs, answer}));
}

TEST(EchoedSegments, OnlyEchoedMicSegmentsAreDroppedAndOrderIsKept)
{
    const QList<TranscriptSegment> segments{
        seg(Source::system, 1.0, 4.0, QStringLiteral("Can everyone hear me clearly?")),
        seg(Source::mic, 1.1, 4.1, QStringLiteral("can everyone hear me clearly")),
        seg(Source::mic, 5.0, 6.0, QStringLiteral("Yes, loud and clear.")),
        seg(Source::system, 7.0, 9.0, QStringLiteral("Great, let us start with the budget.")),
        seg(Source::mic, 7.1, 9.0, QStringLiteral("Great let's start with the budget")),
    };
    const QList<TranscriptSegment> kept = echo::withoutEchoes(segments);
    // The system segments stay although the microphone repeated them.
    const QList<TranscriptSegment> expected{segments[0], segments[2], segments[3]};
    EXPECT_EQ(kept, expected);
    EXPECT_TRUE(echo::withoutEchoes({}).isEmpty());
}

} // namespace
