/*
 * Builds the panel's widgets in the constructor and then keeps them in step with the view model:
 * its change signals run refreshState, refreshError or rebuildButtons, which read the current
 * values afresh. Clicks travel the other way, through trigger into view-model calls, and the panel
 * changes only once the view model signals back. The badge, status line and button list for a
 * state come from free functions, so the code here just applies their results. A missing view
 * model counts as an idle capture without an error.
 */
#include "MenuBarContentView.h"

#include "CommonWidgets.h"
#include "LiveWaveformView.h"
#include "SymbolIcons.h"

#include "appui/model/AppViewModel.h"
#ifdef QL_HAVE_PLATFORM_SYSTEM
#include "platform/system/AutostartEntry.h"
#endif

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace ql::views {

// Widgets are made without a parent: the layouts hand them to the panel or to the row they sit in,
// which then deletes them.
MenuBarContentView::MenuBarContentView(AppViewModel* viewModel,
                                       std::shared_ptr<AudioCaptureService> captureService,
                                       QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_captureService(std::move(captureService))
{
    setObjectName(QStringLiteral("menu-bar-panel"));
    setFixedWidth(340);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("quorumLedger"));
    applyTextStyle(title, TextStyle::headline);
    header->addWidget(title);
    header->addStretch(1);
    // Icon and text share one widget so that refreshState can give the pair a single accessible
    // name.
    m_badge = new QWidget;
    auto* badgeLayout = new QHBoxLayout(m_badge);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    badgeLayout->setSpacing(4);
    m_badgeIcon = new SymbolLabel(QStringLiteral("circle"), Tint::secondary, 12);
    m_badgeText = new QLabel;
    applyTextStyle(m_badgeText, TextStyle::captionBold);
    badgeLayout->addWidget(m_badgeIcon);
    badgeLayout->addWidget(m_badgeText);
    header->addWidget(m_badge);
    layout->addLayout(header);
    layout->addWidget(makeDivider());

    // Nothing above the capture buttons changes height while a capture runs, whatever it shows:
    // a click aimed at 停止 must not land elsewhere because an error or a warning appeared. The
    // status line and the error line keep fixed heights (a longer text is cut, whole in its
    // tooltip), the error line keeps its place while empty, and the level display keeps its
    // place while a capture is interrupted.
    m_status = new ClampedLabel(2);
    applyTextStyle(m_status, TextStyle::footnote);
    layout->addWidget(m_status);

    m_liveSlot = new QWidget;
    auto* liveLayout = new QVBoxLayout(m_liveSlot);
    liveLayout->setContentsMargins(0, 0, 0, 0);
    m_live = new LiveWaveformView(viewModel, AppViewModel::kAudioLevelsWindowSec);
    QSizePolicy livePolicy = m_live->sizePolicy();
    livePolicy.setRetainSizeWhenHidden(true);
    m_live->setSizePolicy(livePolicy);
    liveLayout->addWidget(m_live);
    layout->addWidget(m_liveSlot);

    m_errorRow = new QWidget;
    QSizePolicy errorPolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    errorPolicy.setRetainSizeWhenHidden(true);
    m_errorRow->setSizePolicy(errorPolicy);
    auto* errorLayout = new QHBoxLayout(m_errorRow);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(4);
    errorLayout->addWidget(
        new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), Tint::red, 12), 0,
        Qt::AlignTop);
    m_errorText = new ClampedLabel(kErrorLines);
    applyTextStyle(m_errorText, TextStyle::footnote);
    applyTint(m_errorText, Tint::red);
    errorLayout->addWidget(m_errorText, 1);
    layout->addWidget(m_errorRow);

    layout->addWidget(makeDivider());
    // Stays empty here; the refreshState call at the end of the constructor fills it through
    // rebuildButtons.
    m_buttonRow = new QHBoxLayout;
    m_buttonRow->setSpacing(8);
    layout->addLayout(m_buttonRow);

    auto* footer = new QHBoxLayout;
    m_openLibrary =
        makeButton(openLibraryText(), QStringLiteral("list.bullet.rectangle"), openLibraryHelp());
    m_openLibrary->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_quit = makeButton(quitText(), QString(), quitHelp(), ButtonKind::borderless, Tint::red);
    // Ctrl+Q is the window's shortcut (MainScene): a second one on the button would make
    // the key ambiguous, and Qt then runs neither.
    footer->addWidget(m_openLibrary, 1);
    footer->addWidget(makeMenuButton());
    footer->addWidget(m_quit);
    layout->addLayout(footer);
    connect(m_openLibrary, &QPushButton::clicked, this, &MenuBarContentView::openLibraryRequested);
    connect(m_quit, &QPushButton::clicked, this, &MenuBarContentView::quitRequested);

    if (m_viewModel) {
        connect(m_viewModel, &AppViewModel::captureStateChanged, this,
                &MenuBarContentView::refreshState);
        // Being busy affects only the buttons, so this skips refreshState, which ends in
        // rebuildButtons anyway.
        connect(m_viewModel, &AppViewModel::isBusyChanged, this,
                &MenuBarContentView::rebuildButtons);
        connect(m_viewModel, &AppViewModel::lastErrorChanged, this,
                &MenuBarContentView::refreshError);
    }
    // The signals report only later changes, so the first values are fetched here, after every
    // widget the two methods touch exists.
    refreshState();
    refreshError();
}

