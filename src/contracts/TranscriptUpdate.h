#pragma once

#include "TranscriptSegment.h"

#include <optional>

namespace ql {

// What a transcription that follows a recording while it is captured delivers, in order: a
// segment recognised, or a mark that its source is settled through `settledThroughSec` (every
// segment of that source starting before it has been delivered; what lies after it is not done
// yet).
struct TranscriptUpdate
{
    std::optional<TranscriptSegment> segment;
    TranscriptSegment::Source source = TranscriptSegment::Source::mic;
    double settledThroughSec = 0;

    static TranscriptUpdate of(const TranscriptSegment& segment)
    {
        return {segment, segment.source, 0};
    }
    static TranscriptUpdate settled(TranscriptSegment::Source source, double throughSec)
    {
        return {std::nullopt, source, throughSec};
    }

    friend bool operator==(const TranscriptUpdate&, const TranscriptUpdate&) = default;
};

} // namespace ql
