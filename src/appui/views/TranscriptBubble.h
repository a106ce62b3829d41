#pragma once

#include "contracts/TranscriptSegment.h"

#include <QWidget>

class QLabel;

namespace ql::views {

// One transcript segment as a chat bubble: the other party (system) on the left, the user (mic)
// on the right, with speaker, start time and a provisional mark. GUI thread only.
class TranscriptBubble : public QWidget
{
    Q_OBJECT
public:
    explicit TranscriptBubble(const TranscriptSegment& segment, QWidget* parent = nullptr);
    const TranscriptSegment& segment() const { return m_segment; }
    QString captionText() const;
    QString bubbleText() const;
    bool isOnRight() const { return m_segment.source == TranscriptSegment::Source::mic; }

private:
    TranscriptSegment m_segment;
    QLabel* m_caption = nullptr;
    QLabel* m_text = nullptr;
};

} // namespace ql::views
