#include "WhisperSegmentFilter.h"

#include <QSet>

namespace ql::WhisperSegmentFilter {
namespace {

constexpr double kNoSpeechProbability = 0.6;
constexpr double kLowLogProbability = -1.0;
constexpr double kLoopingCompression = 2.4;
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

} // namespace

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
    if (segment.compressionRatio > kLoopingCompression) {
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
