#pragma once

#include "contracts/TranscriptSegment.h"

#include <QList>
#include <QString>

// Residual echo in a transcript: the other party's voice, played by the user's speakers and
// picked up again by the microphone, comes back as a "mic" segment that repeats what a "system"
// segment says at the same time. Pure functions, callable from any thread.
namespace ql::echo {

// An echo is heard while the other party speaks, whereas a user who answers with the other
// party's words ("ありがとうございます" after "本日はありがとうございます") or repeats them to
// confirm speaks after. So a mic segment is compared only with system segments spoken during at
// least half of it, taken as the recogniser timed them.
inline constexpr double kMinCoveredShare = 0.5;
// An echo starts a fixed, short lag after the other party's words: the speakers' and the room's
// delay (Bluetooth speakers up to about 250 ms), whereas an answer, even one said at once with
// the same short greeting, starts later. So the start of the matched words is placed in time and
// the mic segment is an echo only when it starts within this window after them. The earliest
// bound allows for the recogniser's timing of the two starts.
inline constexpr double kEarliestEchoLagSec = -0.1;
inline constexpr double kLatestEchoLagSec = 0.4;
// Words that begin inside a system segment are placed by spreading its characters evenly over
// its time, which misplaces them by a fraction of a second: the window widens by this much on
// each side for them.
inline constexpr double kSpreadSlackSec = 0.3;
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

// The segments with `isEcho` set on the mic segments that are echoes (and cleared on all
// others); order kept. A mic segment is an echo when it repeats the system text spoken at the
// same time: the system segments cover at least kMinCoveredShare of its time, its comparable
// text (at least kMinComparedLength characters) matches a part of their joined text with at most
// kMaxDifferingShare of its characters changed, and, of the places where it matches, the one that
// starts nearest to it starts within the echo window before it.
QList<TranscriptSegment> markEchoes(QList<TranscriptSegment> segments);

} // namespace ql::echo
