// Both minutes renderings, byte for byte.
#include "appui/model/MeetingMinutes.h"

#include <gtest/gtest.h>

using namespace ql;

namespace {

// Local time, as no time spec is given. The expected texts print it as 10:00, so they hold in
// whatever time zone the tests run. The due dates in fullSummary are in UTC instead.
const QDateTime kStart(QDate(2026, 3, 2), QTime(10, 0));

// The end is derived from the start, so seconds alone decides the printed end time and duration.
// It may be 0 or negative, which later tests use.
Recording meeting(const QString& title, int seconds)
{
    return {QUuid::createUuid(), title, kStart, kStart.addSecs(seconds), {}, {}, kStart};
}

// The segment is final and ends one second after it starts; the expected texts show the start
// alone. Source and start are the parts that matter for the label, the time stamp and the order.
TranscriptSegment seg(TranscriptSegment::Source source, double start, const QString& text)
{
    return {QUuid::createUuid(), QUuid(), source, start, start + 1, text, true};
}

// Texts carry stray spaces and newlines to show trimming. The four action items cover assignee
// without due date, due date without assignee, a blank assignee, and both; a blank assignee must
// read like a missing one, 未割当. The first due date, 18:00 UTC, is already 10 March in zones six or
// more hours ahead, and the second, 00:00 UTC, is still 30 March west of UTC. The expected
// 2026-03-09 and 2026-03-31 therefore need the date as stored, not converted to local time. The
// empty list gives the （なし） entry under レビュー項目.
SummaryDocument fullSummary()
{
    return {QUuid(),
            QStringLiteral("  進捗を確認した。\n"),
            {QStringLiteral(" 要件 A を確定 "), QStringLiteral("次週レビュー")},
            {ActionItem{QStringLiteral(" 仕様書を更新 "), QStringLiteral(" 佐藤 "), std::nullopt},
             ActionItem{QStringLiteral("PoC のレビュー"), std::nullopt,
                        QDateTime(QDate(2026, 3, 9), QTime(18, 0), Qt::UTC)},
             ActionItem{QStringLiteral("議事録共有"), QStringLiteral("  "), std::nullopt},
             ActionItem{QStringLiteral("見積もり"), QStringLiteral("鈴木"),
                        QDateTime(QDate(2026, 3, 31), QTime(0, 0), Qt::UTC)}},
            {QStringLiteral("暗号化の方針は？")},
            {},
            QDateTime(QDate(2026, 3, 2), QTime(11, 5))};
}

// 1820 seconds are 30 minutes 20 seconds: the end prints as 10:30 and the rest is dropped, giving
// 30 分. The start 65.4 becomes 01:05, and the trailing space of the text goes. Without a summary
// both the generation time and all summary sections are absent, not filled with placeholders.
TEST(MeetingMinutes, WorkedExampleWithoutSummary)
{
    const MeetingMinutes m{
        meeting(QStringLiteral("定例"), 1820),
        {seg(TranscriptSegment::Source::mic, 65.4, QStringLiteral("よろしくお願いします。 "))},
        std::nullopt};
    EXPECT_EQ(m.markdownText(),
              QStringLiteral("# 定例\n"
                             "\n"
                             "- **日時**: 2026-03-02 10:00 〜 2026-03-02 10:30 (30 分)\n"
                             "\n"
                             "## 文字起こし\n"
                             "\n"
                             "> 話者は **mic** = 自分、**system** = 相手\n"
                             "\n"
                             "**[01:05] mic**: よろしくお願いします。\n"
                             "\n"));
    // The two-character title still gets four equals signs, the minimum length. Plain text ends
    // after the last line's newline, while Markdown adds a blank line after each transcript entry,
    // the last included.
    EXPECT_EQ(m.plainText(), QStringLiteral("定例\n"
                                            "====\n"
                                            "\n"
                                            "日時: 2026-03-02 10:00 〜 2026-03-02 10:30 (30 分)\n"
                                            "\n"
                                            "■ 文字起こし\n"
                                            "\n"
                                            "（話者は mic = 自分、system = 相手）\n"
                                            "\n"
                                            "[01:05] mic: よろしくお願いします。\n"));
    // render must pick the matching text for each format, so one comparison per enum value is
    // enough once both texts are pinned above.
    EXPECT_EQ(m.render(ExportFormat::markdown), m.markdownText());
    EXPECT_EQ(m.render(ExportFormat::plainText), m.plainText());
}

// 3725 seconds are 1 hour, 2 minutes and 5 seconds, so the end is 11:02 and the duration 1 時間 2 分.
// The segments are given out of order and must come out by start: 0.4, 2, 3725. Their stamps are
// 00:00, 00:02 and 01:02:05, so the hour part appears once a start reaches an hour. The blank
// segment keeps its line, with the label and the space after the colon but no text.
TEST(MeetingMinutes, FullSummaryWithActionItemsInBothFormats)
{
    using S = TranscriptSegment::Source;
    const MeetingMinutes m{meeting(QStringLiteral("Weekly sync"), 3725),
                           {seg(S::system, 3725, QStringLiteral("最後")),
                            seg(S::mic, 2, QStringLiteral("  ")),
                            seg(S::system, 0.4, QStringLiteral("最初"))},
                           fullSummary()};
    EXPECT_EQ(m.markdownText(),
              QStringLiteral("# Weekly sync\n"
                             "\n"
                             "- **日時**: 2026-03-02 10:00 〜 2026-03-02 11:02 (1 時間 2 分)\n"
                             "- **生成日時**: 2026-03-02 11:05\n"
                             "\n"
                             "## 概要\n"
                             "\n"
                             "進捗を確認した。\n"
                             "\n"
                             "## 決定事項\n"
                             "\n"
                             "- 要件 A を確定\n"
                             "- 次週レビュー\n"
                             "\n"
                             "## アクションアイテム\n"
                             "\n"
                             "- [ ] 仕様書を更新（担当: 佐藤）\n"
                             "- [ ] PoC のレビュー（担当: 未割当, 期限: 2026-03-09）\n"
                             "- [ ] 議事録共有（担当: 未割当）\n"
                             "- [ ] 見積もり（担当: 鈴木, 期限: 2026-03-31）\n"
                             "\n"
                             "## 未解決の問い\n"
                             "\n"
                             "- 暗号化の方針は？\n"
                             "\n"
                             "## レビュー項目\n"
                             "\n"
                             "- （なし）\n"
                             "\n"
                             "---\n"
                             "\n"
                             "## 文字起こし\n"
                             "\n"
                             "> 話者は **mic** = 自分、**system** = 相手\n"
                             "\n"
                             "**[00:00] system**: 最初\n"
                             "\n"
                             "**[00:02] mic**: \n"
                             "\n"
                             "**[01:02:05] system**: 最後\n"
                             "\n"));
    // Differs from the Markdown in more than its marks: no rule stands between summary and
    // transcript, and transcript lines follow each other without blank lines. The underline has 11
    // signs, one for each character of the title, the space included.
    EXPECT_EQ(m.plainText(),
              QStringLiteral("Weekly sync\n"
                             "===========\n"
                             "\n"
                             "日時: 2026-03-02 10:00 〜 2026-03-02 11:02 (1 時間 2 分)\n"
                             "生成日時: 2026-03-02 11:05\n"
                             "\n"
                             "■ 概要\n"
                             "\n"
                             "進捗を確認した。\n"
                             "\n"
                             "■ 決定事項\n"
                             "\n"
                             "・要件 A を確定\n"
                             "・次週レビュー\n"
                             "\n"
                             "■ アクションアイテム\n"
                             "\n"
                             "・[ ] 仕様書を更新（担当: 佐藤）\n"
                             "・[ ] PoC のレビュー（担当: 未割当, 期限: 2026-03-09）\n"
                             "・[ ] 議事録共有（担当: 未割当）\n"
                             "・[ ] 見積もり（担当: 鈴木, 期限: 2026-03-31）\n"
                             "\n"
                             "■ 未解決の問い\n"
                             "\n"
                             "・暗号化の方針は？\n"
                             "\n"
                             "■ レビュー項目\n"
                             "\n"
                             "・（なし）\n"
                             "\n"
                             "■ 文字起こし\n"
                             "\n"
                             "（話者は mic = 自分、system = 相手）\n"
                             "\n"
                             "[00:00] system: 最初\n"
                             "[00:02] mic: \n"
                             "[01:02:05] system: 最後\n"));
}

TEST(MeetingMinutes, SummaryWithEveryListEmptyAndABlankOverview)
{
    // The overview holds whitespace alone, so it is empty once trimmed and must give （記載なし）
    // instead of a blank paragraph. The generation time, start plus 60 seconds, prints as 10:01.
    const SummaryDocument empty{QUuid(), QStringLiteral(" \n\t"), {}, {}, {},
                                {},      kStart.addSecs(60)};
    // 59 seconds is the longest whole-second meeting that still shows 0 分, which proves rounding
    // down. With no segments the speaker note stays and is followed by a line saying there is no
    // transcript.
    const MeetingMinutes m{meeting(QStringLiteral("空"), 59), {}, empty};
    EXPECT_EQ(m.markdownText(),
              QStringLiteral("# 空\n\n"
                             "- **日時**: 2026-03-02 10:00 〜 2026-03-02 10:00 (0 分)\n"
                             "- **生成日時**: 2026-03-02 10:01\n\n"
                             "## 概要\n\n（記載なし）\n\n"
                             "## 決定事項\n\n- （なし）\n\n"
                             "## アクションアイテム\n\n- （なし）\n\n"
                             "## 未解決の問い\n\n- （なし）\n\n"
                             "## レビュー項目\n\n- （なし）\n\n"
                             "---\n\n"
                             "## 文字起こし\n\n"
                             "> 話者は **mic** = 自分、**system** = 相手\n\n"
                             "（文字起こしはありません）\n"));
    EXPECT_EQ(m.plainText(), QStringLiteral("空\n====\n\n"
                                            "日時: 2026-03-02 10:00 〜 2026-03-02 10:00 (0 分)\n"
                                            "生成日時: 2026-03-02 10:01\n\n"
                                            "■ 概要\n\n（記載なし）\n\n"
                                            "■ 決定事項\n\n・（なし）\n\n"
                                            "■ アクションアイテム\n\n・（なし）\n\n"
                                            "■ 未解決の問い\n\n・（なし）\n\n"
                                            "■ レビュー項目\n\n・（なし）\n\n"
                                            "■ 文字起こし\n\n"
                                            "（話者は mic = 自分、system = 相手）\n\n"
                                            "（文字起こしはありません）\n"));
}

TEST(MeetingMinutes, PlainTitleUnderlineCountsUserPerceivedCharacters)
{
    struct Case
    {
        const char* title;
        int equals;
    };
    // The expected length is the larger of 4 and the number of characters a reader sees. Each
    // thumbs-up with a skin tone takes four UTF-16 units, so QString::size() would give 20 for
    // five of them, not 5. The decomposed é is two units but one character, so that title counts 5
    // and not 6.
    const Case cases[] = {{"", 4},
                          {"会", 4},
                          {"会議", 4},
                          {"👍🏽👍🏽👍🏽👍🏽👍🏽", 5},
                          {"e\u0301tude", 5},
                          {"0123456789", 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const QString title = QString::fromUtf8(c.title);
        const MeetingMinutes m{meeting(title, 0), {}, std::nullopt};
        // The blank line after the underline is part of the prefix, so an underline that is too
        // long fails as well as one that is too short.
        EXPECT_TRUE(m.plainText().startsWith(title + "\n" + QString(c.equals, '=') + "\n\n"));
    }
}

TEST(MeetingMinutes, MarkdownTitleIsKeptAsStoredWhileTextsAreTrimmed)
{
    // The heading mark brings one space and the title its own two, hence three spaces after the
    // hash; the two at the end stay too.
    const MeetingMinutes m{meeting(QStringLiteral("  定例  "), 0), {}, std::nullopt};
    EXPECT_TRUE(m.markdownText().startsWith(QStringLiteral("#   定例  \n\n")));
    // The end lies five minutes before the start; the duration must stop at 0 and not print -5 分.
    const MeetingMinutes negative{meeting(QStringLiteral("逆"), -300), {}, std::nullopt};
    EXPECT_TRUE(negative.markdownText().contains(QStringLiteral("(0 分)")));
}

} // namespace
