/*
 * Answers the whole repository interface without keeping any data, and ignores the arguments it is
 * given. Reads submit a task that returns an empty value; writes and deletions go through
 * refuse(), whose task throws. Both kinds use the same executor, so callers get a future in either
 * case and need no special path for a missing store.
 */
#include "UnavailableRecordingRepository.h"

#include "contracts/RepositoryError.h"

namespace ql {

UnavailableRecordingRepository::UnavailableRecordingRepository()
    : m_executor(QStringLiteral("UnavailableRecordingRepository"))
{}

// The throw sits in the submitted task, not in this method's own body. A lambda that only throws
// has return type void, which matches the QFuture<void> that the write methods pass on.
QFuture<void> UnavailableRecordingRepository::refuse()
{
    return m_executor.submit([] { throw RepositoryError::storeUnavailable(); });
}

QFuture<void> UnavailableRecordingRepository::create(const Recording&)
{
    return refuse();
}

QFuture<QList<Recording>> UnavailableRecordingRepository::list(std::optional<int>,
                                                               std::optional<int>)
{
    // The explicitly typed empty list fixes the lambda's return type, as in the other reads. Limit
    // and offset can be ignored because any page of an empty library is empty.
    return m_executor.submit([] { return QList<Recording>{}; });
}

QFuture<QList<SearchHit>> UnavailableRecordingRepository::search(const QString&)
{
    return m_executor.submit([] { return QList<SearchHit>{}; });
}

QFuture<std::optional<Recording>> UnavailableRecordingRepository::get(const QUuid&)
{
    // An empty optional means that no recording has this id, so a lookup here looks like an
    // ordinary miss and not like an error.
    return m_executor.submit([] { return std::optional<Recording>{}; });
}

QFuture<void> UnavailableRecordingRepository::deleteRecording(const QUuid&, bool)
{
    // Deletions are refused as well, although the library reads as empty: the caller must not take
    // a recording for deleted when nothing was removed.
    return refuse();
}
QFuture<void> UnavailableRecordingRepository::deleteAll(bool)
{
    return refuse();
}

QFuture<QList<RecordingStatusRow>>
UnavailableRecordingRepository::listWithStatus(std::optional<int>, std::optional<int>)
{
    return m_executor.submit([] { return QList<RecordingStatusRow>{}; });
}

QFuture<void> UnavailableRecordingRepository::saveSegments(const QList<TranscriptSegment>&,
                                                           const QUuid&)
{
    return refuse();
}

QFuture<void> UnavailableRecordingRepository::appendSegment(const TranscriptSegment&)
{
    return refuse();
}

QFuture<QList<TranscriptSegment>> UnavailableRecordingRepository::loadSegments(const QUuid&)
{
    return m_executor.submit([] { return QList<TranscriptSegment>{}; });
}

QFuture<void> UnavailableRecordingRepository::deleteSegments(const QUuid&)
{
    return refuse();
}

QFuture<void> UnavailableRecordingRepository::saveTranscript(const QList<TranscriptSegment>&,
                                                             const QList<TranscriptGap>&,
                                                             const QUuid&)
{
    return refuse();
}

QFuture<void> UnavailableRecordingRepository::appendTranscript(const QList<TranscriptSegment>&,
                                                               const QList<TranscriptGap>&,
                                                               const QUuid&)
{
    return refuse();
}

QFuture<QList<TranscriptGap>> UnavailableRecordingRepository::loadTranscriptGaps(const QUuid&)
{
    // Reads as a transcript without gaps, in line with loadSegments(), which returns no segments
    // for the same id.
    return m_executor.submit([] { return QList<TranscriptGap>{}; });
}
QFuture<void> UnavailableRecordingRepository::saveSummary(const SummaryDocument&)
{
    return refuse();
}

QFuture<std::optional<SummaryDocument>> UnavailableRecordingRepository::loadSummary(const QUuid&)
{
    return m_executor.submit([] { return std::optional<SummaryDocument>{}; });
}

QFuture<void> UnavailableRecordingRepository::deleteSummary(const QUuid&)
{
    return refuse();
}

QFuture<QList<ItemEvidence>> UnavailableRecordingRepository::loadEvidence(const QUuid&)
{
    return m_executor.submit([] { return QList<ItemEvidence>{}; });
}

QFuture<QList<OpenActionItem>> UnavailableRecordingRepository::listOpenActionItems()
{
    return m_executor.submit([] { return QList<OpenActionItem>{}; });
}

QFuture<void> UnavailableRecordingRepository::setActionItemDone(const QUuid&, const QString&, bool)
{
    // Refused for both values of the flag, so an item can be neither completed nor reopened.
    return refuse();
}

} // namespace ql
