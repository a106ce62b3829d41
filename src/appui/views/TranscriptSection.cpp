#include "TranscriptSection.h"

#include "CommonWidgets.h"
#include "SymbolIcons.h"
#include "TranscriptBubbleDelegate.h"
#include "TranscriptListModel.h"
#include "Workspace.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/Formatting.h"

#include <QCheckBox>
#include <QDateTime>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace ql::views {
namespace {

DetailInputs inputsOf(const AppViewModel& vm)
{
    DetailInputs in;
    in.hasSelection = vm.selectedRecording().has_value();
    in.segmentsEmpty = vm.segments().isEmpty();
    in.hasSummary = vm.summaryDocument().has_value();
    in.isBusy = vm.isBusy();
    in.isTranscribingSelected = vm.isTranscribingSelected();
    in.isSummarizingSelected = vm.isSummarizingSelected();
    in.selectedHasEmptyTranscript =
        in.hasSelection && vm.emptyTranscriptIDs().contains(vm.selectedRecording()->id);
    in.availability = vm.summaryAvailability();
    in.transcriptionFailed =
        vm.selectedFailure(ProcessingFailure::Stage::transcription).has_value();
    return in;
}

} // namespace

TranscriptSection::TranscriptSection(AppViewModel* viewModel, std::shared_ptr<Workspace> workspace,
                                     QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_workspace(std::move(workspace))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    m_copyConfirmationTimer.setSingleShot(true);
    m_copyConfirmationTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_copyConfirmationTimer, &QTimer::timeout, this,
            &TranscriptSection::expireCopyConfirmationLater);

    auto* heading = new QHBoxLayout;
    auto* icon = new SymbolLabel(QStringLiteral("text.bubble"), Tint::standard, 16);
    auto* title = new QLabel(QStringLiteral("文字起こし"));
    applyTextStyle(title, TextStyle::headline);
    title->setAccessibleDescription(QStringLiteral("heading"));
    heading->addWidget(icon);
    heading->addWidget(title);
    heading->addStretch(1);
    m_runButton = makeButton(QString(), QString(), QString());
    connect(m_runButton, &QPushButton::clicked, this, &TranscriptSection::onRunPressed);
    heading->addWidget(m_runButton);
    layout->addLayout(heading);

    // What the last transcription could not do, one line per stretch.
    m_gapsLabel = new QLabel;
    m_gapsLabel->setWordWrap(true);
    m_gapsLabel->setTextFormat(Qt::PlainText);
    applyTextStyle(m_gapsLabel, TextStyle::footnote);
    m_gapsLabel->hide();
    layout->addWidget(m_gapsLabel);

    m_bodyLayout = new QVBoxLayout;
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_bodyLayout);

    if (m_viewModel) {
        for (auto signal :
             {&AppViewModel::segmentsChanged, &AppViewModel::selectedRecordingChanged,
              &AppViewModel::transcribingIDsChanged, &AppViewModel::emptyTranscriptIDsChanged,
              &AppViewModel::processingFailuresChanged}) {
            connect(m_viewModel, signal, this, &TranscriptSection::refresh);
        }
        connect(m_viewModel, &AppViewModel::transcriptGapsChanged, this,
                &TranscriptSection::refreshGaps);
        connect(m_viewModel, &AppViewModel::selectedRecordingChanged, this, [this] {
            m_highlighted.reset();
            m_revealPending = false;
            if (m_model) {
                m_model->setHighlighted(std::nullopt);
            }
        });
    }
    refreshGaps();
    refresh();
}

void TranscriptSection::refresh()
{
    if (!m_viewModel) {
        return;
    }
    const DetailInputs in = inputsOf(*m_viewModel);
    const RunButtonSpec spec = views::runButton(in);
    m_runButton->setText(spec.text);
    m_runButton->setIcon(symbolIcon(spec.symbol));
    m_runButton->setProperty("symbol", spec.symbol);
    m_runButton->setToolTip(spec.help);
    m_runButton->setEnabled(spec.enabled);
    const TranscriptBody body = transcriptBody(in);
    const auto failure = m_viewModel->selectedFailure(ProcessingFailure::Stage::transcription);
    const QString failureText = failure ? failure->message() : QString();
    if (!m_hasBody || body != m_body ||
        (body == TranscriptBody::failed && failureText != m_failureText)) {
        m_failureText = failureText;
        rebuildBody(body);
    }
    if (body == TranscriptBody::bubbles) {
        m_moreRow->setVisible(in.isTranscribingSelected);
        updateBubbles();
    }
}

void TranscriptSection::refreshGaps()
{
    QStringList lines;
    if (m_viewModel) {
        for (const TranscriptGap& gap : m_viewModel->transcriptGaps()) {
            lines.append(format::transcriptGapText(gap));
        }
    }
    m_gapsLabel->setText(lines.join(QLatin1Char('\n')));
    m_gapsLabel->setVisible(!lines.isEmpty());
}

