/*
 * Helpers for the transcript and summary value types: the text form of a segment's source and its
 * parsing, the filtering and counting of echo segments, and the hashes of action items and
 * summaries.
 */
#include "SummaryDocument.h"
#include "TranscriptSegment.h"

#include <algorithm>

namespace ql {

QString rawValue(TranscriptSegment::Source source)
{
    return source == TranscriptSegment::Source::mic ? QStringLiteral("mic")
                                                    : QStringLiteral("system");
}

// Keeps the order of the remaining segments and leaves the given list untouched; its result is
// shorter by exactly markedEchoCount().
QList<TranscriptSegment> withoutMarkedEchoes(const QList<TranscriptSegment>& segments)
{
    QList<TranscriptSegment> kept;
    kept.reserve(segments.size());
    for (const TranscriptSegment& segment : segments) {
        if (!segment.isEcho) {
            kept.append(segment);
        }
    }
    return kept;
}

qsizetype markedEchoCount(const QList<TranscriptSegment>& segments)
{
    return std::count_if(segments.begin(), segments.end(),
                         [](const TranscriptSegment& s) { return s.isEcho; });
}

// Accepts only the two exact, case-sensitive spellings that rawValue() writes; other text, the
// empty one included, gives nullopt.
std::optional<TranscriptSegment::Source> sourceFromRawValue(const QString& text)
{
    if (text == QLatin1String("mic")) {
        return TranscriptSegment::Source::mic;
    }
    if (text == QLatin1String("system")) {
        return TranscriptSegment::Source::system;
    }
    return std::nullopt;
}

size_t qHash(const ActionItem& item, size_t seed)
{
    // Whether each optional is set goes into the hash first, so an absent assignee and an empty
    // one feed it different input.
    seed = qHashMulti(seed, item.title, item.assignee.has_value(), item.dueDate.has_value());
    if (item.assignee) {
        seed = qHashMulti(seed, *item.assignee);
    }
    if (item.dueDate) {
        seed = qHashMulti(seed, *item.dueDate);
    }
    return seed;
}

size_t qHash(const SummaryDocument& d, size_t seed)
{
    // Coverage takes part in equality but not in the hash. Equal documents still hash alike, and
    // two that differ only in coverage are told apart by ==.
    seed = qHashMulti(seed, d.recordingID, d.overview, d.decisions);
    for (const ActionItem& item : d.actionItems) {
        seed = qHash(item, seed);
    }
    return qHashMulti(seed, d.openQuestions, d.reviewItems, d.generatedAt);
}

} // namespace ql