// The menu is a child of the button and the actions are children of the menu, so all go when the
// footer's button goes; setMenu alone would not take ownership.
QToolButton* MenuBarContentView::makeMenuButton()
{
    m_menuButton = new QToolButton;
    m_menuButton->setIcon(symbolIcon(QStringLiteral("ellipsis")));
    m_menuButton->setAutoRaise(true);
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    m_menuButton->setToolTip(QStringLiteral("設定"));
    m_menuButton->setAccessibleName(QStringLiteral("設定"));
    auto* menu = new QMenu(m_menuButton);
    m_launchAtLogin = menu->addAction(QStringLiteral("ログイン時に起動"));
    m_launchAtLogin->setCheckable(true);
#ifdef QL_HAVE_PLATFORM_SYSTEM
    // Without the blocker, setChecked would emit toggled and so write back the setting that was
    // just read.
    const auto refresh = [this] {
        const QSignalBlocker quiet(m_launchAtLogin);
        m_launchAtLogin->setChecked(AutostartEntry::forThisProgram().isEnabled());
    };
    refresh();
    // The entry can change outside this program, so it is read again each time the menu opens.
    connect(menu, &QMenu::aboutToShow, this, refresh);
    connect(m_launchAtLogin, &QAction::toggled, this, [refresh](bool on) {
        // A failed write leaves the check as the file is.
        if (!AutostartEntry::forThisProgram().setEnabled(on)) {
            refresh();
        }
    });
#else
    m_launchAtLogin->setEnabled(false);
#endif
    m_transcribeWhileRecording = menu->addAction(QStringLiteral("録音中に文字起こしする"));
    m_transcribeWhileRecording->setCheckable(true);
    if (m_viewModel) {
        // Runs only here, after the null check, or from the view model's own signal, so the
        // pointer needs no test inside. The blocker keeps a change that came from the view model
        // from being sent back to its setter.
        const auto follow = [this] {
            const QSignalBlocker quiet(m_transcribeWhileRecording);
            m_transcribeWhileRecording->setChecked(m_viewModel->transcribesWhileRecording());
        };
        follow();
        connect(m_viewModel, &AppViewModel::transcribesWhileRecordingChanged, this, follow);
        connect(m_transcribeWhileRecording, &QAction::toggled, m_viewModel,
                &AppViewModel::setTranscribesWhileRecording);
    }
    menu->addSeparator();
    m_diagnostics =
        menu->addAction(symbolIcon(QStringLiteral("stethoscope")), QStringLiteral("診断情報…"));
    connect(m_diagnostics, &QAction::triggered, this, &MenuBarContentView::diagnosticsRequested);
    m_menuButton->setMenu(menu);
    return m_menuButton;
}

// Qt also sends a show event when a minimised window is restored, so both calls must bear
// repeating.
void MenuBarContentView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_viewModel) {
        return;
    }
    // Each appearance follows the capture state and reloads the library list; the returned
    // tasks may be dropped, the view model finishes the work on its own.
    m_viewModel->subscribeToCaptureState();
    m_viewModel->refreshList();
}

void MenuBarContentView::refreshState()
{
    const CaptureState state = m_viewModel ? m_viewModel->captureState() : CaptureState::idle();
    const StateBadgeSpec badge = stateBadge(state.kind());
    m_badgeIcon->setSymbol(badge.symbol, badge.tint);
    m_badgeText->setText(badge.text);
    applyTint(m_badgeText, badge.tint);
    m_badge->setAccessibleName(badge.text);

    const StatusLineSpec status = statusLine(state, m_hasTray);
    m_status->setFullText(status.text);
    applyTint(m_status, status.tint);

    // The slot decides whether the space exists, the display inside it whether anything is drawn.
    // While interrupted the slot stays even if the display is hidden, leaving a blank of the same
    // height; in a state with neither, the slot goes and gives its height back.
    m_liveSlot->setVisible(showsLiveLevels(state.kind()) ||
                           state.kind() == CaptureState::Kind::interrupted);
    m_live->setVisible(showsLiveLevels(state.kind()));
    rebuildButtons();
}