void TranscriptSection::rebuildBody(TranscriptBody body)
{
    const bool keepFullTextState = m_fullText && m_fullText->isExpanded();
    m_body = body;
    m_hasBody = true;
    clearLayout(m_bodyLayout);
    m_model = nullptr;
    m_list = nullptr;
    m_fullText = nullptr;
    m_fullTextEdit = nullptr;
    m_copyButton = nullptr;
    m_copied = nullptr;
    m_moreRow = nullptr;
    m_echoToggle = nullptr;
    switch (body) {
    case TranscriptBody::transcribing:
        m_bodyLayout->addWidget(new ProgressCard(QStringLiteral("文字起こしを実行中…")));
        return;
    case TranscriptBody::noSpeech:
        m_bodyLayout->addWidget(new PlaceholderCard(
            QStringLiteral("speaker.slash"), QStringLiteral("音声内容が検出されませんでした"),
            QStringLiteral("無音または対応言語外の可能性があります。")));
        return;
    case TranscriptBody::failed: {
        // What went wrong, in the user's words, and the way to run it again.
        m_bodyLayout->addWidget(new PlaceholderCard(QStringLiteral("exclamationmark.triangle.fill"),
                                                    QStringLiteral("文字起こしできませんでした"),
                                                    m_failureText));
        auto* retry = makeButton(
            QStringLiteral("再実行"), QStringLiteral("arrow.triangle.2.circlepath"),
            QStringLiteral("文字起こしと要約をもう一度実行します"), ButtonKind::prominent);
        retry->setObjectName(QStringLiteral("retryFailedButton"));
        connect(retry, &QPushButton::clicked, this, [this] {
            if (m_viewModel && m_viewModel->selectedRecording()) {
                m_viewModel->retryProcessing(*m_viewModel->selectedRecording());
            }
        });
        m_bodyLayout->addWidget(retry, 0, Qt::AlignLeft);
        return;
    }
    case TranscriptBody::preparing:
        m_bodyLayout->addWidget(new PlaceholderCard(
            QStringLiteral("ellipsis.bubble"), QStringLiteral("文字起こしを準備しています"),
            QStringLiteral("時間がかかる場合は「文字起こしを実行」を押してください。")));
        return;
    case TranscriptBody::bubbles:
        break;
    }
    buildBubbles();
    m_fullText->setExpanded(keepFullTextState);
}

void TranscriptSection::buildBubbles()
{
    m_list = new QListView;
    m_model = new TranscriptListModel(m_list);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new TranscriptBubbleDelegate(m_list));
    m_list->setObjectName(QStringLiteral("transcriptBubbles"));
    m_list->setAccessibleName(QStringLiteral("文字起こし"));
    m_list->setUniformItemSizes(false);
    // Long transcripts are laid out a batch at a time between events, so the first rows show
    // at once and the window stays responsive.
    m_list->setLayoutMode(QListView::Batched);
    m_list->setBatchSize(64);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    m_list->viewport()->installEventFilter(this);
    m_bodyLayout->addWidget(m_list);

    m_echoToggle = new QCheckBox;
    m_echoToggle->setObjectName(QStringLiteral("echoToggle"));
    m_echoToggle->setChecked(m_showEchoes);
    applyTextStyle(m_echoToggle, TextStyle::footnote);
    m_echoToggle->setToolTip(
        QStringLiteral("スピーカーの音をマイクが拾い、相手の発話を繰り返した行です。"
                       "保存されていますが、全文テキストと議事録には含まれません。"));
    connect(m_echoToggle, &QCheckBox::toggled, this, [this](bool shown) {
        m_showEchoes = shown;
        updateBubbles();
    });
    m_bodyLayout->addWidget(m_echoToggle);

    m_moreRow = new QWidget;
    auto* more = new QHBoxLayout(m_moreRow);
    more->setContentsMargins(0, 4, 0, 0);
    more->setSpacing(4);
    more->addWidget(new Spinner);
    auto* moreText = new QLabel(QStringLiteral("追加の発話を解析中…"));
    applyTextStyle(moreText, TextStyle::footnote);
    applyTint(moreText, Tint::secondary);
    more->addWidget(moreText);
    more->addStretch(1);
    m_bodyLayout->addWidget(m_moreRow);

    m_fullText = new Disclosure(QStringLiteral("全文テキスト（コピー用）"),
                                QStringLiteral("text.alignleft"));
    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 8, 0, 0);
    m_fullTextEdit = new QPlainTextEdit;
    m_fullTextEdit->setReadOnly(true);
    m_fullTextEdit->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                            Qt::TextSelectableByKeyboard);
    m_fullTextStale = true;
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_fullTextEdit->setFont(mono);
    m_fullTextEdit->setMinimumHeight(140);
    m_fullTextEdit->setMaximumHeight(320);
    m_fullTextEdit->setAccessibleName(QStringLiteral("全文テキスト"));
    m_fullTextEdit->setAccessibleDescription(QStringLiteral("選択してコピーできます"));
    contentLayout->addWidget(m_fullTextEdit);
    auto* row = new QHBoxLayout;
    auto* note = new QLabel(QStringLiteral(
        "Slack や Notion に貼り付けやすい、タイムスタンプ付きプレーンテキストです。"));
    note->setWordWrap(true);
    applyTextStyle(note, TextStyle::footnote);
    applyTint(note, Tint::secondary);
    row->addWidget(note, 1);
    m_copied = new QWidget;
    auto* copiedLayout = new QHBoxLayout(m_copied);
    copiedLayout->setContentsMargins(0, 0, 0, 0);
    copiedLayout->setSpacing(4);
    copiedLayout->addWidget(
        new SymbolLabel(QStringLiteral("checkmark.circle.fill"), Tint::green, 12));
    auto* copiedText = new QLabel(QStringLiteral("コピーしました"));
    applyTextStyle(copiedText, TextStyle::footnote);
    copiedLayout->addWidget(copiedText);
    m_copied->setAccessibleName(QStringLiteral("クリップボードにコピーしました"));
    row->addWidget(m_copied);
    m_copyButton = makeButton(QStringLiteral("全文をコピー"), QStringLiteral("doc.on.doc"),
                              QStringLiteral("全文をクリップボードへコピーします"));
    connect(m_copyButton, &QPushButton::clicked, this, &TranscriptSection::copyFullText);
    row->addWidget(m_copyButton);
    contentLayout->addLayout(row);
    m_fullText->setContent(content);
    connect(m_fullText, &Disclosure::expandedChanged, this, [this](bool expanded) {
        if (expanded) {
            syncFullText();
        }
    });
    m_bodyLayout->addWidget(m_fullText);
    refreshCopyConfirmation();
}

