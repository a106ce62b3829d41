#pragma once

#include "contracts/TranscriptSegment.h"

#include <QList>
#include <QString>

#include <optional>

namespace ql::summaryprompt {

// Transcripts of this many user-perceived characters or more are shortened.
inline constexpr qsizetype kShortenFrom = 16001;
// How much of the start and of the end a shortened transcript keeps.
inline constexpr qsizetype kKeptEachSide = 8000;

// The marker that replaces the middle of a shortened transcript.
QString omissionMarker();

// The session's instructions: nine lines joined by line feeds, no line feed at the end.
QString instructions();

// One line per final segment, in the given order: "mic: text" or "system: text"; lines joined
// by single line feeds. Volatile segments are left out; none left gives an empty text.
QString renderTranscript(const QList<TranscriptSegment>& segments);

// From kShortenFrom grapheme clusters on: the first and last kKeptEachSide clusters around the
// omission marker; shorter texts unchanged. Never splits a cluster.
QString shortenTranscript(const QString& rendered);

// The user prompt around the (already shortened) transcript, with the hint appended when it has
// anything but white space.
QString prompt(const QString& transcript, const std::optional<QString>& hint);

} // namespace ql::summaryprompt
