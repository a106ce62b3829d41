#pragma once

#include "contracts/SummaryEvidence.h"

#include <QDate>
#include <QPointer>
#include <QWidget>

class QListWidget;
class QPushButton;
class QStackedWidget;

namespace ql {
class AppViewModel;
}

namespace ql::views {

class PlaceholderCard;

// One line of the open-actions list: the title; then assignee, due date (with "期限切れ" when
// overdue), the meeting and, when it was found, the time it was said.
QString openActionRowText(const OpenActionItem& item, const QDate& today);

// "未完了のアクション": the action items of every recording not marked done, overdue first, as
// the view model lists them. "完了にする" marks the current item done; "会議を開く" (or a double
// click) asks to open its meeting at the passage it comes from. Reads the list afresh each time
// it is shown. GUI thread only.
class OpenActionsView : public QWidget
{
    Q_OBJECT
public:
    explicit OpenActionsView(AppViewModel* viewModel, QWidget* parent = nullptr);

    QListWidget* list() const { return m_list; }
    QPushButton* markDoneButton() const { return m_markDone; }
    QPushButton* openButton() const { return m_open; }
    bool placeholderShown() const;
    // The rows as shown.
    QStringList rowTexts() const;

Q_SIGNALS:
    void openRequested(const ql::OpenActionItem& item);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void refreshButtons();
    std::optional<OpenActionItem> currentItem() const;

    QPointer<AppViewModel> m_viewModel;
    QStackedWidget* m_stack = nullptr;
    PlaceholderCard* m_placeholder = nullptr;
    QListWidget* m_list = nullptr;
    QPushButton* m_markDone = nullptr;
    QPushButton* m_open = nullptr;
};

} // namespace ql::views
