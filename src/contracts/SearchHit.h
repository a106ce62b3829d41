#pragma once

#include "Recording.h"
#include "SummaryDocument.h"

#include <QString>

namespace ql {

// One recording found by RecordingRepository::search, with the line of its transcript or
// minutes that matched (empty when only the title matched).
struct SearchHit
{
    Recording recording;
    QString excerpt;

    friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The longest excerpt, in characters, before it is cut around the match.
inline constexpr qsizetype kSearchExcerptMaxLength = 60;

// The line of `text` around the first occurrence of `query` (compared case-insensitively),
// trimmed; a longer line is cut to about kSearchExcerptMaxLength characters around the match,
// with "…" where it was cut. Line breaks inside the match become blanks. Empty when `query` is
// empty or not in `text`.
QString searchExcerpt(const QString& text, const QString& query);

// The searchable text of minutes: the overview, then one line per decision, action item (title
// and assignee), open question and review item.
QString summarySearchText(const SummaryDocument& summary);

} // namespace ql
