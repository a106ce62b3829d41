#include "WhisperSegmentFilter.h"

#include <QByteArray>
#include <QSet>

namespace ql::WhisperSegmentFilter {
namespace {

constexpr double kNoSpeechProbability = 0.6;
constexpr double kLowLogProbability = -1.0;
constexpr double kLoopingCompression = 2.4;
// A segment's own text is a loop when it is one unit said this many times or more over.
constexpr int kLoopRepeats = 4;
// Below this much voice in its piece, or within its own span, a known silence phrase is taken
// for made up: spoken, each of them lasts about a second.
constexpr double kLittlePieceVoice = 1.0;
constexpr double kLittleSpanVoice = 0.5;

// Letters and digits only, folded to one case and width.
QString normalized(const QString& text)
{
    QString out;
    for (const QChar c : text.normalized(QString::NormalizationForm_KC)) {
        if (c.isLetterOrNumber()) {
            out += c.toCaseFolded();
        }
    }
    return out;
}

// How far zlib shrinks the text, as Whisper measures it (UTF-8 bytes over compressed bytes).
double ownCompressionRatio(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    const QByteArray packed = qCompress(utf8, -1);
    const qsizetype body = packed.size() - 4; // qCompress puts the length first
    return body > 0 ? double(utf8.size()) / double(body) : 0.0;
}

} // namespace

bool isLoop(const QString& text)
{
    const QString letters = normalized(text);
    const qsizetype n = letters.size();
    for (qsizetype unit = 1; unit * kLoopRepeats <= n; ++unit) {
        bool periodic = true;
        for (qsizetype i = unit; i < n && periodic; ++i) {
            periodic = letters[i] == letters[i - unit];
        }
        if (periodic) {
            return true;
        }
    }
    return ownCompressionRatio(text) > kLoopingCompression;
}

bool isKnownSilencePhrase(const QString& text)
{
    static const QSet<QString> phrases = [] {
        QSet<QString> set;
        for (const char* phrase :
             {"ご視聴ありがとうございました", "ご視聴ありがとうございます",
              "字幕は視聴者によって作成されました", "チャンネル登録をお願いします",
              "Thank you for watching", "Thanks for watching", "Thank you for watching the video",
              "Please subscribe to my channel"}) {
            set.insert(normalized(QString::fromUtf8(phrase)));
        }
        return set;
    }();
    return phrases.contains(normalized(text));
}

Verdict judge(const WhisperSegment& segment, double pieceVoiced, double spanVoiced)
{
    if (segment.text.trimmed().isEmpty()) {
        return Verdict::empty;
    }
    if (segment.noSpeechProbability > kNoSpeechProbability &&
        segment.averageLogProbability < kLowLogProbability) {
        return Verdict::noSpeech;
    }
    // The engine's ratio is its whole window's: a window of varied speech that repeats a
    // sentence or two compresses as well as a loop. The segment's own text decides.
    if (segment.compressionRatio > kLoopingCompression && isLoop(segment.text)) {
        return Verdict::repetition;
    }
    if ((pieceVoiced < kLittlePieceVoice || spanVoiced < kLittleSpanVoice) &&
        isKnownSilencePhrase(segment.text)) {
        return Verdict::silencePhrase;
    }
    return Verdict::keep;
}

const char* describe(Verdict verdict)
{
    switch (verdict) {
    case Verdict::keep:
        return "kept";
    case Verdict::empty:
        return "empty";
    case Verdict::noSpeech:
        return "no speech";
    case Verdict::repetition:
        return "repetition loop";
    case Verdict::silencePhrase:
        return "phrase made up over silence";
    }
    return "?";
}

} // namespace ql::WhisperSegmentFilter
