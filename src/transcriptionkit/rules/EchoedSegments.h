#pragma once

#include "contracts/TranscriptSegment.h"

#include <QList>
#include <QString>

// Residual echo in a transcript: the other party's voice, played by the user's speakers and
// picked up again by the microphone, comes back as a "mic" segment that repeats what a "system"
// segment says at the same time. Pure functions, callable from any thread.
namespace ql::echo {

// An echo is heard while the other party speaks (a room and the speakers delay it by a fraction
// of a second), whereas a user who answers with the other party's words ("ありがとうございます"
// after "本日はありがとうございます") or repeats them to confirm speaks after. So a mic segment
// is compared only with system segments spoken during at least half of it, taken as the
// recogniser timed them: any widening made short answers right after the other party count as
// echoes.
inline constexpr double kMinCoveredShare = 0.5;
// Recognisers time a segment as a whole, and its end often runs a second past the words, over
// an answer that follows at once. So the matched words themselves are placed in time (spread
// evenly over their segment) and must lie within this many seconds of the mic segment's middle.
inline constexpr double kMaxShiftSec = 2.0;
// The largest share of a mic text's characters that may differ from the overlapping system
// text for the mic text to count as its repetition.
inline constexpr double kMaxDifferingShare = 0.3;
// Mic texts shorter than this (after normalisation) are kept: "はい" or "yes" said over the
// other party is as likely an answer as an echo.
inline constexpr qsizetype kMinComparedLength = 4;

// The characters that carry the words: compatibility-normalised, case-folded, without
// whitespace, punctuation and symbols. Works for scripts without word spacing (Japanese).
QString comparableText(const QString& text);

// The fewest character edits that turn `needle` into some substring of `haystack` (an
// approximate substring match).
qsizetype substringEditDistance(const QString& needle, const QString& haystack);

// The segments without the mic segments that are echoes; order kept. A mic segment is an echo
// when it repeats the system text spoken at the same time: the system segments cover at least
// kMinCoveredShare of its time, and its comparable text (at least kMinComparedLength characters)
// matches a part of their joined text with at most kMaxDifferingShare of its characters changed.
QList<TranscriptSegment> withoutEchoes(const QList<TranscriptSegment>& segments);

} // namespace ql::echo
