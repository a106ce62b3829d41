/*
 * Puts a searchable list of recordings beside a stack holding a placeholder, the detail page and
 * the open action items. A chosen row goes through setSelectedID to the view model, whose
 * selectedRecordingChanged comes back to onSelectionChanged and switches the right side. Changed
 * recordings, statuses or search results lead to rebuildRows, which refills the list under
 * m_rebuilding, so that refilling is not taken for a choice, and then tries to open a waiting
 * action item. An empty selection discards the detail page, and prepareDetail builds the next one.
 */
#include "RecordingListView.h"

#include "CommonWidgets.h"
#include "ListRules.h"
#include "OpenActionsView.h"
#include "RecordingDetailView.h"
#include "RecordingRow.h"
#include "SymbolIcons.h"
#include "TranscriptSection.h"
#include "Workspace.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/ViewModelTexts.h"

#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace ql::views {
namespace {

// One after the other, so that each list refresh sees the previous deletion done.
QCoro::Task<> deleteInTurn(QPointer<AppViewModel> viewModel, QList<Recording> recordings)
{
    // The list was passed by value, so it lives in the coroutine's frame while a deletion is
    // awaited, whatever becomes of the caller's copy.
    for (const Recording& recording : recordings) {
        // The view model can be destroyed during an awaited deletion; the QPointer is then null
        // and the remaining recordings are left alone.
        if (!viewModel) {
            co_return;
        }
        co_await viewModel->deleteRecording(recording);
    }
}

// Selects a recording of a search result, then opens its transcript at the line that matched.
QCoro::Task<> selectSearchHit(QPointer<RecordingListView> window, QPointer<AppViewModel> viewModel,
                              Recording recording, QString query, QString excerpt)
{
    co_await viewModel->select(recording);
    // While the selection was awaited the window may have gone or another recording may have been
    // chosen. The hit is then dropped, so that it does not scroll a transcript it does not belong
    // to.
    if (!window || !viewModel || !viewModel->selectedRecording() ||
        viewModel->selectedRecording()->id != recording.id) {
        co_return;
    }
    if (const auto segment = segmentForSearchHit(viewModel->segments(), query, excerpt)) {
        window->revealInTranscript(*segment);
    }
}

} // namespace

