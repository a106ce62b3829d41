#pragma once

#include "contracts/SerialExecutor.h"
#include "contracts/SummaryService.h"

#include <memory>

namespace ql {

// A summary service without a model: reports the availability given at construction and, when
// available, returns a fixed summary whose overview quotes the start of the transcript; when
// not, both generation operations fail with SummaryError::notAvailable and that reason.
// An actor on its own SerialExecutor; create it with make().
class FakeSummaryService final : public SummaryService
{
public:
    static std::shared_ptr<FakeSummaryService>
    make(SummaryAvailability availability = SummaryAvailability::available());

    QFuture<SummaryAvailability> availability() override;
    QFuture<SummaryDocument> generate(const QList<TranscriptSegment>& segments,
                                      const QUuid& recordingID) override;
    // The hint is ignored: the same as generate().
    QFuture<SummaryDocument> regenerate(const QList<TranscriptSegment>& segments,
                                        const QUuid& recordingID,
                                        const std::optional<QString>& hint) override;

    // The document generate() makes (pure; generatedAt = now).
    static SummaryDocument makeDocument(const QList<TranscriptSegment>& segments,
                                        const QUuid& recordingID);

private:
    explicit FakeSummaryService(SummaryAvailability availability);

    const SummaryAvailability m_configuredAvailability;
    SerialExecutor m_executor;
};

} // namespace ql
