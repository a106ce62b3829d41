/*
 * Holds the transcript as a flat list and tells attached views what changed. setSegments compares
 * the new list with the held one and reports only the differing stretch. The highlight is kept as
 * a segment id, not a row, so it stays with its segment when rows move.
 */
#include "TranscriptListModel.h"

#include "DetailRules.h"

#include "appui/model/Formatting.h"

#include <algorithm>

namespace ql::views {

TranscriptListModel::TranscriptListModel(QObject* parent) : QAbstractListModel(parent) {}

void TranscriptListModel::setSegments(const QList<TranscriptSegment>& segments)
{
    const qsizetype oldCount = m_segments.size();
    const qsizetype newCount = segments.size();
    qsizetype head = 0;
    const qsizetype shorter = std::min(oldCount, newCount);
    while (head < shorter && m_segments.at(head) == segments.at(head)) {
        ++head;
    }
    qsizetype tail = 0;
    // Stopping at shorter - head keeps the two runs from overlapping: going from A A to A, the
    // single A would count twice and leave newMiddle at -1.
    while (tail < shorter - head &&
           m_segments.at(oldCount - 1 - tail) == segments.at(newCount - 1 - tail)) {
        ++tail;
    }
    const qsizetype oldMiddle = oldCount - head - tail;
    const qsizetype newMiddle = newCount - head - tail;
    const qsizetype replaced = std::min(oldMiddle, newMiddle);

    // From A B C to A X Y C, head and tail are 1, so row 2 is inserted as Y and row 1 then changes
    // to X.
    if (newMiddle > oldMiddle) {
        const int first = int(head + oldMiddle);
        beginInsertRows({}, first, int(head + newMiddle - 1));
        m_segments.insert(first, newMiddle - oldMiddle, TranscriptSegment{});
        // The new rows are filled before endInsertRows, since views may read them as soon as it
        // signals.
        std::copy(segments.begin() + first, segments.begin() + head + newMiddle,
                  m_segments.begin() + first);
        endInsertRows();
    } else if (oldMiddle > newMiddle) {
        const int first = int(head + newMiddle);
        beginRemoveRows({}, first, int(head + oldMiddle - 1));
        m_segments.remove(first, oldMiddle - newMiddle);
        endRemoveRows();
    }
    if (replaced > 0) {
        std::copy(segments.begin() + head, segments.begin() + head + replaced,
                  m_segments.begin() + head);
        Q_EMIT dataChanged(index(int(head)), index(int(head + replaced - 1)));
    }
    // Rows are equal now; share the caller's storage.
    m_segments = segments;
}

int TranscriptListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_segments.size());
}

QVariant TranscriptListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_segments.size()) {
        return {};
    }
    const TranscriptSegment& s = m_segments.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return s.text;
    case Qt::AccessibleTextRole:
        return bubbleAccessibleText(s);
    case isMicRole:
        return s.source == TranscriptSegment::Source::mic;
    case speakerRole:
        return speakerName(s.source);
    case startTextRole:
        return format::bubbleStartTimeText(s.startSec);
    case isFinalRole:
        return s.isFinal;
    case isEchoRole:
        return s.isEcho;
    case isHighlightedRole:
        return m_highlighted && *m_highlighted == s.id;
    default:
        return {};
    }
}

// Linear search for the first match; -1 when the id is not in the list.
int TranscriptListModel::rowOf(const QUuid& segmentID) const
{
    for (qsizetype row = 0; row < m_segments.size(); ++row) {
        if (m_segments.at(row).id == segmentID) {
            return int(row);
        }
    }
    return -1;
}

void TranscriptListModel::setHighlighted(const std::optional<QUuid>& segmentID)
{
    if (m_highlighted == segmentID) {
        return;
    }
    const int before = m_highlighted ? rowOf(*m_highlighted) : -1;
    m_highlighted = segmentID;
    const int after = m_highlighted ? rowOf(*m_highlighted) : -1;
    // The old row loses the mark and the new one gains it. An id without a row is kept and signals
    // nothing; its row shows highlighted once it arrives.
    for (const int row : {before, after}) {
        if (row >= 0) {
            Q_EMIT dataChanged(index(row), index(row), {isHighlightedRole});
        }
    }
}

} // namespace ql::views
