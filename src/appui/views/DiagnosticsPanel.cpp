/*
 * Builds a card whose frame and spinner last as long as the panel, while the rows inside are
 * thrown away and rebuilt from the view model whenever one of its connected signals fires. Showing
 * the panel or pressing the update button starts an asynchronous refresh, guarded by a flag so
 * that two never overlap. Member pointers to the rebuilt blocks double as the record of what is
 * present, which the query methods read. The wording and warning state of the rows come from the
 * free functions of the rules header; the code here only lays them out.
 */
#include "DiagnosticsPanel.h"

#include "CommonWidgets.h"
#include "SymbolIcons.h"
#include "Workspace.h"

#include "appui/model/AppViewModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ql::views {
namespace {

// The label is created without a parent; it gets one when the caller puts it into a layout that
// belongs to a widget.
QLabel* captionText(const QString& text)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    applyTextStyle(label, TextStyle::caption);
    applyTint(label, Tint::secondary);
    return label;
}

QVBoxLayout* addSection(QVBoxLayout* parent, const QString& title)
{
    auto* section = new QVBoxLayout;
    section->setSpacing(4);
    auto* heading = new QLabel(title);
    applyTextStyle(heading, TextStyle::captionBold);
    applyTint(heading, Tint::secondary);
    heading->setAccessibleDescription(QStringLiteral("heading"));
    section->addWidget(heading);
    // The section joins its parent before it is returned, so rows the caller adds later land under
    // the heading and above whatever is added to the parent next.
    parent->addLayout(section);
    return section;
}

} // namespace

DiagnosticsPanel::DiagnosticsPanel(AppViewModel* viewModel, std::shared_ptr<Workspace> workspace,
                                   QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_workspace(std::move(workspace))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new Card(12);
    outer->addWidget(card);
    m_box = new Disclosure(QStringLiteral("診断情報"), QStringLiteral("stethoscope"));
    m_spinner = new Spinner;
    m_spinner->setAccessibleName(QStringLiteral("診断情報を更新中"));
    // Hidden explicitly, because spinnerShown() reads this flag and no refresh is running yet.
    m_spinner->setVisible(false);
    m_box->addHeaderWidget(m_spinner);
    auto* content = new QWidget;
    m_content = new QVBoxLayout(content);
    m_content->setContentsMargins(0, 8, 0, 0);
    m_content->setSpacing(12);
    m_box->setContent(content);
    card->contentLayout()->addWidget(m_box);

    // Each of these signals leads to a full rebuild rather than an update of single rows, so a row
    // can't keep text from an earlier state. Without a view model nothing is connected and the
    // panel keeps its first content.
    if (m_viewModel) {
        connect(m_viewModel, &AppViewModel::diagnosticsChanged, this, &DiagnosticsPanel::rebuild);
        connect(m_viewModel, &AppViewModel::selectedRecordingChanged, this,
                &DiagnosticsPanel::rebuild);
        connect(m_viewModel, &AppViewModel::processingFailuresChanged, this,
                &DiagnosticsPanel::rebuild);
        connect(m_viewModel, &AppViewModel::isTranscribingChanged, this,
                &DiagnosticsPanel::rebuild);
        connect(m_viewModel, &AppViewModel::isSummarizingChanged, this, &DiagnosticsPanel::rebuild);
    }
    // Fills the panel once without waiting for a signal; with a null view model the rows show the
    // empty diagnostics.
    rebuild();
}

void DiagnosticsPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The returned task is not awaited: the coroutine runs on by itself and the event handler
    // returns at its first suspension.
    refresh();
}

QCoro::Task<> DiagnosticsPanel::refresh()
{
    // The panel or the view model can be destroyed while the coroutine is suspended, so both are
    // held through QPointer, and after the await the panel is touched only if it still exists.
    QPointer<DiagnosticsPanel> self(this);
    QPointer<AppViewModel> vm = m_viewModel;
    // A call during a running refresh ends here, so showing the panel and pressing the button in
    // quick succession leads to one request.
    if (!vm || m_isRefreshing) {
        co_return;
    }
    setRefreshing(true);
    co_await vm->refreshDiagnostics();
    if (self) {
        self->setRefreshing(false);
    }
}