// Creates all widgets before connecting any signal, so that no slot meets a null member, then
// fills the list and sets the right side to its placeholder.
RecordingListView::RecordingListView(AppViewModel* viewModel, std::shared_ptr<Workspace> workspace,
                                     SaveLocationChooser chooser, QWidget* parent)
    : QMainWindow(parent), m_viewModel(viewModel), m_workspace(std::move(workspace)),
      m_chooser(std::move(chooser))
{
    setObjectName(QLatin1String(kSceneId));
    setWindowTitle(QStringLiteral("録音一覧"));
    setMinimumSize(720, 480);
    resize(720, 480);

    auto* toolbar = addToolBar(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_search = new QLineEdit;
    m_search->setPlaceholderText(QStringLiteral("タイトル・文字起こしを検索"));
    m_search->setClearButtonEnabled(true);
    m_search->setMaximumWidth(260);
    toolbar->addWidget(m_search);
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    m_retryAll = toolbar->addAction(symbolIcon(QStringLiteral("wand.and.stars")),
                                    QStringLiteral("未処理を一括処理"));
    m_retryAll->setToolTip(QStringLiteral("未文字起こし・無音・失敗の録音をまとめて再処理します"));
    m_openActionsAction = toolbar->addAction(symbolIcon(QStringLiteral("checkmark.circle")),
                                             QStringLiteral("未完了のアクション"));
    m_openActionsAction->setToolTip(
        QStringLiteral("すべての録音の未完了のアクションアイテムを表示します"));
    m_refresh =
        toolbar->addAction(symbolIcon(QStringLiteral("arrow.clockwise")), QStringLiteral("更新"));
    m_refresh->setToolTip(QStringLiteral("録音一覧を最新の状態に更新します"));

    auto* splitter = new QSplitter;
    m_sidebar = new QStackedWidget;
    m_sidebar->setMinimumWidth(260);
    auto* placeholderPage = new QWidget;
    auto* placeholderLayout = new QVBoxLayout(placeholderPage);
    placeholderLayout->addStretch(1);
    m_listPlaceholder =
        new PlaceholderCard(QStringLiteral("mic.slash"), QStringLiteral("録音がまだありません"),
                            emptyLibraryDescription(m_hasTray));
    placeholderLayout->addWidget(m_listPlaceholder);
    placeholderLayout->addStretch(1);
    auto* noMatchPage = new QWidget;
    auto* noMatchLayout = new QVBoxLayout(noMatchPage);
    noMatchLayout->addStretch(1);
    m_noMatch =
        new PlaceholderCard(QStringLiteral("magnifyingglass"), texts::noSearchMatches(), QString());
    noMatchLayout->addWidget(m_noMatch);
    noMatchLayout->addStretch(1);
    m_list = new QListWidget;
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    // The order fixes the page numbers used by rebuildRows, listPlaceholderShown and noMatchShown:
    // 0 empty library, 1 list, 2 search without a match.
    m_sidebar->addWidget(placeholderPage);
    m_sidebar->addWidget(m_list);
    m_sidebar->addWidget(noMatchPage);

    m_detailStack = new QStackedWidget;
    m_detailStack->setMinimumWidth(420);
    auto* detailPlaceholderPage = new QWidget;
    auto* dl = new QVBoxLayout(detailPlaceholderPage);
    dl->addStretch(1);
    m_detailPlaceholder = new PlaceholderCard(
        QStringLiteral("waveform"), QStringLiteral("録音を選択してください"),
        QStringLiteral("左の一覧から録音を選ぶと、文字起こしと要約が表示されます。"));
    dl->addWidget(m_detailPlaceholder);
    dl->addStretch(1);
    m_detailScroll = new QScrollArea;
    m_detailScroll->setWidgetResizable(true);
    m_detailScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_openActions = new OpenActionsView(m_viewModel);
    // Here too the order matters: onSelectionChanged and detailPlaceholderShown address the
    // placeholder as 0 and the detail page as 1.
    m_detailStack->addWidget(detailPlaceholderPage);
    m_detailStack->addWidget(m_detailScroll);
    m_detailStack->addWidget(m_openActions);

    splitter->addWidget(m_sidebar);
    splitter->addWidget(m_detailStack);
    splitter->setStretchFactor(0, 300);
    splitter->setStretchFactor(1, 560);
    splitter->setSizes({300, 560});
    setCentralWidget(splitter);

    connect(m_search, &QLineEdit::textChanged, this, &RecordingListView::onSearchTextChanged);
    connect(m_retryAll, &QAction::triggered, this, [this] {
        if (m_viewModel) {
            m_viewModel->retryAllPendingTranscriptions();
        }
    });
    connect(m_openActionsAction, &QAction::triggered, this, &RecordingListView::showOpenActions);
    connect(m_openActions, &OpenActionsView::openRequested, this,
            &RecordingListView::openActionItem);
    connect(m_refresh, &QAction::triggered, this, [this] {
        if (m_viewModel) {
            m_viewModel->refreshList();
        }
    });
    // Clearing and refilling the list also emit this signal; only changes outside rebuildRows
    // count as a new selection.
    connect(m_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current) {
        if (m_rebuilding) {
            return;
        }
        setSelectedID(current ? std::optional<QUuid>(current->data(Qt::UserRole).toUuid())
                              : std::nullopt);
    });
    auto* deleteKey = new QShortcut(QKeySequence::Delete, m_list);
    // Limits the key to the list and its children, so that Delete in the search field still edits
    // the text.
    deleteKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(deleteKey, &QShortcut::activated, this,
            [this] { requestDelete(selectedRecordings()); });
    connect(m_list, &QListWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QListWidgetItem* item = m_list->itemAt(pos);
        if (!item || !m_viewModel) {
            return;
        }
        const auto recording =
            recordingForSelection(item->data(Qt::UserRole).toUuid(), m_viewModel->recordings());
        if (!recording) {
            return;
        }
        QMenu* menu = makeRowMenu(*recording);
        // The menu's parent is this window, which would otherwise collect one menu per right click
        // until it is destroyed.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // The position comes in viewport coordinates, and popup() returns at once, so the chosen
        // action arrives through its signal.
        menu->popup(m_list->viewport()->mapToGlobal(pos));
    });

    if (m_viewModel) {
        for (auto signal :
             {&AppViewModel::recordingsChanged, &AppViewModel::recordingStatusesChanged,
              &AppViewModel::transcribingIDsChanged, &AppViewModel::summarizingIDsChanged,
              &AppViewModel::emptyTranscriptIDsChanged, &AppViewModel::searchResultChanged}) {
            connect(m_viewModel, signal, this, &RecordingListView::rebuildRows);
        }
        connect(m_viewModel, &AppViewModel::audioLevelsChanged, this,
                &RecordingListView::refreshGrowingRow);
        connect(m_viewModel, &AppViewModel::followedRecordingChanged, this,
                &RecordingListView::rebuildRows);
        connect(m_viewModel, &AppViewModel::selectedRecordingChanged, this, [this] {
            onSelectionChanged(m_viewModel->selectedRecording()
                                   ? std::optional<QUuid>(m_viewModel->selectedRecording()->id)
                                   : std::nullopt);
        });
    }
    rebuildRows();
    onSelectionChanged(std::nullopt);
}

