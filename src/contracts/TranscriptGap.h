#pragma once

#include "EngineFault.h"
#include "TranscriptSegment.h"

#include <QList>
#include <QString>

namespace ql {

// A stretch of one source that a transcription could not recognise: the engine failed on it for
// good (after its retries). Times in seconds from the start of the recording; `reason` is the
// engine's own message, for the log and the diagnostics, and `fault` how the engine failed (known
// to the transcription that met it; not stored).
struct TranscriptGap
{
    TranscriptSegment::Source source = TranscriptSegment::Source::mic;
    double startSec = 0;
    double endSec = 0;
    QString reason;
    EngineFault fault = EngineFault::none;

    double duration() const { return endSec - startSec; }

    friend bool operator==(const TranscriptGap&, const TranscriptGap&) = default;
};

} // namespace ql
