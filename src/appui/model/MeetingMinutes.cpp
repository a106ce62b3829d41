/*
 * Renders a recording with its transcript and optional summary as Markdown or plain text. Both
 * renderers follow one order: title, date line, generation time, summary sections, transcript;
 * without a summary, the generation time and the sections are left out. The summary sections are
 * shared and take their bullet and heading mark from a Style, while the title, date and transcript
 * lines are written by each renderer itself. Empty parts get a placeholder text, so a heading is
 * not left with nothing under it. The minutes functions supply the dates, durations and time
 * stamps, and also the suggested file name.
 */
#include "MeetingMinutes.h"

#include "Formatting.h"

#include "contracts/GraphemeText.h"

#include <QLocale>

#include <algorithm>

namespace ql {
namespace {

const QLocale& japaneseLocale()
{
    static const QLocale locale(QLocale::Japanese, QLocale::Japan);
    return locale;
}

QString twoDigits(long long value)
{
    return QString::number(value).rightJustified(2, QLatin1Char('0'));
}

const QString kLB = QStringLiteral("\n");

// The two renderings differ only in these pieces.
struct Style
{
    QString bullet;      // "- " / "・"
    QString headingMark; // "## " / "■ "
};

// Each item ends with its own line break, and so does the placeholder for an empty list, so a
// caller adds just one more break to get a blank line.
QString textList(const QStringList& items, const QString& bullet)
{
    if (items.isEmpty()) {
        return bullet + QStringLiteral("（なし）") + kLB;
    }
    QString out;
    for (const QString& item : items) {
        out += bullet + text::trimmed(item) + kLB;
    }
    return out;
}

QString actionItems(const QList<ActionItem>& items, const QString& bullet)
{
    if (items.isEmpty()) {
        return bullet + QStringLiteral("（なし）") + kLB;
    }
    QString out;
    for (const ActionItem& item : items) {
        // A missing assignee and one that is blank after trimming both become an empty string
        // here, and both then read as 未割当.
        const QString assignee = item.assignee ? text::trimmed(*item.assignee) : QString();
        QString details =
            QStringLiteral("担当: ") + (assignee.isEmpty() ? QStringLiteral("未割当") : assignee);
        if (item.dueDate) {
            // The due date must go through dateText, which reads the day in UTC; a local-time
            // conversion could shift it to a neighbouring day.
            details += QStringLiteral(", 期限: ") + minutes::dateText(*item.dueDate);
        }
        // With the Markdown bullet, an item without assignee or due date comes out as "- [ ]
        // 資料送付（担当: 未割当）".
        out += bullet + QStringLiteral("[ ] ") + text::trimmed(item.title) + QStringLiteral("（") +
               details + QStringLiteral("）") + kLB;
    }
    return out;
}

QString summarySections(const SummaryDocument& summary, const Style& style)
{
    QString out;
    const QString overview = text::trimmed(summary.overview);
    out += style.headingMark + QStringLiteral("概要") + kLB + kLB;
    // The overview has no line break of its own, so it needs two to leave a blank line, where the
    // lists below need one.
    out += (overview.isEmpty() ? QStringLiteral("（記載なし）") : overview) + kLB + kLB;
    out += style.headingMark + QStringLiteral("決定事項") + kLB + kLB +
           textList(summary.decisions, style.bullet) + kLB;
    out += style.headingMark + QStringLiteral("アクションアイテム") + kLB + kLB +
           actionItems(summary.actionItems, style.bullet) + kLB;
    out += style.headingMark + QStringLiteral("未解決の問い") + kLB + kLB +
           textList(summary.openQuestions, style.bullet) + kLB;
    out += style.headingMark + QStringLiteral("レビュー項目") + kLB + kLB +
           textList(summary.reviewItems, style.bullet) + kLB;
    return out;
}

// Start and end are shown to the minute while the duration is computed from the recording itself,
// so the two can appear to differ by a minute.
QString dateLine(const Recording& recording)
{
    return minutes::dateTimeText(recording.startedAt) + QStringLiteral(" 〜 ") +
           minutes::dateTimeText(recording.endedAt) + QStringLiteral(" (") +
           minutes::durationText(recording.duration()) + QStringLiteral(")");
}

} // namespace

namespace minutes {

QString dateTimeText(const QDateTime& instant)
{
    return japaneseLocale().toString(instant.toLocalTime(), QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString dateText(const QDateTime& instant)
{
    // The locale only formats here; the calendar day has already been fixed by dueCalendarDate.
    return japaneseLocale().toString(format::dueCalendarDate(instant),
                                     QStringLiteral("yyyy-MM-dd"));
}

QString durationText(double seconds)
{
    const long long n = format::roundedWholeSeconds(seconds);
    // Leftover seconds are dropped after the rounding: 119.4 s becomes 119 and reads "1 分", and
    // anything that rounds to less than a minute reads "0 分".
    const QString minutesPart = QString::number((n % 3600) / 60) + QStringLiteral(" 分");
    if (n >= 3600) {
        return QString::number(n / 3600) + QStringLiteral(" 時間 ") + minutesPart;
    }
    return minutesPart;
}

QString timeStamp(double startSec)
{
    const long long n = format::roundedWholeSeconds(startSec);
    // The hour test uses the rounded value, so 3599.6 s becomes 3600 and prints as 01:00:00
    // instead of 60:00.
    if (n >= 3600) {
        return twoDigits(n / 3600) + QLatin1Char(':') + twoDigits((n % 3600) / 60) +
               QLatin1Char(':') + twoDigits(n % 60);
    }
    return twoDigits(n / 60) + QLatin1Char(':') + twoDigits(n % 60);
}

QString suggestedFileName(const Recording& recording)
{
    QString title = recording.title;
    // A slash would be taken as a path separator, and a colon is not allowed in Windows file
    // names.
    title.replace(QLatin1Char('/'), QLatin1Char('_'));
    title.replace(QLatin1Char(':'), QLatin1Char('_'));
    // The day is the local one, matching the date line in the minutes. No extension is added here,
    // and an empty title gives a name that starts with the underscore.
    return title + QLatin1Char('_') +
           japaneseLocale().toString(recording.startedAt.toLocalTime(), QStringLiteral("yyyyMMdd"));
}

} // namespace minutes

QString MeetingMinutes::markdownText() const
{
    QString out;
    out += QStringLiteral("# ") + recording.title + kLB + kLB;
    out += QStringLiteral("- **日時**: ") + dateLine(recording) + kLB;
    if (summary) {
        out +=
            QStringLiteral("- **生成日時**: ") + minutes::dateTimeText(summary->generatedAt) + kLB;
    }
    out += kLB;
    if (summary) {
        // The Style is filled by position, bullet first and heading mark second; swapping them
        // would still compile.
        out += summarySections(*summary, {QStringLiteral("- "), QStringLiteral("## ")});
        out += QStringLiteral("---") + kLB + kLB;
    }
    out += QStringLiteral("## 文字起こし") + kLB + kLB;
    out += QStringLiteral("> 話者は **mic** = 自分、**system** = 相手") + kLB + kLB;
    if (segments.isEmpty()) {
        out += QStringLiteral("（文字起こしはありません）") + kLB;
    } else {
        // Sorting works on a copy, so the stored order stays as it is. Marked echoes are not
        // filtered at this point, unlike in fullTranscriptText; the segments held are the segments
        // written.
        for (const TranscriptSegment& segment : format::sortedByStart(segments)) {
            // Two line breaks make each segment its own paragraph, since Markdown would join
            // adjacent lines into one.
            out += QStringLiteral("**[") + minutes::timeStamp(segment.startSec) +
                   QStringLiteral("] ") + rawValue(segment.source) + QStringLiteral("**: ") +
                   text::trimmed(segment.text) + kLB + kLB;
        }
    }
    return out;
}

QString MeetingMinutes::plainText() const
{
    QString out;
    // Graphemes are counted instead of UTF-16 units, so an emoji or a combined character adds one
    // sign to the underline. A title of two characters still gets four.
    const qsizetype underline = std::max<qsizetype>(text::graphemeCount(recording.title), 4);
    out += recording.title + kLB + QString(underline, QLatin1Char('=')) + kLB + kLB;
    out += QStringLiteral("日時: ") + dateLine(recording) + kLB;
    if (summary) {
        out += QStringLiteral("生成日時: ") + minutes::dateTimeText(summary->generatedAt) + kLB;
    }
    out += kLB;
    if (summary) {
        out += summarySections(*summary, {QStringLiteral("・"), QStringLiteral("■ ")});
    }
    out += QStringLiteral("■ 文字起こし") + kLB + kLB;
    out += QStringLiteral("（話者は mic = 自分、system = 相手）") + kLB + kLB;
    if (segments.isEmpty()) {
        out += QStringLiteral("（文字起こしはありません）") + kLB;
    } else {
        for (const TranscriptSegment& segment : format::sortedByStart(segments)) {
            // One line break is enough here, because plain text keeps lines apart without a blank
            // line between them.
            out += QLatin1Char('[') + minutes::timeStamp(segment.startSec) + QStringLiteral("] ") +
                   rawValue(segment.source) + QStringLiteral(": ") + text::trimmed(segment.text) +
                   kLB;
        }
    }
    return out;
}

QString MeetingMinutes::render(ExportFormat format) const
{
    // Any value other than plainText renders as Markdown, the same fallback the format's name and
    // extension use.
    return format == ExportFormat::plainText ? plainText() : markdownText();
}

} // namespace ql