void DiagnosticsPanel::setRefreshing(bool refreshing)
{
    // The flag changes before the widgets and the signal, so a slot on refreshingChanged that
    // calls isRefreshing() already reads the new value, and a rebuild in between creates the
    // button in the right state.
    m_isRefreshing = refreshing;
    m_spinner->setVisible(refreshing);
    if (m_refresh) {
        m_refresh->setEnabled(!refreshing);
    }
    Q_EMIT refreshingChanged(refreshing);
}

QWidget* DiagnosticsPanel::statusRow(const QString& label, const StatusValue& value)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(label);
    applyTextStyle(name, TextStyle::footnote);
    applyTint(name, Tint::secondary);
    layout->addWidget(name, 0, Qt::AlignTop);
    layout->addStretch(1);
    if (value.warning) {
        layout->addWidget(
            new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), Tint::orange, 11));
    }
    auto* text = new QLabel(value.text);
    // The value can contain a raw engine error. Plain text keeps QLabel from detecting markup in
    // it and rendering that instead of showing the characters.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    applyTextStyle(text, TextStyle::footnote);
    applyTint(text, value.warning ? Tint::orange : Tint::primary);
    text->setObjectName(QStringLiteral("value"));
    layout->addWidget(text);
    // The accessible name carries label, value and warning in one string. statusRowTexts() reads
    // it back, so changing it here changes that result too.
    row->setAccessibleName(statusRowAccessibleText(label, value));
    // Rows are recorded in the order they are created, which must stay the order in which they are
    // added to the layout for statusRowTexts() to match the screen.
    m_statusRows.append(row);
    return row;
}

QWidget* DiagnosticsPanel::fileRow(const QString& label, const QString& path, int index)
{
    Q_UNUSED(index);
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(label);
    applyTextStyle(name, TextStyle::footnote);
    applyTint(name, Tint::secondary);
    layout->addWidget(name);
    auto* pathLabel = new QLabel;
    applyTextStyle(pathLabel, TextStyle::caption);
    // The monospace font has to be set before the text is shortened, since the 220 pixel limit is
    // measured with the label's current font metrics.
    QFont mono = pathLabel->font();
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    pathLabel->setFont(mono);
    // Shortening in the middle keeps both the start of the path and the file name readable. The
    // label then holds only the shortened string, so the tool tip, the fullPath property and the
    // two buttons carry the complete path.
    pathLabel->setText(pathLabel->fontMetrics().elidedText(path, Qt::ElideMiddle, 220));
    pathLabel->setToolTip(path);
    pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pathLabel->setObjectName(QStringLiteral("path"));
    pathLabel->setProperty("fullPath", path);
    layout->addWidget(pathLabel, 1);
    auto* copy = makeButton(QString(), QStringLiteral("doc.on.doc"),
                            QStringLiteral("ファイルパスをコピー"), ButtonKind::borderless);
    copy->setAccessibleName(label + QStringLiteral(" ファイルパスをコピー"));
    auto* reveal = makeButton(QString(), QStringLiteral("magnifyingglass"),
                              QStringLiteral("ファイルマネージャ で表示"), ButtonKind::borderless);
    reveal->setAccessibleName(label + QStringLiteral(" ファイルを ファイルマネージャ で表示"));
    // The path is captured by value because the parameter is a reference that may be gone by the
    // time of the click.
    connect(copy, &QPushButton::clicked, this, [this, path] { m_workspace->copyText(path); });
    connect(reveal, &QPushButton::clicked, this,
            [this, path] { revealFileOrFolder(*m_workspace, path); });
    layout->addWidget(copy);
    layout->addWidget(reveal);
    // The position in these two lists is the row number that copyButton() and revealButton() take,
    // so both buttons must be appended once per row.
    m_copyButtons.append(copy);
    m_revealButtons.append(reveal);
    return row;
}

