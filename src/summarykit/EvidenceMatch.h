#pragma once

#include "contracts/SummaryDocument.h"
#include "contracts/SummaryEvidence.h"
#include "contracts/TranscriptSegment.h"

#include <QList>
#include <QString>

#include <optional>

namespace ql::evidence {

// Below this share of an item's wording found in a passage, the item is not found there.
inline constexpr double kThreshold = 0.5;

struct Match
{
    qsizetype segment = -1; // index into the segments given
    double score = 0;       // the share of the item's character pairs the passage holds
};

// The final segment an item of the minutes most likely comes from: the passage (a segment, or
// it with the next) that holds the largest share of the item's adjacent character pairs, after
// case folding and compatibility normalisation, ignoring white space and punctuation. Works for
// Japanese written without spaces as for English. Nothing when no passage reaches `threshold`.
// Pure; any thread.
std::optional<Match> bestMatch(const QString& item, const QList<TranscriptSegment>& segments,
                               double threshold = kThreshold);

// The evidence of every item of the four lists of `summary` (decisions, action items by title,
// open questions, review items), in that order, each against `segments`: the best segment's id
// and start, or not found. Pure; any thread.
QList<ItemEvidence> matchSummary(const SummaryDocument& summary,
                                 const QList<TranscriptSegment>& segments,
                                 double threshold = kThreshold);

} // namespace ql::evidence