void TranscriptSection::updateBubbles()
{
    const QList<TranscriptSegment>& all = m_viewModel->segments();
    const qsizetype echoes = markedEchoCount(all);
    m_echoToggle->setText(QStringLiteral("エコーとして除いた %1 行を表示").arg(echoes));
    m_echoToggle->setVisible(echoes > 0);
    m_model->setSegments(m_showEchoes ? all : withoutMarkedEchoes(all));
    m_model->setHighlighted(m_highlighted);
    updateListHeight();
    if (m_revealPending) {
        applyReveal();
    }
    m_fullTextStale = true;
    if (m_fullText->isExpanded()) {
        syncFullText();
    }
}

// The list is as tall as its rows up to kMaxListHeight; only the first rows are measured.
void TranscriptSection::updateListHeight()
{
    if (!m_list) {
        return;
    }
    const int maxHeight = maxListHeight();
    int height = 0;
    for (int row = 0; row < m_model->rowCount() && height < maxHeight; ++row) {
        height += m_list->sizeHintForIndex(m_model->index(row)).height();
    }
    m_list->setFixedHeight(std::clamp(height, 1, maxHeight) + 2 * m_list->frameWidth());
}

void TranscriptSection::revealSegment(const QUuid& segmentID)
{
    m_highlighted = segmentID;
    m_revealPending = true;
    if (m_model) {
        m_model->setHighlighted(m_highlighted);
        applyReveal();
    }
}

void TranscriptSection::applyReveal()
{
    const int row = m_highlighted && m_model ? m_model->rowOf(*m_highlighted) : -1;
    if (row < 0) {
        return;
    }
    m_revealPending = false;
    const QModelIndex index = m_model->index(row);
    // Rows are laid out in batches; the row's place is known only once all are laid out.
    m_list->doItemsLayout();
    m_list->scrollTo(index, QAbstractItemView::PositionAtCenter);
    scrollPageToRow(row);
    m_revealClock.start();
}

// The page may still change its layout after a reveal (the list's height follows the page's,
// the sections above fill in), which moves the row on it: for a moment it is kept in sight.
void TranscriptSection::keepRevealedRowInSight()
{
    if (!m_list || !m_model || !m_highlighted || !m_revealClock.isValid() ||
        m_revealClock.elapsed() > kKeepInSightMs) {
        return;
    }
    const int row = m_model->rowOf(*m_highlighted);
    if (row >= 0) {
        m_list->scrollTo(m_model->index(row), QAbstractItemView::PositionAtCenter);
        scrollPageToRow(row);
    }
}

void TranscriptSection::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    keepRevealedRowInSight();
}

void TranscriptSection::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    keepRevealedRowInSight();
}

