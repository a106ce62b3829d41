/*
 * Finds grapheme boundaries with QTextBoundaryFinder and cuts text only at those places. Results
 * of counting are in graphemes, while the positions handled inside are UTF-16 offsets.
 */
#include "GraphemeText.h"

#include <QTextBoundaryFinder>

#include <vector>

namespace ql::text {
namespace {
std::vector<qsizetype> boundaries(const QString& text)
{
    std::vector<qsizetype> out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // The finder starts at 0 and returns -1 past the end, so the list holds the end offset of each
    // grapheme and stays empty for empty text.
    for (qsizetype pos = finder.toNextBoundary(); pos > 0; pos = finder.toNextBoundary()) {
        out.push_back(pos);
    }
    return out;
}
} // namespace

qsizetype graphemeCount(const QString& text)
{
    return qsizetype(boundaries(text).size());
}

QString graphemePrefix(const QString& text, qsizetype count)
{
    if (count <= 0) {
        return {};
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype n = 0; n < count; ++n) {
        const qsizetype next = finder.toNextBoundary();
        // The text ran out before `count` graphemes were passed.
        if (next < 0) {
            return text;
        }
        end = next;
    }
    return text.left(end);
}

QString graphemeSuffix(const QString& text, qsizetype count)
{
    if (count <= 0) {
        return {};
    }
    const std::vector<qsizetype> ends = boundaries(text);
    if (qsizetype(ends.size()) <= count) {
        return text;
    }
    // The suffix starts where the last dropped grapheme ends: with ends {1, 2, 3, 4, 5} and count
    // 2, index 5 - 2 - 1 = 2 gives offset 3. The check above keeps the index from going below
    // zero.
    const qsizetype start = ends[ends.size() - size_t(count) - 1];
    return text.mid(start);
}

QString trimmed(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && text.at(start).isSpace()) {
        ++start;
    }
    while (end > start && text.at(end - 1).isSpace()) {
        --end;
    }
    return text.mid(start, end - start);
}

} // namespace ql::text