void RecordingListView::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (m_viewModel) {
        m_viewModel->refreshList();
    }
}

void RecordingListView::closeEvent(QCloseEvent* event)
{
    // Clearing a non-empty field runs onSearchTextChanged, which loads the full list again.
    m_search->clear();
    m_list->setCurrentItem(nullptr);
    // Needed besides the line above: when the selected recording is not among the listed rows, no
    // current item changes and no signal would clear m_selectedID.
    setSelectedID(std::nullopt);
    QMainWindow::closeEvent(event);
}

void RecordingListView::onSearchTextChanged(const QString& text)
{
    if (!m_viewModel) {
        return;
    }
    if (const auto query = searchQueryFor(text)) {
        m_viewModel->search(*query);
    } else {
        m_viewModel->refreshList();
    }
}

void RecordingListView::setSelectedID(const std::optional<QUuid>& id)
{
    // Stored before the lookup, so that an id not listed now is still marked by rebuildRows once
    // its recording appears.
    m_selectedID = id;
    if (!m_viewModel) {
        return;
    }
    if (const auto recording = recordingForSelection(id, m_viewModel->recordings())) {
        if (const auto& query = m_viewModel->searchQuery()) {
            // The task is not awaited: a QCoro::Task starts at once and keeps running after its
            // handle is dropped. Query and excerpt are copied into it, so a later search does not
            // change which line it looks for.
            selectSearchHit(this, m_viewModel, *recording, *query,
                            m_viewModel->searchExcerpt(recording->id));
        } else {
            m_viewModel->select(*recording);
        }
    } else {
        m_viewModel->clearSelection();
    }
}

void RecordingListView::onSelectionChanged(const std::optional<QUuid>& selected)
{
    if (!selected) {
        // The page's local state starts afresh after the selection has been empty. The fresh
        // page is built while the program is idle, so that a click on a row does not wait for it.
        if (m_detail) {
            // takeWidget() hands the page back without deleting it, so it has to be disposed of
            // here. The deletion is deferred because the page listens to the same selection signal
            // that leads to this method.
            m_detailScroll->takeWidget();
            m_detail->deleteLater();
            m_detail = nullptr;
        }
        m_detailStack->setCurrentIndex(0);
        // Runs once control is back in the event loop, and is dropped if the window is destroyed
        // first. A selection made in the meantime has its page from the call below, hence the
        // check.
        QTimer::singleShot(0, this, [this] {
            if (!m_viewModel || !m_viewModel->selectedRecording()) {
                prepareDetail();
            }
        });
        return;
    }
    prepareDetail();
    m_detailStack->setCurrentIndex(1);
}

void RecordingListView::prepareDetail()
{
    // Does nothing when a page exists, so callers can use it before each access to m_detail. The
    // scroll area becomes the owner of the new page.
    if (!m_detail) {
        m_detail = new RecordingDetailView(m_viewModel, m_workspace, m_chooser);
        m_detailScroll->setWidget(m_detail);
    }
}

void RecordingListView::showOpenActions()
{
    // Drops an item still waiting for its recording, so that a later rebuildRows does not take the
    // user away from this page.
    m_pendingOpen.reset();
    m_detailStack->setCurrentWidget(m_openActions);
}

bool RecordingListView::openActionsShown() const
{
    return m_detailStack->currentWidget() == m_openActions;
}

void RecordingListView::openActionItem(const OpenActionItem& item)
{
    // Set before the search is cleared, because clearing calls onSearchTextChanged immediately.
    // With a recording hidden by the search, the path is clear(), refreshList(), then rebuildRows
    // once the new list arrives, which ends in openPendingActionItem.
    m_pendingOpen = item;
    if (m_viewModel &&
        !recordingForSelection(item.recordingID, m_viewModel->recordings()).has_value() &&
        !m_search->text().isEmpty()) {
        m_search->clear(); // lists every recording again; the item opens once it is listed
        return;
    }
    openPendingActionItem();
}

