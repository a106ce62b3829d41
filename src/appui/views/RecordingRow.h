#pragma once

#include "appui/model/RecordingStatus.h"
#include "contracts/Recording.h"

#include <QWidget>

namespace ql::views {

// One list row: title and status badge, then the start date and spoken duration. GUI thread.
class RecordingRow : public QWidget
{
    Q_OBJECT
public:
    RecordingRow(const Recording& recording, RecordingStatus status, QWidget* parent = nullptr);
    RecordingStatus status() const { return m_status; }
    // The badge widget (its tooltip is the help text, its accessible name the label).
    QWidget* badge() const { return m_badge; }

private:
    RecordingStatus m_status;
    QWidget* m_badge = nullptr;
};

} // namespace ql::views
