#pragma once

#include "SummaryAvailability.h"
#include "SummaryDocument.h"
#include "SummaryEngineStatus.h"
#include "TranscriptSegment.h"

#include <QFuture>
#include <QList>
#include <QUuid>

#include <optional>

namespace ql {

// Structured minutes from the local language model. An actor; failures are SummaryError or
// platform errors (the future's exception).
class SummaryService
{
public:
    virtual ~SummaryService() = default;

    // Whether the model can be used now; callers check it right before each generation.
    virtual QFuture<SummaryAvailability> availability() = 0;
    // The engine that answered the latest generation or, before any, the one that would be asked
    // now. Services without a choice of engine need not say (the default: nothing known).
    virtual QFuture<SummaryEngineStatus> engineStatus()
    {
        return QtFuture::makeReadyFuture(SummaryEngineStatus{});
    }
    virtual QFuture<SummaryDocument> generate(const QList<TranscriptSegment>& segments,
                                              const QUuid& recordingID) = 0;
    // As generate(), steered by the user's hint (absent: the same as generate()).
    virtual QFuture<SummaryDocument> regenerate(const QList<TranscriptSegment>& segments,
                                                const QUuid& recordingID,
                                                const std::optional<QString>& hint) = 0;
    // Gives up the minutes of one recording (it was deleted): a generation of it under way is
    // aborted and the engine's request closed, queued ones are dropped without reaching the
    // engine; their futures fail with SummaryError::cancelled. Later generations of the same
    // recording run as usual. Immediate; any thread.
    virtual void cancel(const QUuid& recordingID) = 0;
};

} // namespace ql