void DiagnosticsPanel::rebuild()
{
    // The old content goes first, and the lists and pointers to it are emptied right after, before
    // anything new is built. A pointer left set would make a query such as deniedBlockShown()
    // report a block that is no longer there. m_refresh is assigned again by the footer on each
    // rebuild.
    clearLayout(m_content);
    m_statusRows.clear();
    m_copyButtons.clear();
    m_revealButtons.clear();
    m_note = m_requestBlock = m_deniedBlock = m_fileSection = nullptr;
    m_request = m_settings = nullptr;
    // A local value is taken once, so the sections below all describe the same diagnostics.
    const DiagnosticsInfo info =
        m_viewModel ? m_viewModel->diagnostics() : DiagnosticsInfo::empty();

    QVBoxLayout* permissions = addSection(m_content, QStringLiteral("権限"));
    permissions->addWidget(
        statusRow(QStringLiteral("マイク"), permissionValue(info.micAuthorization)));
    permissions->addWidget(
        statusRow(QStringLiteral("システム音声"), permissionValue(info.systemAudioAuthorization)));
    // The three blocks are independent. With the microphone denied and system audio not yet
    // determined, the note, the request block and the denied block all appear.
    const PermissionBlocks blocks = permissionBlocks(info);
    if (blocks.systemAudioNote) {
        m_note = captionText(
            QStringLiteral("システム音声は事前確認 API "
                           "が無いため、初回録音で実音が取れた時点で「許可済み」になります。"));
        permissions->addWidget(m_note);
    }
    if (blocks.requestBlock) {
        m_requestBlock = new QWidget;
        auto* block = new QVBoxLayout(m_requestBlock);
        block->setContentsMargins(0, 4, 0, 0);
        block->setSpacing(8);
        block->addWidget(
            captionText(QStringLiteral("OS "
                                       "にまだ権限を問い合わせていません。下のボタンを押すと、マイ"
                                       "クとシステム音声録音の権限ダイアログが表示されます。")));
        m_request = makeButton(QStringLiteral("権限を要求"), QStringLiteral("checkmark.shield"),
                               QStringLiteral("マイクとシステム音声の権限を OS に問い合わせます"),
                               ButtonKind::prominent);
        // The view model is checked again at click time, because it can be destroyed after the
        // button was built.
        connect(m_request, &QPushButton::clicked, this, [this] {
            if (m_viewModel) {
                m_viewModel->requestAudioPermissions();
            }
        });
        block->addWidget(m_request, 0, Qt::AlignLeft);
        permissions->addWidget(m_requestBlock);
    }
    if (blocks.deniedBlock) {
        m_deniedBlock = new QWidget;
        auto* block = new QVBoxLayout(m_deniedBlock);
        block->setContentsMargins(0, 4, 0, 0);
        block->setSpacing(8);
        auto* label = new QHBoxLayout;
        label->addWidget(new SymbolLabel(QStringLiteral("lock.shield.fill"), Tint::orange, 12), 0,
                         Qt::AlignTop);
        auto* text = new QLabel(
            QStringLiteral("一度「拒否」した権限は、システム設定からのみ許可に変更できます。"));
        text->setWordWrap(true);
        applyTextStyle(text, TextStyle::caption);
        label->addWidget(text, 1);
        block->addLayout(label);
        m_settings = makeButton(QStringLiteral("システム設定を開く"), QStringLiteral("gearshape"),
                                QStringLiteral("サウンド設定を開きます"));
        connect(m_settings, &QPushButton::clicked, this,
                [this] { m_workspace->openSoundSettings(); });
        block->addWidget(m_settings, 0, Qt::AlignLeft);
        permissions->addWidget(m_deniedBlock);
    }
    m_content->addWidget(makeDivider());
    QVBoxLayout* transcription = addSection(m_content, QStringLiteral("文字起こし"));
    transcription->addWidget(
        statusRow(QStringLiteral("Locale"), localesValue(info.installedLocales)));
    using Stage = ProcessingFailure::Stage;
    // Pairs whether a stage is running now with the last failure of that stage, so the engine rows
    // can prefer current work over an old error. Any stage other than transcription is answered
    // from the summarizing flag, and without a view model the outcome is a default one.
    const auto outcome = [this](Stage stage) {
        if (!m_viewModel) {
            return EngineOutcome{};
        }
        return EngineOutcome{stage == Stage::transcription ? m_viewModel->isTranscribing()
                                                           : m_viewModel->isSummarizing(),
                             m_viewModel->lastFailure(stage)};
    };
    transcription->addWidget(
        statusRow(QStringLiteral("エンジン"),
                  engineValue(info.transcriptionEngine, outcome(Stage::transcription))));
    m_content->addWidget(makeDivider());
    QVBoxLayout* summary = addSection(m_content, QStringLiteral("要約"));
    summary->addWidget(
        statusRow(QStringLiteral("ステータス"), availabilityValue(info.summaryAvailability)));
    summary->addWidget(statusRow(QStringLiteral("エンジン"),
                                 summaryEngineValue(info.summaryEngine, outcome(Stage::minutes))));

    // The file section exists only while a recording is selected; otherwise m_fileSection stays
    // null and the button lists stay empty.
    if (m_viewModel && m_viewModel->selectedRecording()) {
        const Recording& r = *m_viewModel->selectedRecording();
        m_content->addWidget(makeDivider());
        m_fileSection = new QWidget;
        auto* files = new QVBoxLayout(m_fileSection);
        files->setContentsMargins(0, 0, 0, 0);
        addSection(files, QStringLiteral("選択中の録音ファイル"));
        // The mic row must be built before the system row, since creation order gives them button
        // indexes 0 and 1.
        files->addWidget(fileRow(QStringLiteral("mic"), r.micAudioURL.toLocalFile(), 0));
        files->addWidget(fileRow(QStringLiteral("system"), r.systemAudioURL.toLocalFile(), 1));
        // The last failure in the user's words, and as the engine or the store reported it
        // (for a bug report).
        if (const auto failure = m_viewModel->failure(r.id)) {
            // This failure belongs to the selected recording, unlike the engine rows above, which
            // show the last failure of a stage. It goes through statusRow(), so it also appears in
            // statusRowTexts(), as the last entry.
            files->addWidget(statusRow(failure->stage == ProcessingFailure::Stage::transcription
                                           ? QStringLiteral("文字起こしのエラー")
                                           : QStringLiteral("要約のエラー"),
                                       failureValue(*failure)));
        }
        m_content->addWidget(m_fileSection);
    }

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 4, 0, 0);
    footer->addStretch(1);
    m_refresh = makeButton(QStringLiteral("更新"), QStringLiteral("arrow.clockwise"),
                           QStringLiteral("診断情報を取得し直します"));
    // A rebuild can happen in the middle of a refresh, for example when the diagnostics change.
    // The new button must then start disabled, as setRefreshing() only reached the old one.
    m_refresh->setEnabled(!m_isRefreshing);
    connect(m_refresh, &QPushButton::clicked, this, [this] { refresh(); });
    footer->addWidget(m_refresh);
    m_content->addLayout(footer);
}

