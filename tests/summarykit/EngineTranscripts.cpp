/*
 * Holds fixed dialogues that alternate between microphone and system audio, and turns them into
 * timed transcript segments. One Japanese script serves both the short meeting and the longer
 * ones, which repeat it in numbered rounds until a length is reached. Changing a line of that
 * script therefore changes all the Japanese meetings.
 */
#include "EngineTranscripts.h"

namespace ql::test {

namespace {

using Source = TranscriptSegment::Source;

const QList<QPair<Source, QString>>& japaneseLines()
{
    static const QList<QPair<Source, QString>> lines{
        {Source::mic,
         QStringLiteral(
             "では定例を始めます。今日は新しい料金プランの公開日を決めたいと思います。")},
        {Source::system, QStringLiteral("はい。開発側は四月十日には準備が整う見込みです。")},
        {Source::mic,
         QStringLiteral("それなら公開日は四月十五日にしましょう。これで決定とします。")},
        {Source::system,
         QStringLiteral("了解です。告知文は佐藤さんが四月八日までに用意してください。")},
        {Source::mic, QStringLiteral("わかりました。価格表の最終確認は田中さんにお願いします。")},
        {Source::system, QStringLiteral("法人向けの割引をどうするかはまだ決まっていませんね。")},
        {Source::mic, QStringLiteral("そうですね。それは次回までの宿題にしましょう。")},
        {Source::system, QStringLiteral("次回は問い合わせ窓口の体制も確認したいです。")},
    };
    return lines;
}

} // namespace

Meeting japaneseMeeting()
{
    return Meeting{"japanese", japaneseLines()};
}

Meeting englishMeeting()
{
    return Meeting{
        "english",
        {
            {Source::mic, QStringLiteral("Let's start. Today we need to fix the launch date of the "
                                         "new pricing plan.")},
            {Source::system, QStringLiteral("Engineering will be ready by April tenth.")},
            {Source::mic, QStringLiteral("Then we launch on April fifteenth. That is decided.")},
            {Source::system, QStringLiteral("Sato will write the announcement by April eighth.")},
            {Source::mic, QStringLiteral("Tanaka, please do the final check of the price list.")},
            {Source::system, QStringLiteral("We still have not decided on the business discount.")},
            {Source::mic, QStringLiteral("Right, let's take that up next time.")},
        }};
}

Meeting japaneseMeetingOf(int minutes)
{
    Meeting meeting{"japanese, long", {}};
    qsizetype characters = 0;
    // The length is checked between rounds, so the script is not cut in the middle and the last
    // round may run past the target. With 0 minutes there are no lines.
    for (int round = 1; characters < qsizetype(minutes) * 300; ++round) {
        for (const auto& [source, text] : japaneseLines()) {
            // The round number keeps repeated lines from being identical to one another.
            const QString line = QStringLiteral("（議題 %1）").arg(round) + text;
            meeting.lines.append({source, line});
            // Each line counts 8 more than its own length, so the text alone can stay below 300
            // characters a minute.
            characters += line.size() + 8;
        }
    }
    return meeting;
}

Meeting longJapaneseMeeting()
{
    // 60 × 300 makes a target of 18,000 counted characters.
    return japaneseMeetingOf(60);
}

QList<TranscriptSegment> segmentsOf(const Meeting& meeting, const QUuid& recordingID)
{
    QList<TranscriptSegment> segments;
    double start = 0;
    for (const auto& [source, text] : meeting.lines) {
        // The segments run 0 to 4.5, 5 to 9.5 and so on, with half a second between them. Their
        // ids are new on each call.
        segments.append(TranscriptSegment{QUuid::createUuid(), recordingID, source, start,
                                          start + 4.5, text, true});
        start += 5;
    }
    return segments;
}

} // namespace ql::test
