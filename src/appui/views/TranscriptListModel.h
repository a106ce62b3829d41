#pragma once

#include "contracts/TranscriptSegment.h"

#include <QAbstractListModel>
#include <QList>
#include <QUuid>

#include <optional>

namespace ql::views {

// The transcript shown as bubbles: one row per segment, in the order given. setSegments()
// applies a new list as the smallest change it finds (rows appended, changed in place or
// removed around an unchanged beginning and end), so a view keeps its layout, scroll position
// and painted rows where nothing changed. GUI thread only.
class TranscriptListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role
    {
        // Qt::DisplayRole: the segment's text. Qt::AccessibleTextRole: the bubble's spoken text.
        isMicRole = Qt::UserRole + 1, // bool: the user's own speech (drawn on the right)
        speakerRole,                  // text: speaker name
        startTextRole,                // text: start time
        isFinalRole,                  // bool: false marks a provisional result
        isEchoRole,                   // bool: a line marked as the other party's echo
        isHighlightedRole,            // bool: the passage a link of the minutes points to
    };

    explicit TranscriptListModel(QObject* parent = nullptr);

    void setSegments(const QList<TranscriptSegment>& segments);
    const QList<TranscriptSegment>& segments() const { return m_segments; }
    // The row of the segment with this id, or -1.
    int rowOf(const QUuid& segmentID) const;
    // Marks one segment (by id, kept across setSegments) as the highlighted passage.
    void setHighlighted(const std::optional<QUuid>& segmentID);
    const std::optional<QUuid>& highlighted() const { return m_highlighted; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<TranscriptSegment> m_segments;
    std::optional<QUuid> m_highlighted;
};

} // namespace ql::views
