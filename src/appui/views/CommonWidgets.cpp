/*
 * Builds the small widgets and styling helpers that the views are composed of. Text styles derive
 * sizes from the application font, and tints come from the application palette and are written as
 * style sheets. The cards share one framed base and fill its layout, while the spinner runs itself
 * from show and hide events. The clamped label and the adaptive row recompute their content or
 * arrangement when their size changes, and each skips the update when the outcome is the same as
 * before.
 */
#include "CommonWidgets.h"

#include "SymbolIcons.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QVBoxLayout>

namespace ql::views {

void applyTextStyle(QWidget* widget, TextStyle style)
{
    // Starts from the widget's present font, so its family and any attribute the style does not
    // set are kept.
    widget->setFont(styledFont(widget->font(), style));
}

QFont styledFont(QFont font, TextStyle style)
{
    // QFont() is the application's default font; its point size is -1 when the font was set in
    // pixels, hence the fallback of 10. Sizes are computed from this base and not from the font
    // passed in, so applying a style twice does not shrink or enlarge the text further. With a
    // base of 10, title2 gives 15 and caption2 gives 7.8.
    const qreal base = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10.0;
    switch (style) {
    case TextStyle::body:
        font.setPointSizeF(base);
        break;
    case TextStyle::headline:
        font.setPointSizeF(base);
        font.setWeight(QFont::DemiBold);
        break;
    case TextStyle::subheadline:
        font.setPointSizeF(base * 0.92);
        font.setWeight(QFont::Medium);
        break;
    case TextStyle::footnote:
        font.setPointSizeF(base * 0.9);
        break;
    case TextStyle::caption:
        font.setPointSizeF(base * 0.85);
        break;
    case TextStyle::captionBold:
        font.setPointSizeF(base * 0.85);
        font.setBold(true);
        break;
    case TextStyle::caption2:
        font.setPointSizeF(base * 0.78);
        break;
    case TextStyle::title2:
        font.setPointSizeF(base * 1.5);
        font.setWeight(QFont::DemiBold);
        break;
    }
    return font;
}

// Tints are taken from the application's palette for the widget's class, never from the
// widget's own: a style sheet's colour also rewrites the widget's placeholder colour (the
// secondary tint), so a second tint read from the widget would fade with every refresh.
static QPalette basePalette(const QWidget* widget)
{
    return QApplication::palette(widget);
}

static void setStyleSheetIfChanged(QWidget* widget, const QString& style)
{
    // Setting a style sheet makes Qt restyle the widget even if the text is equal, so a refresh
    // with an unchanged tint stops at this comparison.
    if (widget->styleSheet() != style) {
        widget->setStyleSheet(style);
    }
}

void applyTint(QLabel* label, Tint tint)
{
    setStyleSheetIfChanged(label, tintStyle(tint, basePalette(label)));
}

Card::Card(int padding, QWidget* parent) : QFrame(parent), m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("card"));
    setAttribute(Qt::WA_StyledBackground, true);
    const QColor fill = palette().color(QPalette::AlternateBase);
    // The selector names the object as well as the class. QLabel is also a QFrame, so a plain
    // QFrame rule would give the labels inside the card their own rounded background.
    setStyleSheet(
        QStringLiteral("QFrame#card { background: %1; border-radius: 10px; }").arg(fill.name()));
    m_layout->setContentsMargins(padding, padding, padding, padding);
    m_layout->setSpacing(8);
}

Spinner::Spinner(QWidget* parent) : QWidget(parent)
{
    setFixedSize(sizeHint());
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees at 80 ms each make one turn in 960 ms; the modulo keeps the
        // angle between 0 and 330.
        m_angle = (m_angle + 30) % 360;
        update();
    });
    setAccessibleName(QStringLiteral("progress"));
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(QPalette::PlaceholderText), 2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // The inset leaves room for the 2-pixel pen, which is drawn half outside the rectangle. A 14
    // by 14 widget gets a 10 by 10 arc.
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    // drawArc counts in sixteenths of a degree, counter-clockwise when positive. The negated start
    // therefore turns the arc clockwise, and the span of 270 degrees leaves a quarter open, which
    // makes the turning visible.
    p.drawArc(r, -m_angle * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent*)
{
    // The constructor does not start the timer, so a spinner that was never shown causes no
    // repaints.
    m_timer.start();
}
void Spinner::hideEvent(QHideEvent*)
{
    m_timer.stop();
}

