#pragma once

#include "contracts/SerialExecutor.h"
#include "contracts/SummaryService.h"

#include <QList>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ql {

// A summary service without a model: reports the availability given at construction and, when
// available, returns a fixed summary whose overview quotes the start of the transcript; when
// not, both generation operations fail with SummaryError::notAvailable and that reason.
// Generations can be held (they wait in the queue, as behind a slow engine) to test what
// happens meanwhile; cancel() fails a held or queued generation of its recording with
// SummaryError::cancelled.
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

    ~FakeSummaryService() override;

    void cancel(const QUuid& recordingID) override;
    // While held, generations wait on the service's executor until released or cancelled.
    void setHeld(bool held);
    // Every recording cancel() was called for, in order (any thread).
    QList<QUuid> cancelledRecordings() const;

    // The document generate() makes (pure; generatedAt = now).
    static SummaryDocument makeDocument(const QList<TranscriptSegment>& segments,
                                        const QUuid& recordingID);

private:
    explicit FakeSummaryService(SummaryAvailability availability);

    struct Pending
    {
        QUuid recordingID;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    const SummaryAvailability m_configuredAvailability;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;      // guarded by m_mutex
    QList<Pending> m_pending; // guarded by m_mutex
    QList<QUuid> m_cancelled; // guarded by m_mutex
    SerialExecutor m_executor;
};

} // namespace ql