void RecordingListView::openPendingActionItem()
{
    if (!m_pendingOpen || !m_viewModel) {
        return;
    }
    // A copy, since m_pendingOpen is reset before the item is used up.
    const OpenActionItem item = *m_pendingOpen;
    // Not listed yet: the item stays pending and is tried again after the next rebuildRows.
    if (!recordingForSelection(item.recordingID, m_viewModel->recordings())) {
        return;
    }
    // Reset before anything is selected, so that a rebuildRows set off by the steps below does not
    // open the item a second time.
    m_pendingOpen.reset();
    for (int i = 0; i < m_list->count(); ++i) {
        if (m_list->item(i)->data(Qt::UserRole).toUuid() == item.recordingID) {
            m_list->setCurrentRow(i);
        }
    }
    // Already selected: the list selection did not change, the detail only has to come back.
    if (!m_viewModel->selectedRecording() ||
        m_viewModel->selectedRecording()->id != item.recordingID) {
        // Reached when the row was already current, so that setCurrentRow gave no signal, or when
        // the view model has not taken over the selection yet.
        setSelectedID(item.recordingID);
    }
    // The selection signal may not have arrived yet, so the page is made sure of here before
    // m_detail is dereferenced.
    prepareDetail();
    m_detailStack->setCurrentWidget(m_detailScroll);
    if (item.segmentID) {
        m_detail->transcript()->revealSegment(*item.segmentID);
    }
}

void RecordingListView::revealInTranscript(const QUuid& segmentID)
{
    // m_detail is null between an emptied selection and the idle rebuild, so the page is created
    // first if needed.
    prepareDetail();
    m_detailStack->setCurrentWidget(m_detailScroll);
    m_detail->transcript()->revealSegment(segmentID);
}

void RecordingListView::rebuildRows()
{
    if (!m_viewModel) {
        return;
    }
    const QList<Recording>& recordings = m_viewModel->recordings();
    const std::optional<QString>& query = m_viewModel->searchQuery();
    if (recordings.isEmpty() && query) {
        m_noMatch->setDescription(
            QStringLiteral("「%1」を含むタイトル・文字起こし・要約はありません。").arg(*query));
    }
    // Any recordings show the list; none show the no-match card during a search and the
    // empty-library card otherwise.
    m_sidebar->setCurrentIndex(!recordings.isEmpty() ? 1 : query ? 2 : 0);
    // clear() and setCurrentItem() emit currentItemChanged. Without the flag, clear() would reach
    // setSelectedID with no id, and each status change would close the open detail page.
    m_rebuilding = true;
    m_list->clear();
    for (const Recording& r : recordings) {
        auto* item = new QListWidgetItem(m_list);
        item->setData(Qt::UserRole, r.id);
        auto* row = new RecordingRow(shownAsListed(r), m_viewModel->status(r.id),
                                     m_viewModel->searchExcerpt(r.id));
        // The list does not measure widgets set on its items, so the row's height has to be given
        // to the item.
        item->setSizeHint(row->sizeHint());
        m_list->setItemWidget(item, row);
        // Marks the chosen recording again; when it is not listed, m_selectedID is kept for a
        // later rebuild.
        if (m_selectedID && *m_selectedID == r.id) {
            m_list->setCurrentItem(item);
        }
    }
    m_rebuilding = false;
    refreshToolbar();
    // Comes last because it looks through the new rows, and because m_rebuilding must be false for
    // its setCurrentRow to count as a selection.
    openPendingActionItem();
}

Recording RecordingListView::shownAsListed(const Recording& recording) const
{
    if (!m_viewModel || m_viewModel->followedRecording() != recording.id) {
        return recording;
    }
    // Stored when its capture began, it has no end yet: its length is how far the capture got.
    Recording growing = recording;
    // Changes only the copy. With 12.3456 seconds elapsed, 12345.6 rounds to 12346 ms after the
    // start.
    growing.endedAt =
        recording.startedAt.addMSecs(qRound64(m_viewModel->sourceActivity().elapsedSec * 1000.0));
    return growing;
}