SymbolLabel::SymbolLabel(const QString& symbol, Tint tint, int size, QWidget* parent)
    : QLabel(parent), m_symbol(symbol), m_tint(tint), m_size(size)
{
    // Calls render() directly, because setSymbol() would find the values equal to the members just
    // initialised and return without drawing.
    render();
}

void SymbolLabel::setSymbol(const QString& symbol, Tint tint)
{
    if (symbol == m_symbol && tint == m_tint) {
        return;
    }
    m_symbol = symbol;
    m_tint = tint;
    render();
}

void SymbolLabel::render()
{
    const QIcon icon = m_tint == Tint::standard
                           ? symbolIcon(m_symbol)
                           : tintedSymbol(m_symbol, tintColour(m_tint, palette()));
    setPixmap(icon.pixmap(QSize(m_size, m_size)));
    // QIcon::pixmap may return a pixmap smaller than requested; the fixed size keeps the label's
    // box the same whatever the symbol.
    setFixedSize(m_size, m_size);
}

void styleButton(QPushButton* button, ButtonKind kind, Tint tint)
{
    const QPalette palette = basePalette(button);
    QString style;
    switch (kind) {
    // The braces give `fill` its own scope; without them the later case labels would jump past its
    // initialisation, which C++ forbids.
    case ButtonKind::prominent: {
        const QColor fill =
            tint == Tint::standard ? palette.color(QPalette::Highlight) : tintColour(tint, palette);
        style = QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; "
                               "padding: 5px 10px; }"
                               "QPushButton:disabled { background: %2; color: #eeeeee; }")
                    .arg(fill.name(), fill.lighter(160).name());
        button->setProperty("prominent", true);
        break;
    }
    case ButtonKind::borderless:
        button->setFlat(true);
        style = QStringLiteral("QPushButton { border: none; padding: 2px; %1 }")
                    .arg(tintStyle(tint, palette));
        break;
    case ButtonKind::bordered:
        // An empty sheet removes an earlier one and hands the drawing back to the platform style,
        // so a bordered button without a tint looks native.
        style = tint == Tint::standard
                    ? QString()
                    : QStringLiteral("QPushButton { %1 }").arg(tintStyle(tint, palette));
        break;
    }
    setStyleSheetIfChanged(button, style);
}

QPushButton* makeButton(const QString& text, const QString& symbol, const QString& help,
                        ButtonKind kind, Tint tint, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    if (!symbol.isEmpty()) {
        // The white icon matches the white text that styleButton() gives prominent buttons. The
        // symbol's name is kept as a property as well, since the icon does not carry it.
        button->setIcon(kind == ButtonKind::prominent ? tintedSymbol(symbol, Qt::white)
                                                      : symbolIcon(symbol));
        button->setProperty("symbol", symbol);
    }
    button->setToolTip(help);
    styleButton(button, kind, tint);
    return button;
}

QString clampToLines(const QString& text, const QFont& font, int width, int lines, bool* clamped)
{
    if (clamped) {
        *clamped = false;
    }
    // A widget that has not been laid out may have no width yet. The text then comes back whole
    // and counts as not clamped.
    if (width <= 0 || lines <= 0) {
        return text;
    }
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList out;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The line has no extent until it is given a width; textLength() below and the start of
        // the next line depend on it.
        line.setLineWidth(width);
        // The last permitted line takes all the remaining text and lets the elision cut it. With
        // `lines` = 2, the first pass appends a normal line, and the second finds one line in
        // `out`, elides the rest and stops. A text that needs fewer lines ends the loop earlier
        // through an invalid line.
        if (out.size() == lines - 1) {
            // simplified() turns line breaks in the rest into single spaces, so that it can be
            // measured and cut as one line.
            const QString rest = text.mid(line.textStart()).simplified();
            const QString cut = QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
            if (clamped) {
                *clamped = cut != rest;
            }
            out << cut;
            break;
        }
        out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out.join(QLatin1Char('\n'));
}

ClampedLabel::ClampedLabel(int lines, QWidget* parent) : QLabel(parent), m_lines(lines)
{
    // Without this, QLabel would guess the format, and a text that looks like markup would be
    // rendered instead of shown literally.
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The ignored horizontal hint lets the layout alone decide the width. Otherwise the text just
    // broken to fit would itself influence the width it is broken for.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Depends on the font and line count only. With a line spacing of 16 and three lines the
    // height is 50, whether the text is empty or long.
    setFixedHeight(fontMetrics().lineSpacing() * m_lines + 2);
}

