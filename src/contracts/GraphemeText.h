#pragma once

#include <QString>

namespace ql::text {

// Counting and cutting by user-perceived characters (extended grapheme clusters), so that an
// emoji with modifiers or a letter with combining marks counts as one and is never split.

qsizetype graphemeCount(const QString& text);
// The first `count` user-perceived characters; the whole text when it has fewer.
QString graphemePrefix(const QString& text, qsizetype count);
// The last `count` user-perceived characters; the whole text when it has fewer.
QString graphemeSuffix(const QString& text, qsizetype count);

// Trims Unicode white space and line breaks at both ends.
QString trimmed(const QString& text);

} // namespace ql::text
