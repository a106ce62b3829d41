#include "EchoedSegments.h"

#include <QHash>

#include <algorithm>
#include <cmath>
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

struct SubstringMatch
{
    qsizetype distance = 0;
    qsizetype end = 0; // one past the haystack's last matched character
};

SubstringMatch closestSubstring(const QString& needle, const QString& haystack)
{
    // Sellers' variant of the edit distance: a match may start anywhere in the haystack (the
    // first row is all zeros) and end anywhere (the answer is the last row's minimum).
    const qsizetype n = needle.size();
    std::vector<qsizetype> previous(haystack.size() + 1, 0);
    std::vector<qsizetype> current(haystack.size() + 1, 0);
    for (qsizetype i = 1; i <= n; ++i) {
        current[0] = i;
        for (qsizetype j = 1; j <= haystack.size(); ++j) {
            const qsizetype substitution =
                previous[j - 1] + (needle[i - 1] == haystack[j - 1] ? 0 : 1);
            current[j] = std::min({substitution, previous[j] + 1, current[j - 1] + 1});
        }
        std::swap(previous, current);
    }
    const auto best = std::min_element(previous.begin(), previous.end());
    return {*best, qsizetype(best - previous.begin())};
}

} // namespace

qsizetype substringEditDistance(const QString& needle, const QString& haystack)
{
    return closestSubstring(needle, haystack).distance;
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

    // The joined texts of the system segments that lie in [startSec, endSec], with the time of
    // each character (spread evenly over its segment); empty unless together the segments cover
    // at least half of that span.
    struct Spoken
    {
        QString text;
        std::vector<double> times;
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
                joined.times.push_back(it->startSec + (it->endSec - it->startSec) *
                                                          (double(c) + 0.5) / double(count));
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
    const SubstringMatch match = closestSubstring(micText, spoken.text);
    if (match.distance > allowed || match.end == 0) {
        return false;
    }
    // Where the other party said the matched words: they must lie at the mic segment's time.
    const qsizetype first = std::max<qsizetype>(0, match.end - micText.size());
    const double said = (spoken.times[size_t(first)] + spoken.times[size_t(match.end - 1)]) / 2;
    return std::abs(said - (mic.startSec + mic.endSec) / 2) <= kMaxShiftSec;
}

} // namespace

QList<TranscriptSegment> withoutEchoes(const QList<TranscriptSegment>& segments)
{
    const SystemText system(segments);
    QList<TranscriptSegment> kept;
    kept.reserve(segments.size());
    for (const TranscriptSegment& segment : segments) {
        if (!repeats(segment, system)) {
            kept.append(segment);
        }
    }
    return kept;
}

} // namespace ql::echo
