#include "EchoedSegments.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace ql::echo {

QString comparableText(const QString& text)
{
    const QString normalized = text.normalized(QString::NormalizationForm_KC).toCaseFolded();
    QString kept;
    kept.reserve(normalized.size());
    for (const QChar c : normalized) {
        if (c.isLetterOrNumber() || c.isMark()) {
            kept.append(c);
        }
    }
    return kept;
}

namespace {

// The last row of Sellers' variant of the edit distance: a match may start anywhere in the
// haystack (the first row is all zeros) and end anywhere. For each end j (one past the
// haystack's last matched character), the fewest edits of a match ending there and where that
// match starts.
struct MatchRow
{
    std::vector<qsizetype> distance;
    std::vector<qsizetype> start;
};

MatchRow matchRow(const QString& needle, const QString& haystack)
{
    const auto width = size_t(haystack.size()) + 1;
    MatchRow previous{std::vector<qsizetype>(width, 0), std::vector<qsizetype>(width)};
    for (size_t j = 0; j < width; ++j) {
        previous.start[j] = qsizetype(j);
    }
    MatchRow current{std::vector<qsizetype>(width), std::vector<qsizetype>(width)};
    for (qsizetype i = 1; i <= needle.size(); ++i) {
        current.distance[0] = i;
        current.start[0] = 0;
        for (size_t j = 1; j < width; ++j) {
            // Ties keep the diagonal, so a match starts where its first character lies.
            qsizetype best = previous.distance[j - 1] + (needle[i - 1] == haystack[j - 1] ? 0 : 1);
            qsizetype from = previous.start[j - 1];
            if (previous.distance[j] + 1 < best) {
                best = previous.distance[j] + 1;
                from = previous.start[j];
            }
            if (current.distance[j - 1] + 1 < best) {
                best = current.distance[j - 1] + 1;
                from = current.start[j - 1];
            }
            current.distance[j] = best;
            current.start[j] = from;
        }
        std::swap(previous, current);
    }
    return previous;
}

} // namespace

qsizetype substringEditDistance(const QString& needle, const QString& haystack)
{
    const MatchRow row = matchRow(needle, haystack);
    return *std::min_element(row.distance.begin(), row.distance.end());
}

namespace {

// The characters of `needle` that `haystack` cannot supply, counted with repetition. Each of them
// needs an edit, so this bounds substringEditDistance from below in one pass over each text: most
// mic segments are told apart from the other party's words without the full comparison.
qsizetype unsuppliedCharacters(const QString& needle, const QString& haystack)
{
    QHash<char16_t, qsizetype> available;
    available.reserve(haystack.size());
    for (const QChar c : haystack) {
        ++available[c.unicode()];
    }
    qsizetype missing = 0;
    for (const QChar c : needle) {
        const auto it = available.find(c.unicode());
        if (it == available.end() || *it == 0) {
            ++missing;
        } else {
            --*it;
        }
    }
    return missing;
}

// The system segments in start order with their comparable texts, for repeated lookups.
class SystemText
{
public:
    explicit SystemText(const QList<TranscriptSegment>& segments)
    {
        for (const TranscriptSegment& segment : segments) {
            if (segment.source == TranscriptSegment::Source::system) {
                m_entries.push_back(
                    {segment.startSec, segment.endSec, comparableText(segment.text)});
                m_longestSec = std::max(m_longestSec, segment.endSec - segment.startSec);
            }
        }
        std::stable_sort(m_entries.begin(), m_entries.end(),
                         [](const Entry& a, const Entry& b) { return a.startSec < b.startSec; });
    }

    // The joined texts of the system segments that lie in [startSec, endSec], with the time
    // each character starts (spread evenly over its segment) and whether it opens its segment
    // (its time is then the recogniser's own); empty unless together the segments cover at
    // least half of that span.
    struct Spoken
    {
        QString text;
        std::vector<double> times;
        std::vector<bool> opensSegment;
    };
    Spoken spokenDuring(double startSec, double endSec) const
    {
        const double earliestStart = startSec - m_longestSec;
        auto it = std::lower_bound(
            m_entries.begin(), m_entries.end(), earliestStart,
            [](const Entry& entry, double start) { return entry.startSec < start; });
        Spoken joined;
        double covered = 0;
        double coveredUpTo = startSec;
        for (; it != m_entries.end() && it->startSec <= endSec; ++it) {
            if (it->endSec < startSec) {
                continue;
            }
            joined.text += it->text;
            const qsizetype count = it->text.size();
            for (qsizetype c = 0; c < count; ++c) {
                joined.times.push_back(it->startSec +
                                       (it->endSec - it->startSec) * double(c) / double(count));
                joined.opensSegment.push_back(c == 0);
            }
            const double from = std::max(it->startSec, coveredUpTo);
            const double to = std::min(it->endSec, endSec);
            if (to > from) {
                covered += to - from;
                coveredUpTo = to;
            }
        }
        const double span = std::max(endSec - startSec, 0.0);
        return covered >= kMinCoveredShare * span ? joined : Spoken{};
    }

private:
    struct Entry
    {
        double startSec;
        double endSec;
        QString text;
    };
    std::vector<Entry> m_entries;
    double m_longestSec = 0;
};

bool repeats(const TranscriptSegment& mic, const SystemText& system)
{
    if (mic.source != TranscriptSegment::Source::mic) {
        return false;
    }
    const QString micText = comparableText(mic.text);
    if (micText.size() < kMinComparedLength) {
        return false;
    }
    const SystemText::Spoken spoken = system.spokenDuring(mic.startSec, mic.endSec);
    if (spoken.text.isEmpty()) {
        return false;
    }
    const auto allowed = static_cast<qsizetype>(kMaxDifferingShare * double(micText.size()));
    if (unsuppliedCharacters(micText, spoken.text) > allowed) {
        return false;
    }
    // Of the places where the other party said these words, the one starting nearest to the
    // mic segment decides: a phrase they repeated is echoed from its latest saying. Matches
    // ending at neighbouring characters are one place, found best where the fewest edits are.
    const MatchRow row = matchRow(micText, spoken.text);
    std::optional<double> nearestLag;
    bool placedBySpreading = false;
    const auto consider = [&](size_t start) {
        const double lag = mic.startSec - spoken.times[start];
        if (!nearestLag || std::abs(lag) < std::abs(*nearestLag)) {
            nearestLag = lag;
            placedBySpreading = !spoken.opensSegment[start];
        }
    };
    std::optional<size_t> placeEnd; // the best match of the place being read
    for (size_t end = 1; end < row.distance.size(); ++end) {
        const auto start = size_t(row.start[end]);
        if (row.distance[end] > allowed || start >= end) {
            continue;
        }
        if (placeEnd && start >= *placeEnd) {
            consider(size_t(row.start[*placeEnd]));
            placeEnd.reset();
        }
        if (!placeEnd || row.distance[end] < row.distance[*placeEnd]) {
            placeEnd = end;
        }
    }
    if (placeEnd) {
        consider(size_t(row.start[*placeEnd]));
    }
    if (!nearestLag) {
        return false;
    }
    const double slack = placedBySpreading ? kSpreadSlackSec : 0.0;
    return *nearestLag >= kEarliestEchoLagSec - slack && *nearestLag <= kLatestEchoLagSec + slack;
}

} // namespace

QList<TranscriptSegment> markEchoes(QList<TranscriptSegment> segments)
{
    const SystemText system(segments);
    for (TranscriptSegment& segment : segments) {
        segment.isEcho = repeats(segment, system);
    }
    return segments;
}

} // namespace ql::echo