void TranscriptSection::scrollPageToRow(int row)
{
    QScrollArea* page = nullptr;
    for (QWidget* w = parentWidget(); w && !page; w = w->parentWidget()) {
        page = qobject_cast<QScrollArea*>(w);
    }
    if (page && page->widget()) {
        const QRect rect = m_list->visualRect(m_model->index(row));
        const QPoint centre = m_list->viewport()->mapTo(page->widget(), rect.center());
        page->ensureVisible(centre.x(), centre.y(), 0, rect.height() / 2 + kPageMargin);
    }
}

int TranscriptSection::maxListHeight() const
{
    if (!m_pageViewport) {
        return kMaxListHeight;
    }
    return std::clamp(m_pageViewport->height() - kPageMargin, kMinListHeight, kMaxListHeight);
}

void TranscriptSection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    QScrollArea* page = nullptr;
    for (QWidget* w = parentWidget(); w && !page; w = w->parentWidget()) {
        page = qobject_cast<QScrollArea*>(w);
    }
    if (page) {
        // The page's extent settles after a reveal (its content grows as it fills in).
        connect(page->verticalScrollBar(), &QScrollBar::rangeChanged, this,
                &TranscriptSection::keepRevealedRowInSight, Qt::UniqueConnection);
    }
    QWidget* viewport = page ? page->viewport() : nullptr;
    if (viewport != m_pageViewport) {
        if (m_pageViewport) {
            m_pageViewport->removeEventFilter(this);
        }
        m_pageViewport = viewport;
        if (viewport) {
            viewport->installEventFilter(this);
        }
        updateListHeight();
    }
}

void TranscriptSection::syncFullText()
{
    if (m_fullTextEdit && m_fullTextStale) {
        m_fullTextEdit->setPlainText(format::fullTranscriptText(m_model->segments()));
        m_fullTextStale = false;
    }
}

bool TranscriptSection::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && m_list &&
        (watched == m_list->viewport() || watched == m_pageViewport)) {
        updateListHeight();
    }
    return QWidget::eventFilter(watched, event);
}

void TranscriptSection::onRunPressed()
{
    if (!m_viewModel) {
        return;
    }
    if (!m_viewModel->segments().isEmpty()) {
        if (m_confirmation) {
            return;
        }
        auto* box = new QMessageBox(
            QMessageBox::Warning, QStringLiteral("文字起こしを再実行しますか？"),
            QStringLiteral("文字起こしを再実行しますか？"), QMessageBox::NoButton, this);
        box->setInformativeText(QStringLiteral(
            "既存の文字起こし結果は上書きされます。要約も再生成が必要になる場合があります。"));
        QPushButton* rerun =
            box->addButton(QStringLiteral("再実行する"), QMessageBox::DestructiveRole);
        box->addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(rerun, &QPushButton::clicked, this, &TranscriptSection::startTranscription);
        m_confirmation = box;
        box->open();
        return;
    }
    startTranscription();
}

void TranscriptSection::startTranscription()
{
    if (m_viewModel && m_viewModel->selectedRecording()) {
        m_viewModel->transcribeRecording(*m_viewModel->selectedRecording(), std::nullopt);
    }
}

void TranscriptSection::copyFullText()
{
    if (!m_viewModel) {
        return;
    }
    m_workspace->copyText(format::fullTranscriptText(m_viewModel->segments()));
    m_copyConfirmedAt = QDateTime::currentMSecsSinceEpoch();
    refreshCopyConfirmation();
    expireCopyConfirmationLater();
}

// Timers may fire early (coarse timers by up to 5%), so the deadline is checked on each
// firing and the timer re-armed for what remains.
void TranscriptSection::expireCopyConfirmationLater()
{
    if (!m_copyConfirmedAt) {
        return;
    }
    const qint64 remaining =
        *m_copyConfirmedAt + kCopyConfirmationMs - QDateTime::currentMSecsSinceEpoch();
    if (remaining <= 0) {
        m_copyConfirmedAt.reset();
        refreshCopyConfirmation();
        return;
    }
    m_copyConfirmationTimer.start(static_cast<int>(remaining));
}

void TranscriptSection::refreshCopyConfirmation()
{
    if (m_copied) {
        m_copied->setVisible(
            copyConfirmationVisible(m_copyConfirmedAt, QDateTime::currentMSecsSinceEpoch()));
    }
}

bool TranscriptSection::isFullTextExpanded() const
{
    return m_fullText && m_fullText->isExpanded();
}

void TranscriptSection::setFullTextExpanded(bool expanded)
{
    if (m_fullText) {
        m_fullText->setExpanded(expanded);
    }
}

QString TranscriptSection::fullText()
{
    syncFullText();
    return m_fullTextEdit ? m_fullTextEdit->toPlainText() : QString();
}

bool TranscriptSection::copyConfirmationShown() const
{
    return m_copied && !m_copied->isHidden();
}

} // namespace ql::views