bool DiagnosticsPanel::isExpanded() const
{
    return m_box->isExpanded();
}
void DiagnosticsPanel::setExpanded(bool expanded)
{
    m_box->setExpanded(expanded);
}

QStringList DiagnosticsPanel::statusRowTexts() const
{
    QStringList out;
    for (QWidget* row : m_statusRows) {
        out << row->accessibleName();
    }
    return out;
}

bool DiagnosticsPanel::systemAudioNoteShown() const
{
    // Tells whether the last rebuild created the note, not whether it can be seen: the answer is
    // the same with the box collapsed. The three queries below work the same way.
    return m_note != nullptr;
}
bool DiagnosticsPanel::requestBlockShown() const
{
    return m_requestBlock != nullptr;
}
bool DiagnosticsPanel::deniedBlockShown() const
{
    return m_deniedBlock != nullptr;
}
bool DiagnosticsPanel::fileSectionShown() const
{
    return m_fileSection != nullptr;
}
bool DiagnosticsPanel::spinnerShown() const
{
    // isHidden() looks at the spinner's own flag. isVisible() would also be false whenever the
    // panel or a parent is not on screen, even during a refresh.
    return !m_spinner->isHidden();
}
QPushButton* DiagnosticsPanel::copyButton(int row) const
{
    // value() returns a null pointer for an index out of range, so callers get null when no
    // recording is selected.
    return m_copyButtons.value(row);
}
QPushButton* DiagnosticsPanel::revealButton(int row) const
{
    return m_revealButtons.value(row);
}

} // namespace ql::views
