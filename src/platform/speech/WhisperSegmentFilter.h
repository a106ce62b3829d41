#pragma once

#include "WhisperClient.h"

#include <QString>

namespace ql {

// The rules that keep text a Whisper-class engine made up out of the transcript, without losing
// words that were spoken.
namespace WhisperSegmentFilter {

enum class Verdict
{
    keep,
    empty,
    // Whisper's own no-speech rule: the model thinks nobody spoke and is unsure of its words
    // (no-speech probability above 0.6 together with an average log probability below -1).
    noSpeech,
    // A repetition loop: the engine's window compresses far better than speech does (ratio
    // above 2.4) and the segment's own text is a loop (see isLoop()).
    repetition,
    // A phrase the model is known to produce over silence, where the audio holds little voice.
    silencePhrase,
};

// `pieceVoiced`: seconds of voice in the piece the segment came from; `spanVoiced`: seconds of
// voice within the segment's own time span.
Verdict judge(const WhisperSegment& segment, double pieceVoiced, double spanVoiced);

// True when the text, in letters and digits, is one unit said four times or more over, or
// compresses as a loop does (zlib ratio above 2.4).
bool isLoop(const QString& text);

// True for the closing phrases of video subtitles that Whisper models write over silence
// ("Thanks for watching!", "ご視聴ありがとうございました"), whatever their punctuation, case or
// width.
bool isKnownSilencePhrase(const QString& text);

// A short name of the verdict, for the log.
const char* describe(Verdict verdict);

} // namespace WhisperSegmentFilter
} // namespace ql
