/*
 * Links items of the minutes to the final transcript segments that best support them. Item and
 * segment texts are folded to a common form and compared as sets of character pairs, which needs
 * no word boundaries; a segment is tried alone and joined with the next one. matchSummary()
 * applies this to the four lists in a fixed order and returns one entry per item, whether or not a
 * segment reached the threshold.
 */
#include "EvidenceMatch.h"

#include <QSet>

namespace ql::evidence {
namespace {

QString folded(const QString& text)
{
    QString out;
    // Compatibility normalization makes full-width and half-width forms equal, and dropping spaces
    // and punctuation lets pairs span words: "A-1 Plan" becomes "a1plan". Characters outside the
    // basic plane are seen as surrogate halves, which are neither letters nor numbers, and so drop
    // out.
    for (const QChar c : text.normalized(QString::NormalizationForm_KC)) {
        if (c.isLetterOrNumber()) {
            out += c.toCaseFolded();
        }
    }
    return out;
}

QSet<QString> pairsOf(const QString& foldedText)
{
    QSet<QString> pairs;
    // Repeated pairs count once: "abab" gives only "ab" and "ba".
    for (qsizetype i = 0; i + 1 < foldedText.size(); ++i) {
        pairs.insert(foldedText.mid(i, 2));
    }
    if (foldedText.size() == 1) {
        pairs.insert(foldedText);
    }
    return pairs;
}

double share(const QSet<QString>& item, const QString& passage)
{
    if (item.isEmpty()) {
        return 0;
    }
    const QSet<QString> held = pairsOf(passage);
    qsizetype found = 0;
    for (const QString& pair : item) {
        found += held.contains(pair) ? 1 : 0;
    }
    // Measures how much of the item the passage holds, not the reverse, so a long passage is not
    // marked down for its other content. Item "abcd" has ab, bc and cd; passage "xabcy" holds two
    // of them, which gives 2/3.
    return double(found) / double(item.size());
}

} // namespace

std::optional<Match> bestMatch(const QString& item, const QList<TranscriptSegment>& segments,
                               double threshold)
{
    const QSet<QString> wanted = pairsOf(folded(item));
    QList<qsizetype> finals;
    QStringList texts;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (segments.at(i).isFinal) {
            // Maps positions in the filtered lists back to the caller's: if segment 1 of three is
            // not final, this holds 0 and 2, and those two count as neighbours below.
            finals.append(i);
            texts.append(folded(segments.at(i).text));
        }
    }
    Match best;
    QList<double> alone;
    for (const QString& text : std::as_const(texts)) {
        alone.append(share(wanted, text));
    }
    for (qsizetype k = 0; k < texts.size(); ++k) {
        Match candidate{finals.at(k), alone.at(k)};
        // An item may join what two consecutive segments said; it points to the one of them
        // that holds more of it, and counts a little less than one segment holding it all.
        if (k + 1 < texts.size()) {
            // For item "abcd" and segments "ab" and "cd", each alone scores 1/3, while the joined
            // text scores 1 - 0.05 = 0.95. On a tie between the two, the earlier one is chosen.
            const double joined = share(wanted, texts.at(k) + texts.at(k + 1)) - 0.05;
            const qsizetype closer = alone.at(k + 1) > alone.at(k) ? k + 1 : k;
            // The joined score has to beat both segments on their own; otherwise the second
            // segment gets its turn as a single candidate in the next round.
            if (joined > candidate.score && joined > alone.at(closer)) {
                candidate = Match{finals.at(closer), joined};
            }
        }
        // Strictly greater, so the earliest of equally good candidates is kept.
        if (candidate.score > best.score) {
            best = candidate;
        }
    }
    // The index test covers a search in which no candidate was taken, which a threshold of 0 need
    // not reject.
    if (best.segment < 0 || best.score < threshold) {
        return std::nullopt;
    }
    return best;
}

QList<ItemEvidence> matchSummary(const SummaryDocument& summary,
                                 const QList<TranscriptSegment>& segments, double threshold)
{
    QList<ItemEvidence> out;
    auto add = [&](SummaryList list, int index, const QString& text) {
        // Starts as an entry without evidence and is appended even if nothing matches; the index
        // is the item's position within its own list.
        ItemEvidence evidence{list, index, std::nullopt, std::nullopt, 0};
        if (const std::optional<Match> match = bestMatch(text, segments, threshold)) {
            const TranscriptSegment& segment = segments.at(match->segment);
            evidence.segmentID = segment.id;
            evidence.startSec = segment.startSec;
            evidence.score = match->score;
        }
        out.append(evidence);
    };
    auto addAll = [&](SummaryList list, const QStringList& items) {
        for (int i = 0; i < items.size(); ++i) {
            add(list, i, items.at(i));
        }
    };
    addAll(SummaryList::decisions, summary.decisions);
    for (int i = 0; i < summary.actionItems.size(); ++i) {
        add(SummaryList::actionItems, i, summary.actionItems.at(i).title);
    }
    addAll(SummaryList::openQuestions, summary.openQuestions);
    addAll(SummaryList::reviewItems, summary.reviewItems);
    return out;
}

} // namespace ql::evidence
