#pragma once

#include "DetailRules.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
#include <QMessageBox>
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace ql {
class AppViewModel;
}

namespace ql::views {

class Disclosure;
class Workspace;

// The transcript of the selected recording: heading with the run button (and its re-run
// confirmation), the body (progress, placeholders or bubbles) and the copyable full text.
// GUI thread only.
class TranscriptSection : public QWidget
{
    Q_OBJECT
public:
    TranscriptSection(AppViewModel* viewModel, std::shared_ptr<Workspace> workspace,
                      QWidget* parent = nullptr);

    QPushButton* runButton() const { return m_runButton; }
    TranscriptBody body() const { return m_body; }
    // The re-run confirmation while it is shown, else null.
    QMessageBox* confirmation() const { return m_confirmation; }
    bool isFullTextExpanded() const;
    void setFullTextExpanded(bool expanded);
    QString fullText() const;
    QPushButton* copyButton() const { return m_copyButton; }
    bool copyConfirmationShown() const;
    // The bubble widgets in display order.
    QList<QWidget*> bubbles() const;

private:
    void refresh();
    void rebuildBody();
    void onRunPressed();
    void startTranscription();
    void copyFullText();
    void refreshCopyConfirmation();
    void expireCopyConfirmationLater();

    QPointer<AppViewModel> m_viewModel;
    std::shared_ptr<Workspace> m_workspace;
    TranscriptBody m_body = TranscriptBody::preparing;
    bool m_hasBody = false;

    QPushButton* m_runButton = nullptr;
    QPointer<QMessageBox> m_confirmation;
    QVBoxLayout* m_bodyLayout = nullptr;
    QWidget* m_bodyWidget = nullptr;
    QVBoxLayout* m_bubbleLayout = nullptr;
    QWidget* m_moreRow = nullptr;
    Disclosure* m_fullText = nullptr;
    QPlainTextEdit* m_fullTextEdit = nullptr;
    QPushButton* m_copyButton = nullptr;
    QWidget* m_copied = nullptr;
    std::optional<qint64> m_copyConfirmedAt;
    QTimer m_copyConfirmationTimer;
};

} // namespace ql::views