void ClampedLabel::setFullText(const QString& text)
{
    if (text != m_fullText) {
        m_fullText = text;
        relayout();
    }
}

void ClampedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    relayout();
}

void ClampedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // The height follows the line spacing, so it must be set again along with the new line
        // breaks.
        setFixedHeight(fontMetrics().lineSpacing() * m_lines + 2);
        relayout();
    }
}

void ClampedLabel::relayout()
{
    const QString shown =
        clampToLines(m_fullText, font(), contentsRect().width(), m_lines, &m_clamped);
    if (shown != text()) {
        setText(shown);
    }
    // An empty tooltip removes the one left by an earlier, longer text or a narrower width.
    setToolTip(m_clamped ? m_fullText : QString());
}

AdaptiveRow::AdaptiveRow(QWidget* lead, QWidget* middle, int middleWidth, QWidget* trail,
                         QWidget* parent)
    : QWidget(parent), m_grid(new QGridLayout(this)), m_lead(lead), m_middle(middle),
      m_middleWidth(middleWidth), m_trail(trail)
{
    m_grid->setContentsMargins(0, 0, 0, 0);
    for (QWidget* w : {m_lead, m_middle, m_trail}) {
        // Showing or hiding a part changes the width the row needs without resizing the row
        // itself, so resizeEvent() alone would miss it.
        w->installEventFilter(this);
    }
    m_narrow = true; // so that the first arrangement takes place
    arrange(false);
}

int AdaptiveRow::oneLineWidth() const
{
    const int spacing = m_grid->horizontalSpacing();
    int width = m_lead->minimumSizeHint().width() + spacing + m_trail->minimumSizeHint().width();
    // isHidden() is true only for a widget hidden explicitly, so the middle is counted even before
    // the window is shown. With lead 120, trail 80, spacing 6 and a middle width of 200, the row
    // needs 412, or 206 with the middle hidden.
    if (!m_middle->isHidden()) {
        width += m_middleWidth + spacing;
    }
    return width;
}

QSize AdaptiveRow::minimumSizeHint() const
{
    // Reports the widest single part and not the sum. A larger minimum would keep the parent from
    // ever making the row narrow enough to wrap.
    const int width = std::max({m_lead->minimumSizeHint().width(),
                                m_middle->isHidden() ? 0 : m_middle->minimumSizeHint().width(),
                                m_trail->minimumSizeHint().width()});
    return {width, m_grid->minimumSize().height()};
}

void AdaptiveRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A width exactly equal to the need still fits on one line.
    arrange(width() < oneLineWidth());
}

bool AdaptiveRow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
        arrange(width() < oneLineWidth());
    }
    return QWidget::eventFilter(watched, event);
}

void AdaptiveRow::arrange(bool narrow)
{
    if (narrow == m_narrow) {
        return;
    }
    m_narrow = narrow;
    for (QWidget* w : {m_lead, m_middle, m_trail}) {
        // Only takes the widget out of the grid, without deleting it, so that it can be added
        // again at its new cell.
        m_grid->removeWidget(w);
    }
    if (narrow) {
        // Lifts the fixed width set by the one-line form, so that the middle can fill its own
        // line.
        m_middle->setMinimumWidth(0);
        m_middle->setMaximumWidth(QWIDGETSIZE_MAX);
        m_grid->addWidget(m_lead, 0, 0, Qt::AlignLeft);
        m_grid->addWidget(m_middle, 1, 0);
        m_grid->addWidget(m_trail, 2, 0, Qt::AlignRight);
        m_grid->setColumnStretch(0, 1);
        m_grid->setColumnStretch(1, 0);
    } else {
        m_middle->setFixedWidth(m_middleWidth);
        m_grid->addWidget(m_lead, 0, 0, Qt::AlignLeft);
        m_grid->addWidget(m_middle, 0, 1);
        m_grid->addWidget(m_trail, 0, 2, Qt::AlignRight);
        // The spare width goes to the lead's column, which pushes the middle and the trail to the
        // right.
        m_grid->setColumnStretch(0, 1);
    }
    // The number of lines, and with it the minimum height, has changed; this makes the parent
    // layout ask for the size again.
    updateGeometry();
}

QFrame* makeDivider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

