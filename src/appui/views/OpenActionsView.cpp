/*
 * Shows the view model's open action items as a list, or a placeholder card when there are none.
 * Showing the view asks the model to refresh; the model's change signal leads to rebuild, which
 * fills the rows again and sets the buttons. Row i stands for item i of the model's list, and the
 * buttons and the double click find their item through that index. Marking an item done goes to
 * the model, while opening a meeting is only signalled to the owner.
 */
#include "OpenActionsView.h"

#include "CommonWidgets.h"
#include "SymbolIcons.h"
#include "Tint.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/Formatting.h"
#include "appui/model/OpenActions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace ql::views {

// Builds two lines: the title, then the details joined by dots. Assignee and due date are left out
// when unset, so an item with neither has just its meeting on the second line. The caller passes
// today, so all rows of one rebuild are judged against the same date.
QString openActionRowText(const OpenActionItem& item, const QDate& today)
{
    QStringList details;
    if (item.item.assignee) {
        details << QStringLiteral("担当: ") + *item.item.assignee;
    }
    if (item.item.dueDate) {
        QString due = QStringLiteral("期限: ") + format::dueDateText(*item.item.dueDate);
        if (openactions::isOverdue(item, today)) {
            due += QLatin1Char(' ') + openactions::overdueMark();
        }
        details << due;
    }
    QString meeting = QStringLiteral("会議: ") + item.meetingTitle;
    // Not every item has a known passage; without one the meeting title stands alone, with no
    // empty brackets.
    if (item.startSec) {
        meeting +=
            QStringLiteral(" (") + openactions::passageTime(*item.startSec) + QLatin1Char(')');
    }
    details << meeting;
    return item.item.title + QLatin1Char('\n') + details.join(QStringLiteral("  ·  "));
}

// Widgets made here without a parent get one when their layout or the stack is installed, so Qt
// deletes them with the view. The view model is not owned and may be null.
OpenActionsView::OpenActionsView(AppViewModel* viewModel, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel)
{
    setObjectName(QStringLiteral("openActions"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    auto* heading = new QHBoxLayout;
    heading->addWidget(new SymbolLabel(QStringLiteral("checkmark.circle"), Tint::standard, 16));
    auto* title = new QLabel(QStringLiteral("未完了のアクション"));
    applyTextStyle(title, TextStyle::headline);
    title->setAccessibleDescription(QStringLiteral("heading"));
    heading->addWidget(title);
    heading->addStretch(1);
    m_open = makeButton(QStringLiteral("会議を開く"), QStringLiteral("doc.text"),
                        QStringLiteral("このアクションが話された箇所で会議を開きます"));
    heading->addWidget(m_open);
    m_markDone = makeButton(QStringLiteral("完了にする"), QStringLiteral("checkmark.circle"),
                            QStringLiteral("このアクションを完了として一覧から外します"));
    heading->addWidget(m_markDone);
    layout->addLayout(heading);

    m_stack = new QStackedWidget;
    auto* placeholderPage = new QWidget;
    auto* placeholderLayout = new QVBoxLayout(placeholderPage);
    placeholderLayout->addStretch(1);
    m_placeholder = new PlaceholderCard(
        QStringLiteral("checkmark.seal.fill"), QStringLiteral("未完了のアクションはありません"),
        QStringLiteral("要約のアクションアイテムがここに集まります。"));
    placeholderLayout->addWidget(m_placeholder);
    placeholderLayout->addStretch(1);
    m_list = new QListWidget;
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setWordWrap(true);
    m_list->setAccessibleName(QStringLiteral("未完了のアクション"));
    // The order of these two calls matters: rebuild and placeholderShown count on index 0 being
    // the placeholder and 1 the list.
    m_stack->addWidget(placeholderPage);
    m_stack->addWidget(m_list);
    layout->addWidget(m_stack, 1);

    // Connected once both buttons exist, because refreshButtons uses them unchecked.
    connect(m_list, &QListWidget::currentRowChanged, this, &OpenActionsView::refreshButtons);
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this] {
        if (const auto item = currentItem()) {
            Q_EMIT openRequested(*item);
        }
    });
    connect(m_open, &QPushButton::clicked, this, [this] {
        if (const auto item = currentItem()) {
            Q_EMIT openRequested(*item);
        }
    });
    connect(m_markDone, &QPushButton::clicked, this, [this] {
        // currentItem returns a copy, so the item passed on stays valid even if the model changes
        // its list during the call.
        if (const auto item = currentItem(); item && m_viewModel) {
            m_viewModel->markActionItemDone(*item);
        }
    });
    if (m_viewModel) {
        connect(m_viewModel, &AppViewModel::openActionItemsChanged, this,
                &OpenActionsView::rebuild);
        // Minutes stored or recordings deleted meanwhile: the list is read again while shown.
        connect(m_viewModel, &AppViewModel::recordingStatusesChanged, this, [this] {
            // A hidden view skips the read; showEvent catches up when it is next shown.
            if (isVisible()) {
                m_viewModel->refreshOpenActionItems();
            }
        });
    }
    // Takes over what the model already holds, and picks the page and button states even when
    // there is no model.
    rebuild();
}

void OpenActionsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_viewModel) {
        m_viewModel->refreshOpenActionItems();
    }
}

void OpenActionsView::rebuild()
{
    const QList<OpenActionItem> items =
        m_viewModel ? m_viewModel->openActionItems() : QList<OpenActionItem>{};
    // Read before clear(), which drops the current row and would leave -1 here.
    const int previousRow = m_list->currentRow();
    const QDate today = QDate::currentDate();
    const QPalette palette = m_list->palette();
    m_list->clear();
    for (const OpenActionItem& item : items) {
        // Passing the list to the constructor appends the row and gives the list ownership of it.
        auto* row = new QListWidgetItem(openActionRowText(item, today), m_list);
        row->setData(Qt::AccessibleTextRole, row->text());
        if (openactions::isOverdue(item, today)) {
            row->setForeground(tintColour(Tint::red, palette));
        }
    }
    m_stack->setCurrentIndex(items.isEmpty() ? 0 : 1);
    // After an item is marked done, the next one takes its place as the current row.
    if (!items.isEmpty() && previousRow >= 0) {
        // With three rows and the last one (row 2) done, two are left and min(2, 1) selects row 1;
        // with row 0 done, row 0 stays selected and now holds the next item. The clamp keeps the
        // index inside a shorter list.
        m_list->setCurrentRow(std::min(previousRow, int(items.size()) - 1));
    }
    // Called outright because no row is selected above when the list is empty or nothing was
    // current, and the buttons must still be set.
    refreshButtons();
}

void OpenActionsView::refreshButtons()
{
    const bool hasItem = currentItem().has_value();
    m_markDone->setEnabled(hasItem);
    m_open->setEnabled(hasItem);
}

std::optional<OpenActionItem> OpenActionsView::currentItem() const
{
    const int row = m_list->currentRow();
    // The shown rows can be out of step with the model until rebuild runs, so the row is checked
    // against the model's present size. The pointer is a QPointer and turns null if the model is
    // destroyed first.
    if (!m_viewModel || row < 0 || row >= m_viewModel->openActionItems().size()) {
        return std::nullopt;
    }
    return m_viewModel->openActionItems().at(row);
}

bool OpenActionsView::placeholderShown() const
{
    return m_stack->currentIndex() == 0;
}

// Reads the widget and not the model, so it gives the rows as of the last rebuild.
QStringList OpenActionsView::rowTexts() const
{
    QStringList out;
    for (int i = 0; i < m_list->count(); ++i) {
        out << m_list->item(i)->text();
    }
    return out;
}

} // namespace ql::views
