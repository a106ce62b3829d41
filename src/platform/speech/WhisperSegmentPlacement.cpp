#include "WhisperSegmentPlacement.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace ql::WhisperSegmentPlacement {
namespace {

using Pack = SpeechPiecePacker::Pack;
using Stretch = SpeechPiecePacker::Stretch;

constexpr double kStartBeforeVoice = 0.1;
// Seconds of a stretch's voice a segment must cover to hold speech of it: an engine's segment
// often begins or ends a few frames into the voice next to it.
constexpr double kTouch = 0.15;
// A silence between two words of a segment that makes them two: the engine heard a pause the
// cutter did not cut at (noise or reverberation in it).
constexpr double kWordPause = 1.0;
// Unvoiced seconds between a part's start or end and its voice that make a pause (less: the soft
// onset or fall of the voice itself).
constexpr double kSnapPause = 0.2;

// A part of a segment on one stretch, in pack seconds.
struct Part
{
    size_t stretch = 0;
    double start = 0;
    double end = 0;
    QString text;
};

double voiceUnder(const Stretch& s, double from, double to)
{
    return std::max(0.0, std::min(to, s.voiceEnd) - std::max(from, s.voiceStart));
}

size_t nearestVoice(const Pack& pack, double at)
{
    size_t best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < pack.stretches.size(); ++i) {
        const Stretch& s = pack.stretches[i];
        const double distance = std::max({0.0, s.voiceStart - at, at - s.voiceEnd});
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// The stretch a segment over no voice begins with: a start in the air after a stretch's voice
// belongs to the next stretch.
size_t stretchStartingAt(const Pack& pack, double start)
{
    for (size_t i = 0; i < pack.stretches.size(); ++i) {
        if (start < pack.stretches[i].voiceEnd) {
            return i;
        }
    }
    return pack.stretches.size() - 1;
}

// The engine often starts a segment where the one before it ended, in the pause between them:
// a start or end that lies a pause away from the voice inside the part moves to that voice.
Part snappedToVoice(const Pack& pack, Part part)
{
    for (const auto& [from, to] : pack.voiced) {
        if (to > part.start) {
            if (from - part.start >= kSnapPause && from < part.end) {
                part.start = from;
            }
            break;
        }
    }
    for (auto run = pack.voiced.rbegin(); run != pack.voiced.rend(); ++run) {
        if (run->first < part.end) {
            if (part.end - run->second >= kSnapPause && run->second > part.start) {
                part.end = run->second;
            }
            break;
        }
    }
    return part;
}

Placed onStream(const Pack& pack, Part part)
{
    part = snappedToVoice(pack, part);
    const Stretch& s = pack.stretches[part.stretch];
    const auto toStream = [&](double at) {
        return std::clamp(s.streamStart() + (at - s.packStart), s.streamStart(), s.streamEnd());
    };
    const double earliest = toStream(s.voiceStart - kStartBeforeVoice);
    const double start = std::max(toStream(part.start), earliest);
    return {start, std::max(toStream(part.end), start), part.text.trimmed()};
}

QString withoutSpaces(QString text)
{
    text.remove(QRegularExpression(QStringLiteral("\\s")));
    return text;
}

bool hasLetterOrNumber(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// The words' parts, or nothing when the words do not spell the segment's text.
std::optional<std::vector<Part>> partsByWords(const Pack& pack, const WhisperSegment& segment)
{
    QString spelled;
    for (const WhisperWord& word : segment.words) {
        spelled += word.text;
    }
    if (withoutSpaces(spelled) != withoutSpaces(segment.text)) {
        return std::nullopt;
    }
    std::vector<Part> parts;
    for (const WhisperWord& word : segment.words) {
        // The engine's word times run on without gaps: the first word after a join starts where
        // the word before it ended, so a word is placed by its end.
        const double placedBy = word.end - std::min(0.1, (word.end - word.start) / 2);
        const size_t stretch = nearestVoice(pack, placedBy);
        const bool paused = !parts.empty() && word.start - parts.back().end >= kWordPause;
        if (parts.empty() || parts.back().stretch != stretch || paused) {
            parts.push_back(Part{stretch, word.start, word.end, {}});
        }
        parts.back().end = std::max(parts.back().end, word.end);
        parts.back().text += word.text;
    }
    // Punctuation the engine timed past a join belongs to the words before it.
    for (size_t i = 1; i < parts.size();) {
        QString& text = parts[i].text;
        qsizetype lead = 0;
        while (lead < text.size() && (text[lead].isPunct() || text[lead].isSpace())) {
            ++lead;
        }
        parts[i - 1].text += text.left(lead);
        text.remove(0, lead);
        if (text.isEmpty()) {
            parts.erase(parts.begin() + long(i));
        } else {
            ++i;
        }
    }
    if (parts.size() > 1 && !hasLetterOrNumber(parts.front().text)) {
        parts[1].text.prepend(parts.front().text);
        parts.erase(parts.begin());
    }
    return parts;
}

bool writtenWithoutSpaces(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        switch (c.script()) {
        case QChar::Script_Han:
        case QChar::Script_Hiragana:
        case QChar::Script_Katakana:
        case QChar::Script_Thai:
        case QChar::Script_Lao:
        case QChar::Script_Khmer:
        case QChar::Script_Myanmar:
            return true;
        default:
            return false;
        }
    });
}

// Where `text` may be cut near `target` (a character index), after `after`: after punctuation
// or at a space, the punctuation preferred; where neither is near, anywhere in text written
// without spaces. Nothing when there is no such place.
std::optional<qsizetype> cutNear(const QString& text, double target, qsizetype after)
{
    const qsizetype n = text.size();
    const double preferPunctuation = 0.15 * double(n);
    std::optional<qsizetype> best;
    double bestCost = std::numeric_limits<double>::infinity();
    for (qsizetype k = after + 1; k < n; ++k) {
        const bool punctuation = text[k - 1].isPunct() && !text[k].isPunct();
        const bool space = text[k].isSpace() && !text[k - 1].isSpace();
        if (!punctuation && !space) {
            continue;
        }
        const double cost = std::abs(double(k) - target) - (punctuation ? preferPunctuation : 0);
        if (cost < bestCost) {
            best = k;
            bestCost = cost;
        }
    }
    const bool farFromTarget = !best || std::abs(double(*best) - target) > 0.25 * double(n);
    if (farFromTarget && writtenWithoutSpaces(text)) {
        qsizetype k = std::clamp<qsizetype>(qsizetype(std::lround(target)), after + 1, n - 1);
        if (k < n && text[k].isLowSurrogate()) {
            ++k;
        }
        if (k > after && k < n) {
            return k;
        }
    }
    return best;
}

// The text shared out in proportion to the voice of each stretch the segment covers.
std::vector<Part> partsByText(const Pack& pack, const WhisperSegment& segment,
                              const std::vector<size_t>& covered)
{
    const QString text = segment.text.trimmed();
    std::vector<double> voice;
    double total = 0;
    for (size_t i : covered) {
        voice.push_back(voiceUnder(pack.stretches[i], segment.start, segment.end));
        total += voice.back();
    }
    std::vector<qsizetype> cuts;
    double share = 0;
    for (size_t j = 0; j + 1 < covered.size(); ++j) {
        share += voice[j];
        const qsizetype after = cuts.empty() ? 0 : cuts.back();
        const auto cut = cutNear(text, double(text.size()) * share / total, after);
        cuts.push_back(cut.value_or(after));
    }
    cuts.push_back(text.size());

    std::vector<Part> parts;
    qsizetype from = 0;
    for (size_t j = 0; j < covered.size(); ++j) {
        const QString piece = text.mid(from, cuts[j] - from).trimmed();
        from = cuts[j];
        if (piece.isEmpty()) {
            continue;
        }
        const Stretch& s = pack.stretches[covered[j]];
        const double start = j == 0 ? segment.start : s.voiceStart;
        const double end = j + 1 == covered.size() ? segment.end : s.voiceEnd;
        parts.push_back(Part{covered[j], start, end, piece});
    }
    if (parts.size() == 1) {
        // Nowhere to cut: the text goes to the stretch with the most voice.
        const auto most = std::max_element(voice.begin(), voice.end()) - voice.begin();
        const Stretch& s = pack.stretches[covered[size_t(most)]];
        parts.front() = Part{covered[size_t(most)], std::max(segment.start, s.packStart),
                             std::min(segment.end, s.packEnd()), text};
    }
    return parts;
}

} // namespace

QList<Placed> place(const Pack& pack, const WhisperSegment& segment)
{
    if (pack.stretches.empty()) {
        return {Placed{segment.start, std::max(segment.start, segment.end), segment.text}};
    }
    std::vector<size_t> covered;
    for (size_t i = 0; i < pack.stretches.size(); ++i) {
        if (voiceUnder(pack.stretches[i], segment.start, segment.end) > kTouch) {
            covered.push_back(i);
        }
    }

    std::vector<Part> parts;
    if (!segment.words.isEmpty()) {
        parts = partsByWords(pack, segment).value_or(std::vector<Part>{});
    }
    if (parts.empty() && covered.size() > 1) {
        parts = partsByText(pack, segment, covered);
    }
    if (parts.size() <= 1) {
        // Within one stretch: the segment's own times, on the stretch it speaks in.
        const size_t stretch = !parts.empty()        ? parts.front().stretch
                               : covered.size() == 1 ? covered.front()
                                                     : stretchStartingAt(pack, segment.start);
        parts = {Part{stretch, segment.start, segment.end, segment.text}};
    }

    QList<Placed> placed;
    for (const Part& part : parts) {
        placed.append(onStream(pack, part));
    }
    return placed;
}

} // namespace ql::WhisperSegmentPlacement
