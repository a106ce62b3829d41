#pragma once

#include "Tint.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

class QGridLayout;
class QHBoxLayout;
class QLayout;
class QVBoxLayout;

// Small building blocks shared by the views. GUI thread only.
namespace ql::views {

enum class TextStyle
{
    body,
    headline,
    subheadline,
    footnote,
    caption,
    captionBold,
    caption2,
    title2
};

// Applies a text style (size relative to the application font, weight) to a widget's font.
void applyTextStyle(QWidget* widget, TextStyle style);
// `font` in a text style (for views that draw their text themselves).
QFont styledFont(QFont font, TextStyle style);
// Sets a label's colour from a tint (kept when the palette changes).
void applyTint(QLabel* label, Tint tint);

// A rounded box (radius 10) filled with the control background colour.
class Card : public QFrame
{
    Q_OBJECT
public:
    explicit Card(int padding = 12, QWidget* parent = nullptr);
    QVBoxLayout* contentLayout() const { return m_layout; }

private:
    QVBoxLayout* m_layout;
};

// A small indeterminate spinner; animates only while visible.
class Spinner : public QWidget
{
    Q_OBJECT
public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {14, 14}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QTimer m_timer;
    int m_angle = 0;
};

// An icon from a symbol, optionally tinted, as a label of a given logical size.
class SymbolLabel : public QLabel
{
    Q_OBJECT
public:
    SymbolLabel(const QString& symbol, Tint tint, int size = 14, QWidget* parent = nullptr);
    void setSymbol(const QString& symbol, Tint tint);
    const QString& symbol() const { return m_symbol; }
    Tint tint() const { return m_tint; }

private:
    void render();
    QString m_symbol;
    Tint m_tint;
    int m_size;
};

// A push button with a symbol icon, help text (tooltip) and a kind.
enum class ButtonKind
{
    bordered,
    prominent,
    borderless
};
QPushButton* makeButton(const QString& text, const QString& symbol, const QString& help,
                        ButtonKind kind = ButtonKind::bordered, Tint tint = Tint::standard,
                        QWidget* parent = nullptr);
// Restyles an existing button.
void styleButton(QPushButton* button, ButtonKind kind, Tint tint);

// A text held to a fixed number of lines at whatever width it is given: what does not fit is
// cut with an ellipsis and the whole text goes into the tooltip. Its height never changes with
// the text, so what lies below it stays where it is.
class ClampedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ClampedLabel(int lines, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return m_fullText; }
    bool isClamped() const { return m_clamped; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void relayout();
    int m_lines;
    QString m_fullText;
    bool m_clamped = false;
};

// `text` broken into at most `lines` lines of at most `width` pixels in `font`; the last line is
// cut with an ellipsis when the text needs more (`clamped` tells whether it was).
QString clampToLines(const QString& text, const QFont& font, int width, int lines,
                     bool* clamped = nullptr);

// A heading row that keeps to one line while it fits: `lead`, flexible space, `middle` (at
// `middleWidth`) and `trail`. Narrower, `lead` takes the first line, `middle` the second (the
// whole width) and `trail` the third, at the right; its minimum width is that of this narrow
// form, so that a small window wraps the row instead of cutting its buttons off.
class AdaptiveRow : public QWidget
{
    Q_OBJECT
public:
    AdaptiveRow(QWidget* lead, QWidget* middle, int middleWidth, QWidget* trail,
                QWidget* parent = nullptr);
    bool isNarrow() const { return m_narrow; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int oneLineWidth() const;
    void arrange(bool narrow);

    QGridLayout* m_grid;
    QWidget* m_lead;
    QWidget* m_middle;
    int m_middleWidth;
    QWidget* m_trail;
    bool m_narrow = false;
};

// A horizontal line.
QFrame* makeDivider(QWidget* parent = nullptr);

// A placeholder card: icon, title and description, one accessible element.
class PlaceholderCard : public Card
{
    Q_OBJECT
public:
    PlaceholderCard(const QString& symbol, const QString& title, const QString& description,
                    QWidget* parent = nullptr);
    QString title() const { return m_title->text(); }
    QString description() const { return m_description->text(); }
    void setDescription(const QString& description);

private:
    QLabel* m_title;
    QLabel* m_description;
};

// A card with a spinner and a text.
class ProgressCard : public Card
{
    Q_OBJECT
public:
    explicit ProgressCard(const QString& text, QWidget* parent = nullptr);
    QString text() const { return m_text->text(); }

private:
    QLabel* m_text;
};

// A collapsible group: a heading button with a chevron and a content widget.
class Disclosure : public QWidget
{
    Q_OBJECT
public:
    Disclosure(const QString& title, const QString& symbol, QWidget* parent = nullptr);
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }
    void setExpanded(bool expanded);
    bool isExpanded() const { return m_expanded; }
    // Widgets placed to the right of the heading.
    void addHeaderWidget(QWidget* widget);
    QToolButton* headerButton() const { return m_toggle; }

Q_SIGNALS:
    void expandedChanged(bool expanded);

private:
    QToolButton* m_toggle;
    QHBoxLayout* m_header;
    QVBoxLayout* m_layout;
    QWidget* m_content = nullptr;
    bool m_expanded = false;
};

// Removes and deletes every item of a layout (widgets included).
void clearLayout(QLayout* layout);

} // namespace ql::views
