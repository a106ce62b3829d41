#pragma once

#include "SpeechPiecePacker.h"
#include "WhisperClient.h"

#include <QList>
#include <QString>

namespace ql::WhisperSegmentPlacement {

// A piece of an engine segment put back on the stream, times in seconds of the stream.
struct Placed
{
    double start = 0;
    double end = 0;
    QString text;
};

// Puts one segment of a pack's answer back where it was spoken. The engine does not know that
// the pack joins stretches that lay apart in the stream (a pause, often the other party's turn,
// was left out between them), so a segment may run across a join: it is split there, so that no
// part holds speech of two stretches, and each part is placed in its own stretch.
//   - With word times, each word goes to the stretch whose voice its end is in or nearest, and
//     the words of one stretch in a row make a part, timed by its first and last word; a silence
//     of a second or more between two words also parts them.
//   - Without them (or when the words do not spell the segment's text), the text is shared out
//     in proportion to each stretch's voice under the segment, cut after punctuation or at a
//     space near that share (anywhere in text without either, such as Japanese without
//     punctuation); text with nowhere to cut goes whole to the stretch with the most voice.
// A segment within one stretch comes back whole at its own times. Parts come in stream order and
// together hold all of the segment's text. A start or end the engine put in a pause moves to the
// voice within the part, and a start is never put more than 0.1 s before its stretch's voice.
QList<Placed> place(const SpeechPiecePacker::Pack& pack, const WhisperSegment& segment);

} // namespace ql::WhisperSegmentPlacement
