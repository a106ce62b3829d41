// Residual echo: mic segments that repeat the other party's words a short lag after them are
// marked as echoes; answers and greetings with the same words are kept unmarked.
#include "transcriptionkit/rules/EchoedSegments.h"

#include <gtest/gtest.h>

using namespace ql;

namespace {

using Source = TranscriptSegment::Source;

// All segments share the null recording id and are final, so only source, times and text can
// decide the outcome. Each gets a fresh id, which lets comparisons tell apart segments with the
// same words.
TranscriptSegment seg(Source source, double start, double end, const QString& text)
{
    return {QUuid::createUuid(), QUuid(), source, start, end, text, true};
}

// Case, spaces and punctuation are dropped, even inside a word or number: "It's 10:30." ends up as
// "its1030". Text made of punctuation alone becomes empty.
TEST(EchoedSegments, ComparableTextKeepsOnlyTheWords)
{
    EXPECT_EQ(echo::comparableText(QStringLiteral("Hello, World!  It's 10:30.")),
              QStringLiteral("helloworldits1030"));
    // Full-width letters and digits become their plain forms; Japanese punctuation goes.
    EXPECT_EQ(echo::comparableText(QStringLiteral("ＡＢＣ１２３、来週の会議。")),
              QStringLiteral("abc123来週の会議"));
    // Half-width katakana becomes full-width, so the two spellings of a word compare as equal.
    EXPECT_EQ(echo::comparableText(QStringLiteral("ｶﾀｶﾅ")), QStringLiteral("カタカナ"));
    EXPECT_EQ(echo::comparableText(QStringLiteral(" …？！ ")), QString());
}

// The needle may match anywhere, so haystack characters before and after the match cost nothing.
// Only the edits within the best matching part are counted.
TEST(EchoedSegments, SubstringEditDistanceFindsTheClosestPart)
{
    struct Case
    {
        QString needle;
        QString haystack;
        qsizetype distance;
    };
    // The second case lacks one character that stands in the middle of the match, hence 1. For
    // "kitten" the closest part is "sittin", with k replaced by s and e by i, hence 2. When
    // nothing matches, or the haystack is empty, the distance is the needle's full length; an
    // empty needle costs 0.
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
    // The first two segments lie half a second apart, so that a mic segment can span both. The
    // third starts 22 s after the second ends, which leaves room for a mic segment with nothing
    // near it.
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
    // Both words and time must fit. Writing ten as "10" costs two edits in 19 characters and still
    // counts as an echo. The answer at 17.8 s overlaps the system segment, but its words begin
    // about 9/17 of the way through 14.5 to 18.0 s, at roughly 16.4 s, so it comes some 1.4 s too
    // late. A mic segment that mostly holds the user's own words stays unmarked even if part of it
    // repeats the other party, since the mark applies to the segment as a whole.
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
        {"without the sentence's first words",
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
        // The mic segment goes last and markEchoes keeps the order, so last() is the segment under
        // test.
        QList<TranscriptSegment> all = system;
        all.append(c.mic);
        EXPECT_EQ(echo::markEchoes(all).last().isEcho, c.echo) << c.what;
    }
}

// The mark each mic segment gets among the given system segments.
bool markedAmong(const QList<TranscriptSegment>& system, const TranscriptSegment& mic)
{
    QList<TranscriptSegment> all = system;
    all.append(mic);
    return echo::markEchoes(all).last().isEcho;
}

TEST(EchoedSegments, TheLagBetweenTheStartsTellsAnEchoFromAnAnswer)
{
    // Starts and ends as the recogniser gave them for recorded speech: the other party's
    // sentence of a recorded meeting, and greetings said by both parties.
    const TranscriptSegment thanks =
        seg(Source::system, 0.37, 4.52, QStringLiteral("本日はお忙しいところありがとうございます"));
    const TranscriptSegment greeting =
        seg(Source::system, 5.0, 6.2, QStringLiteral("お疲れ様です。"));
    const TranscriptSegment longGreeting =
        seg(Source::system, 5.0, 8.1, QStringLiteral("お疲れ様です。よろしくお願いします。"));
    struct Case
    {
        const char* what;
        TranscriptSegment system;
        TranscriptSegment mic;
        bool echo;
    };
    // The length stays at 4.1 s, so the cases differ only in the lag between the two starts.
    const auto thanksAt = [](double start) {
        return seg(Source::mic, start, start + 4.1,
                   QStringLiteral("本日はお忙しいところありがとうございます"));
    };
    const auto greetingAt = [](double start, double end) {
        return seg(Source::mic, start, end, QStringLiteral("お疲れ様です"));
    };
    // The lag is the mic start minus the system start: 0.42 - 0.37 gives 50 ms. Lags up to 300 ms
    // are echoes here, and those from 500 ms on are answers, so a changed limit has to stay
    // between these two. A mic segment that starts before the system segment is kept, because an
    // echo cannot come before its sound.
    const Case cases[] = {
        {"echo 50 ms after", thanks, thanksAt(0.42), true},
        {"echo 80 ms after (recorded)", thanks, thanksAt(0.45), true},
        {"echo 150 ms after", thanks, thanksAt(0.52), true},
        {"echo 200 ms after (Bluetooth speakers)", thanks, thanksAt(0.57), true},
        {"echo 300 ms after", thanks, thanksAt(0.67), true},
        {"short echo 100 ms after", greeting, greetingAt(5.1, 6.3), true},
        {"short echo 250 ms after", greeting, greetingAt(5.25, 6.4), true},
        {"greeting answered 500 ms after", greeting, greetingAt(5.5, 6.6), false},
        {"greeting answered 800 ms after", greeting, greetingAt(5.8, 6.9), false},
        {"both greet at once, the user first", greeting, greetingAt(4.7, 5.9), false},
        {"both greet a second apart", longGreeting,
         seg(Source::mic, 6.0, 9.2, QStringLiteral("お疲れ様です。よろしくお願いします。")), false},
        {"both greet at once, the user first, longer greeting", longGreeting,
         seg(Source::mic, 4.6, 7.8, QStringLiteral("お疲れ様です、よろしくお願いします")), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(markedAmong({c.system}, c.mic), c.echo) << c.what;
    }
}

TEST(EchoedSegments, TheNearestSayingOfARepeatedPhraseDecides)
{
    // "了解です" is said twice in one system segment; its characters are spread over the
    // segment, so the second saying starts at about 13.06 s.
    const TranscriptSegment twice =
        seg(Source::system, 10.0, 14.0, QStringLiteral("了解です。少々お待ちください。了解です。"));
    // The lag is about 0.14 s from the second saying but 3.2 s from the first; measured from the
    // first alone, this echo would be missed.
    EXPECT_TRUE(markedAmong({twice}, seg(Source::mic, 13.2, 14.1, QStringLiteral("了解です"))))
        << "the echo of the second saying, seconds after the first";
    // The nearest saying is the first, 0.6 s earlier. The second starts only about 2.5 s later and
    // so cannot be the source.
    EXPECT_FALSE(markedAmong({twice}, seg(Source::mic, 10.6, 11.4, QStringLiteral("了解です"))))
        << "an answer 600 ms after the first saying";

    // The other party greets in two segments; the user answers the second one.
    const QList<TranscriptSegment> greetings{
        seg(Source::system, 1.0, 2.2, QStringLiteral("お疲れ様です")),
        seg(Source::system, 2.4, 3.6, QStringLiteral("お疲れ様です")),
    };
    // Measured from the second greeting at 2.4 s the lag is 0.5 s, which makes this an answer.
    EXPECT_FALSE(
        markedAmong(greetings, seg(Source::mic, 2.9, 4.0, QStringLiteral("お疲れ様です"))));
    // Here the lag from the second greeting is only 0.15 s, which makes it an echo.
    EXPECT_TRUE(
        markedAmong(greetings, seg(Source::mic, 2.55, 3.7, QStringLiteral("お疲れ様です"))));
}

TEST(EchoedSegments, AnAnswerWithTheOtherPartysEarlierWordsIsKept)
{
    // Timed as the recogniser timed a recorded meeting: the other party's segment ends more than
    // a second after its words, over the user's answer, which repeats words said seconds before.
    const TranscriptSegment theirs =
        seg(Source::system, 0.37, 8.91,
            QStringLiteral(
                "本日はお忙しいところありがとうございます 新しい製品の発売日が決まりました"));
    // The repeated words are characters 11 to 20 of 36, so within 0.37 to 8.91 s they start at
    // about 2.74 s. The answer at 7.69 s comes almost 5 s later, although it overlaps the end of
    // the segment.
    const TranscriptSegment answer =
        seg(Source::mic, 7.69, 9.36, QStringLiteral("ありがとうございます"));
    const TranscriptSegment echo =
        seg(Source::mic, 0.45, 4.6, QStringLiteral("本日はお忙しいところありがとうございます"));
    // The echo and the answer are judged in one call: both repeat words of the same system
    // segment, yet only the one with the short lag may be marked.
    const QList<TranscriptSegment> marked = echo::markEchoes({theirs, echo, answer});
    ASSERT_EQ(marked.size(), 3);
    EXPECT_FALSE(marked[0].isEcho);
    EXPECT_TRUE(marked[1].isEcho);
    EXPECT_FALSE(marked[2].isEcho);
}

TEST(EchoedSegments, OnlyEchoedMicSegmentsAreMarkedAndEverySegmentIsKeptInOrder)
{
    // The last pair differs by one character once compared, "lets" against "letus", and still
    // counts as an echo.
    const QList<TranscriptSegment> segments{
        seg(Source::system, 1.0, 4.0, QStringLiteral("Can everyone hear me clearly?")),
        seg(Source::mic, 1.1, 4.1, QStringLiteral("can everyone hear me clearly")),
        seg(Source::mic, 5.0, 6.0, QStringLiteral("Yes, loud and clear.")),
        seg(Source::system, 7.0, 9.0, QStringLiteral("Great, let us start with the budget.")),
        seg(Source::mic, 7.1, 9.0, QStringLiteral("Great let's start with the budget")),
    };
    // Copying keeps the random ids, so comparing whole lists also shows that no segment was
    // replaced, dropped or moved.
    QList<TranscriptSegment> expected = segments;
    expected[1].isEcho = true;
    expected[4].isEcho = true;
    EXPECT_EQ(echo::markEchoes(segments), expected);
    // The system segments are never marked although the microphone repeated them; marking
    // again decides afresh, clearing a mark that no longer holds.
    QList<TranscriptSegment> stale = segments;
    // One wrong mark sits on a system segment and one on the user's own words. Both must be
    // cleared, while the two real echoes are marked although they come in unmarked.
    stale[0].isEcho = true;
    stale[2].isEcho = true;
    EXPECT_EQ(echo::markEchoes(stale), expected);
    EXPECT_TRUE(echo::markEchoes({}).isEmpty());
}

} // namespace
