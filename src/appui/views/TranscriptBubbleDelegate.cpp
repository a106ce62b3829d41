/*
 * Paints transcript rows as bubbles without a widget per row. The view asks sizeHint for a row's
 * height and calls paint to draw it; both go through metrics, textWidthFor and textSize, so they
 * work from the same wrap width and text size. A change to the vertical layout in one must be
 * matched in the other. Fonts, text sizes and speaker icons are cached in mutable members because
 * both entry points are const.
 */
#include "TranscriptBubbleDelegate.h"

#include "CommonWidgets.h"
#include "SymbolIcons.h"
#include "Tint.h"
#include "TranscriptListModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QPainterPath>

namespace ql::views {
namespace {

constexpr int kPadH = 12;
constexpr int kPadV = 8;
constexpr int kCaptionGap = 4;
constexpr int kIconSize = 10;
constexpr int kRadius = 10;
// Used for measuring and drawing alike; different flags would break lines elsewhere than measured.
// Wrapping anywhere lets long runs without spaces fit.
constexpr int kTextFlags = Qt::TextWordWrap | Qt::TextWrapAnywhere;

QString provisionalText()
{
    return QStringLiteral("（暫定）");
}

int rowWidthOf(const QStyleOptionViewItem& option)
{
    // Taking the viewport's width in both sizeHint and paint gives them the same wrap width,
    // whatever option.rect holds.
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) {
        return view->viewport()->width();
    }
    return option.rect.width();
}

} // namespace

struct TranscriptBubbleDelegate::Metrics
{
    QFont text;
    QFont caption;
    int captionHeight = 0;
    int provisionalWidth = 0;
};

TranscriptBubbleDelegate::TranscriptBubbleDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

TranscriptBubbleDelegate::Metrics TranscriptBubbleDelegate::metrics(const QFont& base) const
{
    // Valid for one base font; another font replaces the cached set.
    if (m_metrics && m_metrics->text == base) {
        return *m_metrics;
    }
    Metrics m;
    m.text = base;
    m.caption = styledFont(base, TextStyle::caption2);
    const QFontMetrics captionMetrics(m.caption);
    // At least the icon's height, so the icon fits beside a small caption font.
    m.captionHeight = std::max(captionMetrics.height(), kIconSize);
    m.provisionalWidth = captionMetrics.horizontalAdvance(provisionalText()) + 4;
    m_metrics = std::make_shared<Metrics>(m);
    return m;
}

int TranscriptBubbleDelegate::textWidthFor(int rowWidth, const QModelIndex& index,
                                           const Metrics& m) const
{
    const int reserve =
        index.data(TranscriptListModel::isFinalRole).toBool() ? 0 : m.provisionalWidth;
    // A final row 300 wide leaves 300 - 40 - 24 = 236 for text; a row of 500 is capped at 320, and
    // a row of 80 gets 40 instead of 16. A provisional row also gives up the width of its mark.
    return std::clamp(rowWidth - kSideInset - 2 * kPadH - reserve, 40, kMaxTextWidth);
}

QSize TranscriptBubbleDelegate::textSize(const QString& text, int width, const Metrics& m) const
{
    // The cache serves a single wrap width, so a different width empties it.
    if (width != m_cachedWidth) {
        m_textSizes.clear();
        m_cachedWidth = width;
    }
    if (const auto it = m_textSizes.constFind(text); it != m_textSizes.cend()) {
        return *it;
    }
    const QFontMetrics fm(m.text);
    // The huge height leaves the width as the only limit.
    const QRect r = fm.boundingRect(QRect(0, 0, width, 1 << 20), kTextFlags, text);
    // Empty text still gets one line of height.
    const QSize size(std::max(r.width(), 1), std::max(r.height(), fm.height()));
    m_textSizes.insert(text, size);
    return size;
}

// Drawing an icon renders its picture; the two speaker icons are drawn on every row.
QPixmap TranscriptBubbleDelegate::speakerIcon(bool mic, const QColor& colour, qreal ratio) const
{
    // The ratio is part of the key so that a screen with another scale gets its own rendering.
    const QString key = QStringLiteral("%1-%2-%3").arg(mic).arg(colour.rgba()).arg(ratio);
    if (const auto it = m_icons.constFind(key); it != m_icons.cend()) {
        return *it;
    }
    const QIcon icon = tintedSymbol(
        mic ? QStringLiteral("person.fill") : QStringLiteral("speaker.wave.2.fill"), colour);
    QPixmap pixmap = icon.pixmap(QSize(kIconSize, kIconSize), ratio);
    m_icons.insert(key, pixmap);
    return pixmap;
}

