#pragma once

#include "TranscriptGap.h"
#include "TranscriptSegment.h"

#include <QList>

#include <algorithm>

namespace ql {

// What part of a recording a transcription covers: per source, the stretches to recognise, in
// seconds from the start of the recording. A source with no span is not transcribed. Used to
// fill in the gaps a failed transcription left instead of redoing the whole recording.
struct TranscriptionScope
{
    struct Span
    {
        TranscriptSegment::Source source = TranscriptSegment::Source::mic;
        double startSec = 0;
        double endSec = 0;

        friend bool operator==(const Span&, const Span&) = default;
    };

    QList<Span> spans;

    static TranscriptionScope ofGaps(const QList<TranscriptGap>& gaps)
    {
        TranscriptionScope scope;
        for (const TranscriptGap& gap : gaps) {
            scope.spans.append({gap.source, gap.startSec, gap.endSec});
        }
        return scope;
    }

    // The spans of `source`, sorted by start.
    QList<Span> spansOf(TranscriptSegment::Source source) const
    {
        QList<Span> out;
        for (const Span& span : spans) {
            if (span.source == source) {
                out.append(span);
            }
        }
        std::sort(out.begin(), out.end(),
                  [](const Span& a, const Span& b) { return a.startSec < b.startSec; });
        return out;
    }

    // Whether a segment of `source` starting at `startSec` belongs to one of the spans.
    bool covers(TranscriptSegment::Source source, double startSec) const
    {
        return std::any_of(spans.begin(), spans.end(), [&](const Span& span) {
            return span.source == source && startSec >= span.startSec && startSec < span.endSec;
        });
    }

    friend bool operator==(const TranscriptionScope&, const TranscriptionScope&) = default;
};

} // namespace ql