void RecordingListView::refreshGrowingRow()
{
    const std::optional<QUuid> id = m_viewModel ? m_viewModel->followedRecording() : std::nullopt;
    if (!id) {
        return;
    }
    // Truncated to whole seconds: 61.2 and 61.9 both give 61, so the row is redrawn once and next
    // at 62. The initial -1 lets second 0 through as well.
    const auto seconds = qint64(m_viewModel->sourceActivity().elapsedSec);
    if (seconds == m_growingRowSeconds) {
        return;
    }
    m_growingRowSeconds = seconds;
    const auto recording = recordingForSelection(id, m_viewModel->recordings());
    // The loop does not run when the captured recording is not listed, as during a search that
    // leaves it out.
    for (int i = 0; recording && i < m_list->count(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        if (item->data(Qt::UserRole).toUuid() == *id) {
            // Only the widget is exchanged, and the view deletes the old one. The item stays, so
            // selection and scroll position survive, unlike with a full rebuild.
            m_list->setItemWidget(item, new RecordingRow(shownAsListed(*recording),
                                                         m_viewModel->status(*id),
                                                         m_viewModel->searchExcerpt(*id)));
        }
    }
}

void RecordingListView::refreshToolbar()
{
    if (!m_viewModel) {
        return;
    }
    const AppViewModel* vm = m_viewModel;
    // The answer depends on recordings, statuses and running transcriptions, whose change signals
    // all lead to rebuildRows and from there to here.
    m_retryAll->setEnabled(canRetryAll(
        vm->recordings(), [vm](const QUuid& id) { return vm->status(id); },
        !vm->transcribingIDs().isEmpty()));
}

QMenu* RecordingListView::makeRowMenu(const Recording& recording)
{
    auto* menu = new QMenu(this);
    QAction* open = menu->addAction(symbolIcon(QStringLiteral("folder")), openInFileManagerText());
    menu->addSeparator();
    QAction* remove = menu->addAction(symbolIcon(QStringLiteral("trash")), QStringLiteral("削除"));
    remove->setProperty("destructive", true);
    // Worked out while the menu is built, so opening the folder does not depend on the recording
    // still being listed.
    const QString folder = recordingFolder(recording);
    connect(open, &QAction::triggered, this,
            [this, folder] { openNearestExistingFolder(*m_workspace, folder); });
    connect(remove, &QAction::triggered, this, [this, recording] {
        // The selection is read when the action is triggered, not when the menu opens. With rows A
        // and B selected, the menu of B asks about both, while the menu of C asks about C alone.
        QList<Recording> targets = selectedRecordings();
        const bool amongSelected =
            std::any_of(targets.begin(), targets.end(),
                        [&](const Recording& r) { return r.id == recording.id; });
        requestDelete(amongSelected ? targets : QList<Recording>{recording});
    });
    return menu;
}

void RecordingListView::setHasTray(bool hasTray)
{
    m_hasTray = hasTray;
    m_listPlaceholder->setDescription(emptyLibraryDescription(hasTray));
}

QList<Recording> RecordingListView::selectedRecordings() const
{
    QList<Recording> out;
    if (!m_viewModel) {
        return out;
    }
    // Walks the rows because selectedItems() promises no order. A row whose recording the view
    // model no longer lists is left out.
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        if (!item->isSelected()) {
            continue;
        }
        if (const auto r = recordingForSelection(item->data(Qt::UserRole).toUuid(),
                                                 m_viewModel->recordings())) {
            out.append(*r);
        }
    }
    return out;
}

void RecordingListView::requestDelete(const QList<Recording>& recordings)
{
    // One question at a time: pressing Delete again while a confirmation is open changes nothing.
    if (recordings.isEmpty() || m_deleteConfirmation) {
        return;
    }
    QStringList titles;
    for (const Recording& r : recordings) {
        titles << r.title;
    }
    const DeleteConfirmation asked = views::deleteConfirmation(titles);
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("録音を削除しますか？"),
                                asked.text, QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(asked.details);
    QPushButton* confirm = box->addButton(QStringLiteral("削除"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
    // Enter and Escape both lead to cancelling, so deletion takes a deliberate choice of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The recordings are captured by value, so exactly those named in the question are deleted,
    // even if the selection or the list changes while it is open.
    connect(confirm, &QPushButton::clicked, this,
            [this, recordings] { deleteInTurn(m_viewModel, recordings); });
    // Deleted later than it closes: a question asked meanwhile is a new one.
    connect(box, &QDialog::finished, this, [this] { m_deleteConfirmation = nullptr; });
    m_deleteConfirmation = box;
    // open() does not wait for an answer; the outcome arrives through the connections above, which
    // is why they are made first.
    box->open();
}

bool RecordingListView::listPlaceholderShown() const
{
    return m_sidebar->currentIndex() == 0;
}
bool RecordingListView::noMatchShown() const
{
    return m_sidebar->currentIndex() == 2;
}
bool RecordingListView::detailPlaceholderShown() const
{
    return m_detailStack->currentIndex() == 0;
}

QList<std::pair<QUuid, QString>> RecordingListView::rows() const
{
    QList<std::pair<QUuid, QString>> out;
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        // The text comes from the row widget, not from the recording, so it reflects what is
        // displayed; an item without a widget gives an empty string.
        QWidget* row = m_list->itemWidget(item);
        out.append({item->data(Qt::UserRole).toUuid(), row ? row->accessibleName() : QString()});
    }
    return out;
}

} // namespace ql::views
