/*
 * Turns a recording, its status and an optional search excerpt into child widgets, all created in
 * the constructor. Nothing here updates them afterwards, so a changed title or status needs a new
 * row. The same inputs also feed one accessible name for the whole row.
 */
#include "RecordingRow.h"

#include "CommonWidgets.h"
#include "ListRules.h"

#include "appui/model/Formatting.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTextDocument>
#include <QVBoxLayout>

namespace ql::views {

RecordingRow::RecordingRow(const Recording& recording, RecordingStatus status,
                           const QString& excerpt, QWidget* parent)
    : QWidget(parent), m_status(status)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    layout->setSpacing(4);
    auto* first = new QHBoxLayout;
    first->setSpacing(8);
    auto* title = new QLabel;
    title->setTextFormat(Qt::PlainText);
    // The cut is made once at a fixed 220 pixels and is not redone on resize; the tooltip carries
    // the full title.
    title->setText(title->fontMetrics().elidedText(recording.title, Qt::ElideRight, 220));
    title->setToolTip(Qt::convertFromPlainText(recording.title)); // tooltips detect markup
    first->addWidget(title, 1);
    first->addSpacing(8);

    const StatusBadgeSpec spec = statusBadge(status);
    m_badge = new QWidget;
    auto* badge = new QHBoxLayout(m_badge);
    badge->setContentsMargins(0, 0, 0, 0);
    badge->setSpacing(4);
    // An empty symbol selects the spinner with its text. Otherwise an icon alone stands for the
    // status, and the tooltip and accessible name set below supply the words.
    if (spec.symbol.isEmpty()) {
        badge->addWidget(new Spinner);
        auto* text = new QLabel(spec.spinnerText);
        applyTextStyle(text, TextStyle::caption2);
        applyTint(text, Tint::secondary);
        badge->addWidget(text);
    } else {
        badge->addWidget(new SymbolLabel(spec.symbol, spec.tint, 14));
    }
    m_badge->setToolTip(spec.help);
    m_badge->setAccessibleName(spec.accessibleText);
    m_badge->setProperty("symbol", spec.symbol);
    first->addWidget(m_badge);
    layout->addLayout(first);

    auto* second = new QHBoxLayout;
    second->setSpacing(8);
    auto addText = [second](const QString& text, Tint tint) {
        auto* label = new QLabel(text);
        applyTextStyle(label, TextStyle::footnote);
        applyTint(label, tint);
        second->addWidget(label);
    };
    addText(format::listDateText(recording.startedAt), Tint::secondary);
    addText(QStringLiteral("·"), Tint::tertiary);
    addText(format::spokenDurationText(recording.duration()), Tint::secondary);
    second->addStretch(1);
    layout->addLayout(second);
    QString accessible = rowAccessibleText(recording, status);
    if (!excerpt.isEmpty()) {
        m_excerpt = new QLabel;
        m_excerpt->setObjectName(QStringLiteral("excerpt"));
        m_excerpt->setTextFormat(Qt::PlainText);
        applyTextStyle(m_excerpt, TextStyle::footnote);
        applyTint(m_excerpt, Tint::secondary);
        // Style goes on before measuring, so the 260 pixel cut is worked out with the font the
        // label has by then.
        m_excerpt->setText(m_excerpt->fontMetrics().elidedText(excerpt, Qt::ElideRight, 260));
        m_excerpt->setToolTip(Qt::convertFromPlainText(excerpt));
        layout->addWidget(m_excerpt);
        // The accessible name takes the whole excerpt, not the elided text that excerptText()
        // returns.
        accessible += QStringLiteral(", ") + excerpt;
    }
    setAccessibleName(accessible);
}

QString RecordingRow::excerptText() const
{
    return m_excerpt ? m_excerpt->text() : QString();
}

} // namespace ql::views
