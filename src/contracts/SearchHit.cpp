/*
 * Supports the text search over recordings: summarySearchText() flattens minutes into lines, and
 * searchExcerpt() cuts the matching line out of such a text for display.
 */
#include "SearchHit.h"

namespace ql {

QString searchExcerpt(const QString& text, const QString& query)
{
    if (query.isEmpty()) {
        return {};
    }
    const qsizetype match = text.indexOf(query, 0, Qt::CaseInsensitive);
    if (match < 0) {
        return {};
    }
    const qsizetype matchEnd = match + query.size();
    // Without an earlier line break lastIndexOf() gives -1, and adding 1 makes that the start of
    // the text.
    const qsizetype lineStart = text.lastIndexOf(QLatin1Char('\n'), match) + 1;
    // Looking from the end of the match keeps a match that spans several lines whole.
    qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), matchEnd);
    if (lineEnd < 0) {
        lineEnd = text.size();
    }
    qsizetype start = lineStart;
    qsizetype end = lineEnd;
    if (end - start > kSearchExcerptMaxLength) {
        // A third of the room before the match, the rest after it.
        start = std::max(lineStart, match - kSearchExcerptMaxLength / 3);
        // In a 200-character line, a 5-character match at 100 gives 80 to 140. At 190 the end
        // stops at 200 and the next step moves the start from 170 back to 140, so the room is
        // still used. A query longer than the limit is never cut, because the end is at least
        // matchEnd.
        end = std::min(lineEnd, std::max(matchEnd, start + kSearchExcerptMaxLength));
        start = std::max(lineStart, std::min(start, end - kSearchExcerptMaxLength));
        // Never split a surrogate pair.
        if (start > lineStart && text.at(start).isLowSurrogate()) {
            --start;
        }
        // Both ends move outwards, so the excerpt may exceed the limit by a character on each
        // side.
        if (end < lineEnd && text.at(end).isLowSurrogate()) {
            ++end;
        }
    }
    QString excerpt = text.mid(start, end - start);
    excerpt.replace(QLatin1Char('\n'), QLatin1Char(' '));
    excerpt = excerpt.trimmed();
    if (start > lineStart) {
        excerpt.prepend(QStringLiteral("…"));
    }
    if (end < lineEnd) {
        excerpt.append(QStringLiteral("…"));
    }
    return excerpt;
}

QString summarySearchText(const SummaryDocument& summary)
{
    QStringList lines{summary.overview};
    lines += summary.decisions;
    for (const ActionItem& item : summary.actionItems) {
        // Title and assignee share a line, so an excerpt that matches one can show the other.
        lines.append(item.assignee ? item.title + QLatin1Char(' ') + *item.assignee : item.title);
    }
    lines += summary.openQuestions;
    lines += summary.reviewItems;
    return lines.join(QLatin1Char('\n'));
}

} // namespace ql