QSize TranscriptBubbleDelegate::sizeHint(const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const
{
    const Metrics m = metrics(option.font);
    const int rowWidth = rowWidthOf(option);
    const QSize text =
        textSize(index.data(Qt::DisplayRole).toString(), textWidthFor(rowWidth, index, m), m);
    // With a caption of 14 and a text of 40 the row is 14 + 4 + 40 + 16 + 8 = 82 high; paint
    // leaves the last 8 blank.
    return {std::max(rowWidth, 1),
            m.captionHeight + kCaptionGap + text.height() + 2 * kPadV + kRowSpacing};
}

void TranscriptBubbleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const
{
    const Metrics m = metrics(option.font);
    const QPalette& palette = option.palette;
    const bool mic = index.data(TranscriptListModel::isMicRole).toBool();
    const bool isFinal = index.data(TranscriptListModel::isFinalRole).toBool();
    const QRect row = option.rect;
    const QString text = index.data(Qt::DisplayRole).toString();
    const QSize textSize = this->textSize(text, textWidthFor(rowWidthOf(option), index, m), m);

    // Opacity, fonts and pens set below must not carry over to the next row.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // A line shown although it was taken for an echo is drawn faded.
    if (index.data(TranscriptListModel::isEchoRole).toBool()) {
        painter->setOpacity(0.45);
    }

    // Caption: icon, speaker, start time; on the bubble's side.
    const QString speaker = index.data(TranscriptListModel::speakerRole).toString();
    const QString start = index.data(TranscriptListModel::startTextRole).toString();
    const QFontMetrics cm(m.caption);
    const int captionWidth =
        kIconSize + 4 + cm.horizontalAdvance(speaker) + 4 + cm.horizontalAdvance(start);
    // QRect::right() is the last pixel inside, hence the + 1: in a row from 0 to 299 a caption 100
    // wide starts at 200.
    int x = mic ? row.right() + 1 - captionWidth : row.left();
    const int captionTop = row.top();
    const QColor secondary = tintColour(Tint::secondary, palette);
    painter->drawPixmap(
        QRect(x, captionTop + (m.captionHeight - kIconSize) / 2, kIconSize, kIconSize),
        speakerIcon(mic, secondary, painter->device()->devicePixelRatioF()));
    x += kIconSize + 4;
    painter->setFont(m.caption);
    painter->setPen(palette.color(QPalette::WindowText));
    painter->drawText(QRect(x, captionTop, cm.horizontalAdvance(speaker), m.captionHeight),
                      Qt::AlignVCenter | Qt::TextSingleLine, speaker);
    x += cm.horizontalAdvance(speaker) + 4;
    painter->setPen(secondary);
    painter->drawText(QRect(x, captionTop, cm.horizontalAdvance(start), m.captionHeight),
                      Qt::AlignVCenter | Qt::TextSingleLine, start);

    // The bubble.
    const int bubbleWidth = textSize.width() + 2 * kPadH;
    const int bubbleHeight = textSize.height() + 2 * kPadV;
    const int reserve = isFinal ? 0 : m.provisionalWidth;
    const int top = captionTop + m.captionHeight + kCaptionGap;
    // The provisional mark stands to the right of the bubble for both speakers, so a mic bubble
    // moves left to make room: row width 300, bubble 124 and reserve 44 put it at 132.
    const int left = mic ? row.right() + 1 - reserve - bubbleWidth : row.left();
    const QRect bubble(left, top, bubbleWidth, bubbleHeight);
    const QColor fill =
        mic ? palette.color(QPalette::Highlight) : palette.color(QPalette::AlternateBase);
    const QColor ink = mic ? QColor(Qt::white) : palette.color(QPalette::WindowText);
    QPainterPath path;
    path.addRoundedRect(QRectF(bubble), kRadius, kRadius);
    painter->fillPath(path, fill);
    if (index.data(TranscriptListModel::isHighlightedRole).toBool()) {
        painter->setPen(QPen(tintColour(Tint::orange, palette), 2.5));
        painter->drawPath(path);
    }
    painter->setFont(m.text);
    painter->setPen(ink);
    // Taking the padding off gives back the measured text size.
    painter->drawText(bubble.adjusted(kPadH, kPadV, -kPadH, -kPadV), kTextFlags, text);

    if (!isFinal) {
        painter->setFont(m.caption);
        painter->setPen(secondary);
        // This gap of 4 is already counted in provisionalWidth.
        const int px = bubble.right() + 4;
        painter->drawText(QRect(px, bubble.top(), m.provisionalWidth, bubble.height()),
                          Qt::AlignBottom | Qt::AlignLeft | Qt::TextSingleLine, provisionalText());
    }
    painter->restore();
}

} // namespace ql::views
