#pragma once

#include "ExportSection.h"

#include "appui/model/RecordingStatus.h"
#include "contracts/Recording.h"
#include "contracts/SummaryEvidence.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <optional>

class QAction;
class QLineEdit;
class QListWidget;
class QMenu;
class QMessageBox;
class QScrollArea;
class QStackedWidget;

namespace ql {
class AppViewModel;
}

namespace ql::views {

class OpenActionsView;
class PlaceholderCard;
class RecordingDetailView;
class Workspace;

// The library window ("録音一覧"): the searchable list of recordings with status badges, the two
// toolbar actions and the row menu, and the detail of the selected recording. Keeps only the
// search text and the selected id; everything else comes from the view model. GUI thread only.
class RecordingListView : public QMainWindow
{
    Q_OBJECT
public:
    static constexpr auto kSceneId = "recording-list";

    RecordingListView(AppViewModel* viewModel, std::shared_ptr<Workspace> workspace,
                      SaveLocationChooser chooser = fileDialogChooser(), QWidget* parent = nullptr);

    QLineEdit* searchField() const { return m_search; }
    QAction* retryAllAction() const { return m_retryAll; }
    QAction* refreshAction() const { return m_refresh; }
    QAction* openActionsAction() const { return m_openActionsAction; }
    OpenActionsView* openActions() const { return m_openActions; }
    bool openActionsShown() const;
    QListWidget* list() const { return m_list; }
    bool listPlaceholderShown() const;
    PlaceholderCard* listPlaceholder() const { return m_listPlaceholder; }
    // The sidebar's card for a search that found nothing ("一致する録音はありません").
    bool noMatchShown() const;
    PlaceholderCard* noMatchCard() const { return m_noMatch; }
    bool detailPlaceholderShown() const;
    RecordingDetailView* detail() const { return m_detail; }
    const std::optional<QUuid>& selectedID() const { return m_selectedID; }

    // The rows as shown: id and accessible text.
    QList<std::pair<QUuid, QString>> rows() const;
    // The row menu for a recording (the caller owns it). Its 削除 removes the selected rows
    // when the recording is one of them, else the recording alone.
    QMenu* makeRowMenu(const Recording& recording);
    // The listed recordings whose rows are selected, in list order.
    QList<Recording> selectedRecordings() const;
    // Asks once whether to delete the recordings (their audio goes too); they are deleted one
    // after the other only when the user confirms.
    void requestDelete(const QList<Recording>& recordings);
    // Whether recordings are started from a tray's panel (true when made) or from the program's
    // window; the empty library says where to start.
    void setHasTray(bool hasTray);
    // The open delete confirmation, if any.
    QMessageBox* deleteConfirmation() const { return m_deleteConfirmation; }
    // Reaction to a new selection: select the recording, or clear the selection when none
    // (or none listed) has that id.
    void setSelectedID(const std::optional<QUuid>& id);
    // Shows the open action items of every recording in place of the detail.
    void showOpenActions();
    // Selects the item's recording and shows its transcript at the passage the item comes
    // from (just the recording when it was not found there). A recording hidden by the search
    // is listed again first.
    void openActionItem(const OpenActionItem& item);
    // Shows the selected recording's transcript scrolled to the segment, highlighted.
    void revealInTranscript(const QUuid& segmentID);

protected:
    void showEvent(QShowEvent* event) override;
    // Closing only hides the window (it is kept); it starts afresh next time: no search text,
    // no selection.
    void closeEvent(QCloseEvent* event) override;

private:
    void rebuildRows();
    // The recording as its row shows it: a capture in progress with the length it has reached.
    Recording shownAsListed(const Recording& recording) const;
    // Redraws the row of the capture in progress when its length passed another second.
    void refreshGrowingRow();
    void refreshToolbar();
    void onSearchTextChanged(const QString& text);
    void onSelectionChanged(const std::optional<QUuid>& selected);
    void prepareDetail();
    void openPendingActionItem();

    QPointer<AppViewModel> m_viewModel;
    QPointer<QMessageBox> m_deleteConfirmation;
    std::shared_ptr<Workspace> m_workspace;
    SaveLocationChooser m_chooser;
    std::optional<QUuid> m_selectedID;
    bool m_rebuilding = false;
    qint64 m_growingRowSeconds = -1;

    QLineEdit* m_search = nullptr;
    QAction* m_retryAll = nullptr;
    QAction* m_refresh = nullptr;
    QAction* m_openActionsAction = nullptr;
    OpenActionsView* m_openActions = nullptr;
    std::optional<OpenActionItem> m_pendingOpen;
    QStackedWidget* m_sidebar = nullptr;
    PlaceholderCard* m_listPlaceholder = nullptr;
    bool m_hasTray = true;
    PlaceholderCard* m_noMatch = nullptr;
    QListWidget* m_list = nullptr;
    QStackedWidget* m_detailStack = nullptr;
    QWidget* m_detailPlaceholder = nullptr;
    QScrollArea* m_detailScroll = nullptr;
    RecordingDetailView* m_detail = nullptr;
};

} // namespace ql::views
