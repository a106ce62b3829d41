#pragma once

#include "DetailRules.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <memory>
#include <optional>

#include <QMessageBox>

class QCheckBox;
class QLabel;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace ql {
class AppViewModel;
}

namespace ql::views {

class Disclosure;
class TranscriptListModel;
class Workspace;

// The transcript of the selected recording: heading with the run button (and its re-run
// confirmation), the body (progress, placeholders or bubbles) and the copyable full text.
// The bubbles are a list view over a model that follows the view model's segments by
// incremental changes; only the rows on screen are painted. Lines marked as echoes are left out
// of the bubbles unless the echo toggle shows them (faded), and never enter the full text. The
// full text is filled only while it is shown. GUI thread only.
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
    // The full text as shown (brought up to date first).
    QString fullText();
    QPushButton* copyButton() const { return m_copyButton; }
    // The lines about stretches the transcription could not do (hidden when there are none).
    QLabel* gapsLabel() const { return m_gapsLabel; }
    bool copyConfirmationShown() const;
    // The bubbles: the list view and its model (null unless the body shows bubbles).
    QListView* bubbleList() const { return m_list; }
    const TranscriptListModel* bubbleModel() const { return m_model; }
    // "エコーとして除いた n 行を表示": shows the lines marked as echoes among the bubbles
    // (null unless the body shows bubbles; hidden when no line is marked).
    QCheckBox* echoToggle() const { return m_echoToggle; }
    // Scrolls the transcript (and the page it is on) to the segment and highlights it; when the
    // segment is not shown yet (the selected transcript is still loading) this happens as soon
    // as it is. Another selection drops the highlight.
    void revealSegment(const QUuid& segmentID);
    const std::optional<QUuid>& highlightedSegment() const { return m_highlighted; }

    // Tallest the bubble list grows before it scrolls by itself; on a scrolling page it is also
    // kept inside the page's visible height (less kPageMargin, at least kMinListHeight), so that
    // the whole list and its scroll bar can be seen at once.
    static constexpr int kMaxListHeight = 480;
    static constexpr int kMinListHeight = 160;
    static constexpr int kPageMargin = 48;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void refreshGaps();
    void rebuildBody(TranscriptBody body);
    void buildBubbles();
    void updateBubbles();
    void updateListHeight();
    void applyReveal();
    // Scrolls the page this section is on so that the row of the bubble list is in sight.
    void scrollPageToRow(int row);
    void keepRevealedRowInSight();
    // How long after a reveal the row is kept in sight while the page settles.
    static constexpr qint64 kKeepInSightMs = 1000;
    int maxListHeight() const;
    void syncFullText();
    void onRunPressed();
    void startTranscription();
    void copyFullText();
    void refreshCopyConfirmation();
    void expireCopyConfirmationLater();

    QPointer<AppViewModel> m_viewModel;
    std::shared_ptr<Workspace> m_workspace;
    TranscriptBody m_body = TranscriptBody::preparing;
    bool m_hasBody = false;
    QString m_failureText; // shown by the failed body

    QPushButton* m_runButton = nullptr;
    QLabel* m_gapsLabel = nullptr;
    QPointer<QMessageBox> m_confirmation;
    QVBoxLayout* m_bodyLayout = nullptr;
    TranscriptListModel* m_model = nullptr;
    QListView* m_list = nullptr;
    // The visible part of the scrolling page this section is on, if any.
    QPointer<QWidget> m_pageViewport;
    QWidget* m_moreRow = nullptr;
    QCheckBox* m_echoToggle = nullptr;
    // Whether marked echoes are shown; kept while another recording is selected.
    bool m_showEchoes = false;
    bool m_fullTextStale = true;
    Disclosure* m_fullText = nullptr;
    QPlainTextEdit* m_fullTextEdit = nullptr;
    QPushButton* m_copyButton = nullptr;
    QWidget* m_copied = nullptr;
    std::optional<qint64> m_copyConfirmedAt;
    QTimer m_copyConfirmationTimer;
    std::optional<QUuid> m_highlighted;
    QElapsedTimer m_revealClock;
    bool m_revealPending = false;
};

} // namespace ql::views
