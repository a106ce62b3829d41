/*
 * Keeps recordings, segments, gaps, summaries and done titles in separate hash maps keyed by
 * recording id, and answers each repository call with a job on one executor. Jobs copy their
 * arguments, so the caller's objects may go away before a job runs. Nothing links the maps:
 * search, status rows, evidence and open action items join them by id at the moment of the call.
 * The private sorting and paging helpers take no lock, so they belong inside a job.
 */
#include "InMemoryRecordingRepository.h"

#include "summarykit/EvidenceMatch.h"

#include <algorithm>

namespace ql {
namespace {

// Sorts its own copy by source and then by start, so a source's gaps stay together: gaps of one
// source at 9 s and 1 s come out as 1, 9 even when the other source has one at 5 s. Both methods
// that store gaps go through here, which lets loadTranscriptGaps return the list as it is.
QList<TranscriptGap> bySourceAndStart(QList<TranscriptGap> gaps)
{
    std::sort(gaps.begin(), gaps.end(), [](const TranscriptGap& a, const TranscriptGap& b) {
        return std::pair(a.source, a.startSec) < std::pair(b.source, b.startSec);
    });
    return gaps;
}

} // namespace

std::shared_ptr<InMemoryRecordingRepository>
InMemoryRecordingRepository::make(const QList<Recording>& seed)
{
    // The constructor is private, so std::make_shared could not reach it; hence the plain new.
    return std::shared_ptr<InMemoryRecordingRepository>(new InMemoryRecordingRepository(seed));
}

InMemoryRecordingRepository::InMemoryRecordingRepository(const QList<Recording>& seed)
    : m_executor(QStringLiteral("InMemoryRecordingRepository"))
{
    // The maps are filled directly here, since no job can be running before the constructor has
    // returned.
    for (const Recording& recording : seed) {
        m_recordings.insert(recording.id, recording);
    }
}

// QHash gives its values in no defined order, so each listing sorts a fresh copy. Recordings that
// share a startedAt come in no defined order among themselves.
QList<Recording> InMemoryRecordingRepository::sortedNewestFirst() const
{
    QList<Recording> all = m_recordings.values();
    std::sort(all.begin(), all.end(),
              [](const Recording& a, const Recording& b) { return a.startedAt > b.startedAt; });
    return all;
}

// Cuts one page out of the sorted list. With 5 recordings, offset 1 and limit 2, start is 1, end
// is min(5, 3) = 3, and two recordings are returned; with no limit the page runs to the end of the
// list.
QList<Recording> InMemoryRecordingRepository::window(std::optional<int> limit,
                                                     std::optional<int> offset) const
{
    const QList<Recording> sorted = sortedNewestFirst();
    const qsizetype count = sorted.size();
    const qsizetype start = std::max(0, offset.value_or(0));
    const qsizetype end = limit ? std::min<qsizetype>(count, start + std::max(0, *limit)) : count;
    // Covers a limit of 0, an empty repository and an offset past the end, such as offset 7 of 5
    // recordings.
    if (start >= end) {
        return {};
    }
    return sorted.mid(start, end - start);
}

// Creating a recording whose id is already stored replaces the recording alone; its segments,
// gaps, summary and done titles stay.
QFuture<void> InMemoryRecordingRepository::create(const Recording& recording)
{
    return m_executor.submit([this, recording] { m_recordings.insert(recording.id, recording); });
}

QFuture<QList<Recording>> InMemoryRecordingRepository::list(std::optional<int> limit,
                                                            std::optional<int> offset)
{
    return m_executor.submit([this, limit, offset] { return window(limit, offset); });
}

// A recording is a hit when the query is in a segment, in the text of its summary or in its title.
// The hits keep the newest-first order, and an empty query gives each recording an empty excerpt.
QFuture<QList<SearchHit>> InMemoryRecordingRepository::search(const QString& query)
{
    return m_executor.submit([this, query] {
        const QString q = query.toLower();
        QList<SearchHit> out;
        for (const Recording& r : sortedNewestFirst()) {
            if (q.isEmpty()) {
                out.append({r, QString()});
                continue;
            }
            // The earliest segment that holds the query, else the minutes, give the excerpt.
            QList<TranscriptSegment> segments = m_segments.value(r.id);
            // Sorts a copy, because appendSegment and saveSegments keep whatever order they are
            // given. A stable sort lets the segment stored first supply the excerpt when two start
            // together.
            std::stable_sort(segments.begin(), segments.end(),
                             [](const auto& a, const auto& b) { return a.startSec < b.startSec; });
            QStringList texts;
            for (const TranscriptSegment& segment : std::as_const(segments)) {
                texts.append(segment.text);
            }
            if (const auto summary = m_summaries.constFind(r.id); summary != m_summaries.cend()) {
                texts.append(summarySearchText(*summary));
            }
            QString excerpt;
            for (const QString& text : std::as_const(texts)) {
                // Both sides are lower-cased for the test only; the excerpt is cut from the text
                // as it was written.
                if (text.toLower().contains(q)) {
                    excerpt = searchExcerpt(text, query);
                    break;
                }
            }
            // A match in the title alone still makes a hit, with an empty excerpt.
            if (!excerpt.isEmpty() || r.title.toLower().contains(q)) {
                out.append({r, excerpt});
            }
        }
        return out;
    });
}

// An unknown id gives an empty optional, not a failed future.
QFuture<std::optional<Recording>> InMemoryRecordingRepository::get(const QUuid& id)
{
    return m_executor.submit([this, id] {
        const auto found = m_recordings.constFind(id);
        return found == m_recordings.cend() ? std::optional<Recording>()
                                            : std::optional<Recording>(*found);
    });
}

QFuture<void> InMemoryRecordingRepository::deleteRecording(const QUuid& id, bool)
{
    // Each map has to be cleared by hand. A done title left behind would take effect again if a
    // recording with this id were created later. Removing an unknown id does nothing.
    return m_executor.submit([this, id] {
        m_recordings.remove(id);
        m_segments.remove(id);
        m_gaps.remove(id);
        m_summaries.remove(id);
        m_doneTitles.remove(id);
    });
}

QFuture<void> InMemoryRecordingRepository::deleteAll(bool)
{
    return m_executor.submit([this] {
        m_recordings.clear();
        m_segments.clear();
        m_gaps.clear();
        m_summaries.clear();
        m_doneTitles.clear();
    });
}

QFuture<QList<RecordingStatusRow>>
InMemoryRecordingRepository::listWithStatus(std::optional<int> limit, std::optional<int> offset)
{
    return m_executor.submit([this, limit, offset] {
        QList<RecordingStatusRow> rows;
        for (const Recording& recording : window(limit, offset)) {
            const auto segments = m_segments.constFind(recording.id);
            // An entry with an empty list counts as no transcript. Such entries do occur:
            // appendTranscript creates one even when it is given no new segments.
            const bool hasSegments = segments != m_segments.cend() && !segments->isEmpty();
            rows.append({recording, hasSegments, m_summaries.contains(recording.id),
                         !m_gaps.value(recording.id).isEmpty()});
        }
        return rows;
    });
}

// Replaces the whole list and leaves the stored gaps alone; saveTranscript replaces both.
QFuture<void> InMemoryRecordingRepository::saveSegments(const QList<TranscriptSegment>& segments,
                                                        const QUuid& recordingID)
{
    return m_executor.submit(
        [this, segments, recordingID] { m_segments.insert(recordingID, segments); });
}

QFuture<void> InMemoryRecordingRepository::appendSegment(const TranscriptSegment& segment)
{
    // The index operator creates the list for a recording's first segment. The segment goes at the
    // end whatever its start time.
    return m_executor.submit([this, segment] { m_segments[segment.recordingID].append(segment); });
}

QFuture<QList<TranscriptSegment>>
InMemoryRecordingRepository::loadSegments(const QUuid& recordingID)
{
    return m_executor.submit([this, recordingID] { return m_segments.value(recordingID); });
}

QFuture<void> InMemoryRecordingRepository::deleteSegments(const QUuid& recordingID)
{
    // Gaps describe the transcript, so they go with it; the summary and the done titles stay.
    return m_executor.submit([this, recordingID] {
        m_segments.remove(recordingID);
        m_gaps.remove(recordingID);
    });
}

QFuture<void> InMemoryRecordingRepository::saveTranscript(const QList<TranscriptSegment>& segments,
                                                          const QList<TranscriptGap>& gaps,
                                                          const QUuid& recordingID)
{
    // Segments and gaps change within one job, so no other job can see new segments beside old
    // gaps.
    return m_executor.submit([this, segments, gaps, recordingID] {
        m_segments.insert(recordingID, segments);
        m_gaps.insert(recordingID, bySourceAndStart(gaps));
    });
}

// Merges the segments into the stored list but replaces the gaps outright, so the caller passes
// the full list of gaps that remain.
QFuture<void>
InMemoryRecordingRepository::appendTranscript(const QList<TranscriptSegment>& newSegments,
                                              const QList<TranscriptGap>& gaps,
                                              const QUuid& recordingID)
{
    return m_executor.submit([this, newSegments, gaps, recordingID] {
        // The reference stays valid through the loop because nothing else is added to m_segments
        // in this job.
        QList<TranscriptSegment>& stored = m_segments[recordingID];
        for (const TranscriptSegment& segment : newSegments) {
            const auto same =
                std::find_if(stored.begin(), stored.end(),
                             [&](const TranscriptSegment& s) { return s.id == segment.id; });
            // A segment with a known id takes the old one's place and is not moved, even if its
            // start has changed.
            if (same != stored.end()) {
                *same = segment;
                continue;
            }
            // The binary search relies on the stored list being in order of start. With starts 0,
            // 3.5 and 7.8, a new segment at 3.5 goes in just before 7.8, after the one that starts
            // with it.
            const auto after = std::upper_bound(
                stored.begin(), stored.end(), segment.startSec,
                [](double start, const TranscriptSegment& s) { return start < s.startSec; });
            stored.insert(after, segment);
        }
        m_gaps.insert(recordingID, bySourceAndStart(gaps));
    });
}

QFuture<QList<TranscriptGap>>
InMemoryRecordingRepository::loadTranscriptGaps(const QUuid& recordingID)
{
    return m_executor.submit([this, recordingID] { return m_gaps.value(recordingID); });
}

QFuture<void> InMemoryRecordingRepository::saveSummary(const SummaryDocument& summary)
{
    // The key is the summary's own recordingID, and an earlier summary is replaced. Done titles
    // are kept, so an item with the same title in the new summary still counts as done.
    return m_executor.submit([this, summary] { m_summaries.insert(summary.recordingID, summary); });
}

QFuture<std::optional<SummaryDocument>>
InMemoryRecordingRepository::loadSummary(const QUuid& recordingID)
{
    return m_executor.submit([this, recordingID] {
        const auto found = m_summaries.constFind(recordingID);
        return found == m_summaries.cend() ? std::optional<SummaryDocument>()
                                           : std::optional<SummaryDocument>(*found);
    });
}

QFuture<void> InMemoryRecordingRepository::deleteSummary(const QUuid& recordingID)
{
    return m_executor.submit([this, recordingID] { m_summaries.remove(recordingID); });
}

QFuture<QList<ItemEvidence>> InMemoryRecordingRepository::loadEvidence(const QUuid& recordingID)
{
    return m_executor.submit([this, recordingID] {
        const auto summary = m_summaries.constFind(recordingID);
        const QList<TranscriptSegment> segments = m_segments.value(recordingID);
        // Evidence ties a summary to segments, so with either one absent the answer is an empty
        // list.
        if (summary == m_summaries.cend() || segments.isEmpty()) {
            return QList<ItemEvidence>{};
        }
        return evidence::matchSummary(*summary, segments);
    });
}

// Walks the recordings newest first and lists the action items whose title is not marked done.
// Items of one recording that share a title are therefore closed and reopened together.
QFuture<QList<OpenActionItem>> InMemoryRecordingRepository::listOpenActionItems()
{
    return m_executor.submit([this] {
        QList<OpenActionItem> out;
        for (const Recording& recording : sortedNewestFirst()) {
            const auto summary = m_summaries.constFind(recording.id);
            if (summary == m_summaries.cend()) {
                continue;
            }
            const QList<ItemEvidence> where =
                evidence::matchSummary(*summary, m_segments.value(recording.id));
            const QSet<QString> done = m_doneTitles.value(recording.id);
            // The index counts done items too, because evidence refers to positions in the full
            // list: when the first of two items is done, the second is still reported as index 1.
            for (int i = 0; i < summary->actionItems.size(); ++i) {
                const ActionItem& item = summary->actionItems.at(i);
                if (done.contains(item.title)) {
                    continue;
                }
                OpenActionItem open{recording.id, recording.title, recording.startedAt, i,
                                    item,         std::nullopt,    std::nullopt};
                // An item without evidence keeps an empty segment id and start.
                for (const ItemEvidence& e : where) {
                    if (e.list == SummaryList::actionItems && e.index == i) {
                        open.segmentID = e.segmentID;
                        open.startSec = e.startSec;
                    }
                }
                out.append(open);
            }
        }
        return out;
    });
}

// The title is matched exactly, including case, and is not checked against a summary, so a mark
// may be set before its summary is stored.
QFuture<void> InMemoryRecordingRepository::setActionItemDone(const QUuid& recordingID,
                                                             const QString& title, bool done)
{
    return m_executor.submit([this, recordingID, title, done] {
        if (done) {
            m_doneTitles[recordingID].insert(title);
        } else {
            m_doneTitles[recordingID].remove(title);
        }
    });
}

} // namespace ql