void MenuBarContentView::setHasTray(bool hasTray)
{
    if (m_hasTray != hasTray) {
        m_hasTray = hasTray;
        refreshState();
    }
}

void MenuBarContentView::refreshError()
{
    const std::optional<QString> error = m_viewModel ? m_viewModel->lastError() : std::nullopt;
    m_errorRow->setVisible(error.has_value());
    // An absent error also clears the text, so errorText never returns an old message from the
    // hidden row.
    m_errorText->setFullText(error.value_or(QString()));
    m_errorRow->setAccessibleName(error ? errorLineAccessibleText(*error) : QString());
}

// Has three outcomes: equal specs change nothing, the same actions in the same order update only
// the enabled flags, and anything else replaces the buttons. If pause and stop merely become
// disabled, both widgets survive. That shortcut relies on text, symbol, help and tint being fixed
// by the action.
void MenuBarContentView::rebuildButtons()
{
    const CaptureState::Kind kind =
        m_viewModel ? m_viewModel->captureState().kind() : CaptureState::Kind::idle;
    const bool busy = m_viewModel && m_viewModel->isBusy();
    const QList<CaptureButtonSpec> specs = views::captureButtons(kind, busy);
    if (specs == m_buttonSpecs) {
        return;
    }
    // The sizes must be compared first: this form of std::equal would read past the end of a
    // shorter old list.
    const bool sameShape =
        specs.size() == m_buttonSpecs.size() &&
        std::equal(specs.begin(), specs.end(), m_buttonSpecs.begin(),
                   [](const auto& a, const auto& b) { return a.action == b.action; });
    m_buttonSpecs = specs;
    if (sameShape) {
        // m_buttons[i] was built from the spec at the same index, so both lists must always change
        // together.
        for (qsizetype i = 0; i < specs.size(); ++i) {
            m_buttons[i]->setEnabled(specs[i].enabled);
        }
        return;
    }
    // A click can lead here while the button is still emitting clicked, so deletion waits for the
    // event loop. Until then the button is out of the layout and would linger at its old place if
    // not hidden.
    for (QPushButton* b : m_buttons) {
        m_buttonRow->removeWidget(b);
        b->hide();
        b->deleteLater();
    }
    m_buttons.clear();
    for (const CaptureButtonSpec& spec : specs) {
        auto* button =
            makeButton(spec.text, spec.symbol, spec.help,
                       spec.prominent ? ButtonKind::prominent : ButtonKind::bordered, spec.tint);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setEnabled(spec.enabled);
        button->setProperty("destructive", spec.destructive);
        // Copied because spec refers into a local list that is gone by the time of a click.
        const CaptureAction action = spec.action;
        connect(button, &QPushButton::clicked, this, [this, action] { trigger(action); });
        // Equal stretch shares the row: of 340 pixels the margins leave 308, so two buttons with
        // the gap of 8 get 150 each, unless one needs more.
        m_buttonRow->addWidget(button, 1);
        m_buttons.append(button);
    }
}

void MenuBarContentView::trigger(CaptureAction action)
{
    // The buttons exist without a view model too, so a click can arrive with none.
    if (!m_viewModel) {
        return;
    }
    switch (action) {
    case CaptureAction::start:
        m_viewModel->startRecording();
        break;
    case CaptureAction::pause:
        m_viewModel->pauseRecording();
        break;
    case CaptureAction::resume:
        m_viewModel->resumeRecording();
        break;
    case CaptureAction::stop:
        m_viewModel->stopRecording();
        break;
    }
}

QString MenuBarContentView::badgeText() const
{
    return m_badgeText->text();
}
QString MenuBarContentView::statusText() const
{
    return m_status->fullText();
}
bool MenuBarContentView::liveLevelsShown() const
{
    // isHidden reflects the widget's own setting, whereas isVisible would be false whenever the
    // panel itself is closed.
    return !m_live->isHidden();
}
bool MenuBarContentView::errorShown() const
{
    return !m_errorRow->isHidden();
}
QString MenuBarContentView::errorText() const
{
    return m_errorText->fullText();
}
QList<QPushButton*> MenuBarContentView::captureButtons() const
{
    // In the order shown; the pointers hold only until the set of actions next changes.
    return m_buttons;
}

} // namespace ql::views
