#pragma once

#include "appui/model/RecordingStatus.h"
#include "contracts/Recording.h"

#include <QWidget>

class QLabel;

namespace ql::views {

// One list row: title and status badge, then the start date and spoken duration. GUI thread.
class RecordingRow : public QWidget
{
    Q_OBJECT
public:
    // `excerpt`: the line of the transcript or minutes a search matched, shown under the row
    // (none when empty).
    RecordingRow(const Recording& recording, RecordingStatus status,
                 const QString& excerpt = QString(), QWidget* parent = nullptr);
    RecordingStatus status() const { return m_status; }
    // The excerpt line as shown (elided to the row), empty when there is none.
    QString excerptText() const;
    // The badge widget (its tooltip is the help text, its accessible name the label).
    QWidget* badge() const { return m_badge; }

private:
    RecordingStatus m_status;
    QWidget* m_badge = nullptr;
    QLabel* m_excerpt = nullptr;
};

} // namespace ql::views
