/*
 * Answers summary requests with a fixed document, and lets a test hold or cancel them on the way.
 * Each generation registers a cancel flag of its own and then queues a job, which waits on the
 * condition variable until it is released or its flag is set. cancel() and setHeld() change that
 * shared state under the mutex and then wake the waiting job.
 */
#include "FakeSummaryService.h"

#include "contracts/GraphemeText.h"
#include "contracts/SummaryError.h"

#include <QStringList>

namespace ql {

std::shared_ptr<FakeSummaryService> FakeSummaryService::make(SummaryAvailability availability)
{
    return std::shared_ptr<FakeSummaryService>(new FakeSummaryService(availability));
}

FakeSummaryService::FakeSummaryService(SummaryAvailability availability)
    : m_configuredAvailability(availability), m_executor(QStringLiteral("FakeSummaryService"))
{}

QFuture<SummaryAvailability> FakeSummaryService::availability()
{
    // Runs on the same queue as the generations, so it is not answered while a held one blocks the
    // executor.
    return m_executor.submit([availability = m_configuredAvailability] { return availability; });
}

SummaryDocument FakeSummaryService::makeDocument(const QList<TranscriptSegment>& segments,
                                                 const QUuid& recordingID)
{
    QStringList texts;
    for (const TranscriptSegment& segment : segments) {
        texts.append(segment.text);
    }
    // The texts are joined by spaces and cut after 60 graphemes, so no visible character is split.
    // Without segments the overview is the bare prefix.
    const QString opening = text::graphemePrefix(texts.join(QLatin1Char(' ')), 60);
    return SummaryDocument{
        recordingID,
        QStringLiteral("サンプル要約: ") + opening,
        {QStringLiteral("要件 A を確定"), QStringLiteral("次週レビューを設定")},
        {ActionItem{QStringLiteral("仕様書を更新"), QStringLiteral("Hoshio"), std::nullopt},
         ActionItem{QStringLiteral("Phase 0 PoC のレビュー"), std::nullopt, std::nullopt}},
        {QStringLiteral("保存データ暗号化の方針は？")},
        {QStringLiteral("セキュリティ entitlements"), QStringLiteral("UI ワイヤーフレーム")},
        QDateTime::currentDateTime(),
    };
}

QFuture<SummaryDocument> FakeSummaryService::generate(const QList<TranscriptSegment>& segments,
                                                      const QUuid& recordingID)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        const std::lock_guard lock(m_mutex);
        // Registered before the job is submitted, so that cancel() also finds a generation that is
        // still queued.
        m_pending.append(Pending{recordingID, cancelled});
    }
    return m_executor.submit(
        [this, availability = m_configuredAvailability, segments, recordingID, cancelled] {
            {
                std::unique_lock lock(m_mutex);
                // The wait gives up the mutex but keeps the executor's thread, so later jobs queue
                // up behind it.
                m_changed.wait(lock, [&] { return !m_held || cancelled->load(); });
                // The flag's address identifies the entry, since one recording may have several
                // generations pending.
                m_pending.removeIf([&](const Pending& p) { return p.cancelled == cancelled; });
            }
            // Cancellation is checked first and wins over an unavailable service.
            if (cancelled->load()) {
                throw SummaryError::cancelled();
            }
            if (!availability.isAvailable()) {
                throw SummaryError::notAvailable(availability.reason);
            }
            return makeDocument(segments, recordingID);
        });
}

FakeSummaryService::~FakeSummaryService()
{
    // Releases a waiting job; nobody could wake it once the object is gone, and it would occupy
    // the executor's thread for good.
    setHeld(false);
}

void FakeSummaryService::cancel(const QUuid& recordingID)
{
    {
        const std::lock_guard lock(m_mutex);
        // Noted even if no generation of the recording is pending, and once per call.
        m_cancelled.append(recordingID);
        for (const Pending& pending : std::as_const(m_pending)) {
            if (pending.recordingID == recordingID) {
                // Set under the mutex, so the change cannot slip in between a job's check of its
                // condition and its going to sleep, which would lose the wake-up.
                pending.cancelled->store(true);
            }
        }
    }
    m_changed.notify_all();
}

void FakeSummaryService::setHeld(bool held)
{
    {
        const std::lock_guard lock(m_mutex);
        m_held = held;
    }
    m_changed.notify_all();
}

QList<QUuid> FakeSummaryService::cancelledRecordings() const
{
    const std::lock_guard lock(m_mutex);
    return m_cancelled;
}

QFuture<SummaryDocument> FakeSummaryService::regenerate(const QList<TranscriptSegment>& segments,
                                                        const QUuid& recordingID,
                                                        const std::optional<QString>&)
{
    return generate(segments, recordingID);
}

} // namespace ql