PlaceholderCard::PlaceholderCard(const QString& symbol, const QString& title,
                                 const QString& description, QWidget* parent)
    : Card(16, parent), m_title(new QLabel(title)), m_description(new QLabel(description))
{
    auto* icon = new SymbolLabel(symbol, Tint::secondary, 28);
    applyTextStyle(m_title, TextStyle::subheadline);
    applyTextStyle(m_description, TextStyle::footnote);
    applyTint(m_description, Tint::secondary);
    m_description->setWordWrap(true);
    m_description->setAlignment(Qt::AlignCenter);
    contentLayout()->setSpacing(4);
    contentLayout()->addWidget(icon, 0, Qt::AlignHCenter);
    contentLayout()->addWidget(m_title, 0, Qt::AlignHCenter);
    // The description takes the card's whole width and centres its lines: aligned as an item
    // it would be laid out at its preferred width, narrower than the height it was given
    // assumes, and its second line cut off.
    contentLayout()->addWidget(m_description);
    // Title and description are joined into one spoken name, such as "Title. Description";
    // setDescription() must build it in the same form.
    setAccessibleName(title + QStringLiteral(". ") + description);
    setObjectName(QStringLiteral("card"));
    setProperty("placeholderSymbol", symbol);
}

void PlaceholderCard::setDescription(const QString& description)
{
    m_description->setText(description);
    setAccessibleName(m_title->text() + QStringLiteral(". ") + description);
}

ProgressCard::ProgressCard(const QString& text, QWidget* parent)
    : Card(12, parent), m_text(new QLabel(text))
{
    auto* row = new QHBoxLayout;
    row->addWidget(new Spinner);
    applyTextStyle(m_text, TextStyle::footnote);
    applyTint(m_text, Tint::secondary);
    // The stretch gives the text the width that the spinner leaves over.
    row->addWidget(m_text, 1);
    contentLayout()->addLayout(row);
    setAccessibleName(text);
}

Disclosure::Disclosure(const QString& title, const QString& symbol, QWidget* parent)
    : QWidget(parent), m_toggle(new QToolButton), m_header(new QHBoxLayout),
      m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_toggle->setText(title);
    m_toggle->setIcon(symbolIcon(symbol));
    m_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toggle->setAutoRaise(true);
    m_toggle->setCheckable(true);
    applyTextStyle(m_toggle, TextStyle::headline);
    m_toggle->setAccessibleName(title);
    m_header->setContentsMargins(0, 0, 0, 0);
    auto* chevron = new QToolButton;
    chevron->setAutoRaise(true);
    chevron->setArrowType(Qt::RightArrow);
    // setExpanded() finds the arrow button by this name, as no member points to it.
    chevron->setObjectName(QStringLiteral("chevron"));
    m_header->addWidget(chevron);
    m_header->addWidget(m_toggle);
    m_header->addStretch(1);
    m_layout->addLayout(m_header);
    // Both buttons act through setExpanded(), which keeps arrow, check state and content in step.
    // They are connected to clicked, which setChecked() does not emit, so updating the heading
    // there does not toggle again.
    auto toggle = [this] { setExpanded(!m_expanded); };
    connect(m_toggle, &QToolButton::clicked, this, toggle);
    connect(chevron, &QToolButton::clicked, this, toggle);
}

void Disclosure::setContent(QWidget* content)
{
    m_content = content;
    m_layout->addWidget(content);
    // Takes over the current state, so the content may be set before or after expanding.
    content->setVisible(m_expanded);
}

void Disclosure::addHeaderWidget(QWidget* widget)
{
    // Lands after the stretch added in the constructor, hence at the right edge, in the order of
    // the calls.
    m_header->addWidget(widget);
}

void Disclosure::setExpanded(bool expanded)
{
    if (expanded == m_expanded) {
        return;
    }
    m_expanded = expanded;
    // A click on the heading has already flipped its check state, but one on the chevron or a call
    // from code has not; setting it here covers all three.
    m_toggle->setChecked(expanded);
    if (auto* chevron = findChild<QToolButton*>(QStringLiteral("chevron"))) {
        chevron->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    }
    if (m_content) {
        m_content->setVisible(expanded);
    }
    // Emitted last, so that a slot finds isExpanded() and the content's visibility already
    // updated. Setting the same state again emits nothing.
    Q_EMIT expandedChanged(expanded);
}

void clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // deleteLater() waits for the event loop, so the widget is hidden now to keep it from
            // showing until then. The delay also lets a widget whose own signal led here finish
            // its handler.
            w->hide();
            w->deleteLater();
        }
        if (QLayout* child = item->layout()) {
            clearLayout(child);
        }
        // For a nested layout the item is the layout itself, so it is emptied first and deleted
        // here. Deleting a widget's item leaves the widget to deleteLater().
        delete item;
    }
}

} // namespace ql::views
