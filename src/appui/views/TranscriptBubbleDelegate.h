#pragma once

#include <QHash>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <memory>

namespace ql::views {

// Draws a row of TranscriptListModel as a chat bubble: the other party (system) on the left,
// the user (mic) on the right, with speaker, start time and a provisional mark. The text is
// drawn as plain text. Text heights are cached per text for the current width, so laying out
// a long transcript measures each text once. GUI thread only.
class TranscriptBubbleDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // Widest a bubble's text may be.
    static constexpr int kMaxTextWidth = 320;
    // Room kept free on the far side of every bubble.
    static constexpr int kSideInset = 40;
    // Space below each bubble (between rows).
    static constexpr int kRowSpacing = 8;

    explicit TranscriptBubbleDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    struct Metrics;
    Metrics metrics(const QFont& base) const;
    int textWidthFor(int rowWidth, const QModelIndex& index, const Metrics& m) const;
    QSize textSize(const QString& text, int width, const Metrics& m) const;
    QPixmap speakerIcon(bool mic, const QColor& colour, qreal ratio) const;

    mutable QHash<QString, QSize> m_textSizes;
    mutable int m_cachedWidth = -1;
    mutable QHash<QString, QPixmap> m_icons;
    mutable std::shared_ptr<const Metrics> m_metrics; // for the last base font
};

} // namespace ql::views
