/*
 * Builds one transcript segment as a small tree of labels, a caption row above a bubble row. The
 * constructor does all the layout, and the class offers no way to change the segment afterwards,
 * so new content needs a new widget. Whether the source is the mic decides the icon, the colours
 * and the side on which the stretches and the outer gap go.
 */
#include "TranscriptBubble.h"

#include "CommonWidgets.h"
#include "DetailRules.h"

#include "appui/model/Formatting.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace ql::views {

TranscriptBubble::TranscriptBubble(const TranscriptSegment& segment, QWidget* parent)
    : QWidget(parent), m_segment(segment)
{
    const bool mic = segment.source == TranscriptSegment::Source::mic;
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(4);

    auto* caption = new QHBoxLayout;
    caption->setSpacing(4);
    caption->addWidget(
        new SymbolLabel(mic ? QStringLiteral("person.fill") : QStringLiteral("speaker.wave.2.fill"),
                        Tint::secondary, 10));
    auto* name = new QLabel(speakerName(segment.source));
    applyTextStyle(name, TextStyle::caption2);
    auto* time = new QLabel(format::bubbleStartTimeText(segment.startSec));
    applyTextStyle(time, TextStyle::caption2);
    applyTint(time, Tint::secondary);
    m_caption = name;
    caption->addWidget(name);
    caption->addWidget(time);
    // The stretch takes the free width, so putting it in front pushes the caption to the right.
    if (mic) {
        caption->insertStretch(0, 1);
    } else {
        caption->addStretch(1);
    }
    stack->addLayout(caption);

    auto* bubbleRow = new QHBoxLayout;
    bubbleRow->setSpacing(4);
    m_text = new QLabel(segment.text);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setMaximumWidth(320);
    // Both colours are read from the palette once, here, and fixed in the style sheet.
    const QColor fill =
        mic ? palette().color(QPalette::Highlight) : palette().color(QPalette::AlternateBase);
    const QColor ink = mic ? QColor(Qt::white) : palette().color(QPalette::WindowText);
    m_text->setStyleSheet(
        QStringLiteral(
            "QLabel { background: %1; color: %2; border-radius: 10px; padding: 8px 12px; }")
            .arg(fill.name(), ink.name()));
    if (mic) {
        bubbleRow->addStretch(1);
    }
    bubbleRow->addWidget(m_text);
    if (!segment.isFinal) {
        auto* provisional = new QLabel(QStringLiteral("（暫定）"));
        applyTextStyle(provisional, TextStyle::caption2);
        applyTint(provisional, Tint::secondary);
        provisional->setObjectName(QStringLiteral("provisional"));
        bubbleRow->addWidget(provisional, 0, Qt::AlignBottom);
    }
    if (!mic) {
        bubbleRow->addStretch(1);
    }
    stack->addLayout(bubbleRow);

    if (mic) {
        outer->addSpacing(40);
    }
    // Adding the stack to this widget's own layout also makes the labels children of the bubble,
    // which then deletes them.
    outer->addLayout(stack, 1);
    if (!mic) {
        outer->addSpacing(40);
    }
    setAccessibleName(bubbleAccessibleText(segment));
}

// Rebuilt from the stored segment with the same helpers that filled the labels, so both read
// alike.
QString TranscriptBubble::captionText() const
{
    return speakerName(m_segment.source) + QLatin1Char(' ') +
           format::bubbleStartTimeText(m_segment.startSec);
}

QString TranscriptBubble::bubbleText() const
{
    return m_text->text();
}

} // namespace ql::views
