#pragma once

#include "DiagnosticsRules.h"

#include <QCoro/QCoroTask>

#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ql {
class AppViewModel;
}

namespace ql::views {

class Disclosure;
class Spinner;
class Workspace;

// The collapsible diagnostics box at the bottom of the detail page: permissions, recognition
// locales, model availability and the selected recording's files, with the actions that cure
// the usual causes. Refreshes the view model's diagnostics each time it appears. GUI thread only.
class DiagnosticsPanel : public QWidget
{
    Q_OBJECT
public:
    DiagnosticsPanel(AppViewModel* viewModel, std::shared_ptr<Workspace> workspace,
                     QWidget* parent = nullptr);

    bool isExpanded() const;
    void setExpanded(bool expanded);
    bool isRefreshing() const { return m_isRefreshing; }

    // Accessible texts of the status rows in order ("マイク: 許可済み", ...).
    QStringList statusRowTexts() const;
    bool systemAudioNoteShown() const;
    bool requestBlockShown() const;
    bool deniedBlockShown() const;
    bool fileSectionShown() const;
    bool spinnerShown() const;
    QPushButton* refreshButton() const { return m_refresh; }
    QPushButton* requestButton() const { return m_request; }
    QPushButton* settingsButton() const { return m_settings; }
    // The copy and reveal buttons of the "mic" (0) and "system" (1) file rows.
    QPushButton* copyButton(int row) const;
    QPushButton* revealButton(int row) const;

    // Runs a refresh as the "更新" button does.
    QCoro::Task<> refresh();

Q_SIGNALS:
    // The header's spinner shows exactly while refreshing.
    void refreshingChanged(bool refreshing);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void setRefreshing(bool refreshing);
    QWidget* statusRow(const QString& label, const StatusValue& value);
    QWidget* fileRow(const QString& label, const QString& path, int index);

    QPointer<AppViewModel> m_viewModel;
    std::shared_ptr<Workspace> m_workspace;
    bool m_isRefreshing = false;

    Disclosure* m_box = nullptr;
    Spinner* m_spinner = nullptr;
    QVBoxLayout* m_content = nullptr;
    QWidget* m_note = nullptr;
    QWidget* m_requestBlock = nullptr;
    QWidget* m_deniedBlock = nullptr;
    QWidget* m_fileSection = nullptr;
    QPushButton* m_refresh = nullptr;
    QPushButton* m_request = nullptr;
    QPushButton* m_settings = nullptr;
    QList<QPushButton*> m_copyButtons;
    QList<QPushButton*> m_revealButtons;
    QList<QWidget*> m_statusRows;
};

} // namespace ql::views
