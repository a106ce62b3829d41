#include "MainScene.h"

#include "DiagnosticsPanel.h"
#include "MenuBarContentView.h"
#include "MenuBarLabel.h"
#include "MotionPreference.h"
#include "PeakCache.h"
#include "RecordingListView.h"
#include "StaticWaveformView.h"
#include "Workspace.h"

#include "appui/model/AppViewModel.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <array>

namespace ql::views {
namespace {
// The bus name of the StatusNotifier watcher that a tray host runs.
const QString kStatusNotifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
} // namespace

QList<QKeySequence> quitKeys()
{
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (keys.isEmpty()) {
        keys.append(QKeySequence(Qt::CTRL | Qt::Key_Q));
    }
    return keys;
}

Qt::WindowFlags panelWindowFlags(bool tray, const QString& platformName)
{
    if (!tray) {
        return Qt::Window;
    }
    if (platformName.startsWith(QLatin1String("wayland"))) {
        return Qt::Window | Qt::FramelessWindowHint;
    }
    return Qt::Popup | Qt::FramelessWindowHint;
}

QPoint positionInside(const QRect& frame, const QRect& area)
{
    const int x = std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width()));
    const int y = std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height()));
    return {x, y};
}

QPoint positionAfterResize(const QRect& frame, const QSize& oldSize, bool keepBottom,
                           const QRect& area)
{
    QRect moved = frame;
    if (keepBottom && oldSize.isValid()) {
        moved.moveTop(frame.top() - (frame.height() - oldSize.height()));
    }
    return positionInside(moved, area);
}

bool desktopHasTray()
{
    // Away from X11 the only tray is a StatusNotifier host, and some Qt versions decide once per
    // process, at the first question, whether to use it: ask only once its watcher is there.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        if (!bus || !bus->isServiceRegistered(kStatusNotifierWatcher).value()) {
            return false;
        }
    }
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QWidget* findLibraryWindow(const QList<QWidget*>& windows)
{
    for (QWidget* w : windows) {
        if (w && w->objectName().contains(QLatin1String(RecordingListView::kSceneId))) {
            return w;
        }
    }
    for (QWidget* w : windows) {
        if (w && w->windowTitle() == QStringLiteral("録音一覧")) {
            return w;
        }
    }
    return nullptr;
}

MainScene::MainScene(std::shared_ptr<AudioCaptureService> capture,
                     std::shared_ptr<RecordingRepository> repository,
                     std::shared_ptr<TranscriptionService> transcription,
                     std::shared_ptr<SummaryService> summary, Options options, QObject* parent)
    : QObject(parent), m_capture(capture), m_options(std::move(options))
{
    if (!m_options.workspace) {
        m_options.workspace = Workspace::desktop();
    }
    if (!m_options.saveChooser) {
        m_options.saveChooser = fileDialogChooser();
    }
    m_viewModel = new AppViewModel(std::move(capture), std::move(repository),
                                   std::move(transcription), std::move(summary), this);
    m_viewModel->startObservingAudioLevels();

    if (!m_options.trayAvailable) {
        m_options.trayAvailable = desktopHasTray;
    }
    const bool trayAvailable = m_options.useTray && m_options.trayAvailable();
    m_label = new MenuBarLabel(nullptr, this);
    auto* motion = new MotionPreference(this);
    m_label->setReduceMotion(motion->reduceMotion());
    connect(motion, &MotionPreference::reduceMotionChanged, m_label,
            &MenuBarLabel::setReduceMotion);

    m_panelWindow = new QWidget(nullptr);
    setPanelKind(trayAvailable);
    m_panelWindow->setWindowTitle(QStringLiteral("quorumLedger"));
    auto* layout = new QVBoxLayout(m_panelWindow);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_panel = new MenuBarContentView(m_viewModel, m_capture);
    layout->addWidget(m_panel);
    m_panelWindow->installEventFilter(this);
    auto* quit = new QShortcut(m_panelWindow);
    quit->setKeys(quitKeys());
    connect(quit, &QShortcut::activated, this, &MainScene::quitRequested);
    connect(m_panel, &MenuBarContentView::quitRequested, this, &MainScene::quitRequested);
    connect(m_panel, &MenuBarContentView::openLibraryRequested, this,
            &MainScene::openLibraryWindow);
    connect(m_panel, &MenuBarContentView::diagnosticsRequested, this,
            &MainScene::openDiagnosticsWindow);

    connect(m_viewModel, &AppViewModel::recordingStored, this, &MainScene::cachePeaks);
    for (auto signal : {&AppViewModel::captureStateChanged, &AppViewModel::transcribingIDsChanged,
                        &AppViewModel::summarizingIDsChanged}) {
        connect(m_viewModel, signal, this, &MainScene::refreshLabel);
    }
    refreshLabel();

    if (trayAvailable) {
        useTray();
    } else {
        // No tray: the panel is the program's window from the start.
        m_panel->setHasTray(false);
        m_panelWindow->show();
        if (m_options.useTray) {
            watchForTray();
        }
    }
    QTimer::singleShot(0, this, &MainScene::firstShown);
    QTimer::singleShot(kLibraryBuildDelayMs, this, &MainScene::buildLibraryWindow);
}

MainScene::~MainScene()
{
    delete m_panelWindow;
    delete m_library;
    delete m_diagnostics;
}

void MainScene::useTray()
{
    m_tray = new QSystemTrayIcon(this);
    m_label->setTray(m_tray);
    m_panel->setHasTray(true);
    if (m_library) {
        m_library->setHasTray(true);
    }
    connect(m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
                    reason == QSystemTrayIcon::DoubleClick) {
                    togglePanel();
                }
            });
    m_tray->show();
}

// A program started with the session may be up before the desktop's tray host. The host's
// StatusNotifier watcher announces itself on the session bus; an XEmbed tray does not, hence
// the timer too.
void MainScene::watchForTray()
{
    m_trayRecheck = new QTimer(this);
    m_trayRecheck->setInterval(m_options.trayRecheckMs);
    connect(m_trayRecheck, &QTimer::timeout, this, &MainScene::checkForTray);
    m_trayRecheck->start();
    auto* watcher = new QDBusServiceWatcher(kStatusNotifierWatcher, QDBusConnection::sessionBus(),
                                            QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &MainScene::checkForTray);
    m_trayWatcher = watcher;
}

void MainScene::checkForTray()
{
    if (m_tray || !m_options.trayAvailable()) {
        return;
    }
    delete m_trayRecheck;
    m_trayRecheck = nullptr;
    delete m_trayWatcher;
    m_trayWatcher = nullptr;
    useTray();
    refreshLabel();
    m_panelWindow->setAttribute(Qt::WA_QuitOnClose, false);
    // An open panel window stays as it is until it is closed; the next time it opens it opens
    // from the tray.
    if (!m_panelWindow->isVisible()) {
        setPanelKind(true);
    }
    Q_EMIT trayAppeared();
}

void MainScene::setPanelKind(bool trayPanel)
{
    m_panelIsTrayPanel = trayPanel;
    m_panelWindow->setWindowFlags(panelWindowFlags(trayPanel, QGuiApplication::platformName()));
    m_panelWindow->setAttribute(Qt::WA_QuitOnClose, !trayPanel);
}

void MainScene::refreshLabel()
{
    m_label->update(m_viewModel->captureState().kind(),
                    !m_viewModel->transcribingIDs().isEmpty() ||
                        !m_viewModel->summarizingIDs().isEmpty());
    if (!m_tray && m_panelWindow) {
        m_panelWindow->setWindowIcon(m_label->currentIcon());
    }
}

void MainScene::togglePanel()
{
    if (m_panelWindow->isVisible()) {
        m_panelWindow->hide();
        return;
    }
    showPanel();
}

void MainScene::showPanel()
{
    if (m_tray && !m_panelIsTrayPanel) {
        setPanelKind(true); // the tray appeared while the panel was a window
    }
    if (m_tray) {
        // Place the popup by the tray icon (or the pointer when the tray does not say where).
        m_panelWindow->adjustSize();
        QRect anchor = m_tray->geometry();
        const QPoint pointer = QCursor::pos();
        if (!anchor.isValid()) {
            anchor = QRect(pointer, QSize(1, 1));
        }
        QScreen* screen = QGuiApplication::screenAt(anchor.center());
        const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
        const QSize size = m_panelWindow->sizeHint();
        int x = std::clamp(anchor.center().x() - size.width() / 2, area.left(),
                           area.right() - size.width());
        int y = anchor.bottom() + 4;
        m_panelAboveIcon = y + size.height() > area.bottom();
        if (m_panelAboveIcon) {
            y = anchor.top() - size.height() - 4;
        }
        m_panelWindow->move(x, std::max(y, area.top()));
    }
    bringToFront(m_panelWindow);
}

void MainScene::openLibraryWindow()
{
    if (QWidget* existing = findLibraryWindow(QApplication::topLevelWidgets())) {
        if (existing->isVisible() || existing == m_library) {
            bringToFront(existing);
            return;
        }
    }
    buildLibraryWindow();
    m_library->show();
    // After the window is up, activate it once the current event is done.
    QTimer::singleShot(0, this, [this] {
        if (QWidget* w = findLibraryWindow(QApplication::topLevelWidgets())) {
            bringToFront(w);
        }
    });
}

void MainScene::openDiagnosticsWindow()
{
    if (!m_diagnostics) {
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(QStringLiteral("diagnostics"));
        window->setWindowTitle(QStringLiteral("診断情報"));
        window->setAttribute(Qt::WA_QuitOnClose, false);
        window->setMinimumWidth(420);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(12, 12, 12, 12);
        auto* panel = new DiagnosticsPanel(m_viewModel, m_options.workspace);
        panel->setExpanded(true);
        layout->addWidget(panel);
        layout->addStretch(1);
        auto* quit = new QShortcut(window);
        quit->setKeys(quitKeys());
        connect(quit, &QShortcut::activated, this, &MainScene::quitRequested);
        m_diagnostics = window;
    }
    bringToFront(m_diagnostics);
}

// The window is built once, hidden, while the program is idle after start-up, and closing it
// only hides it: building it takes tens of milliseconds of the GUI thread, which a click on
// "open library" should not wait for.
void MainScene::buildLibraryWindow()
{
    if (m_library) {
        return;
    }
    auto* window = new RecordingListView(m_viewModel, m_options.workspace, m_options.saveChooser);
    window->setHasTray(m_tray != nullptr);
    window->setAttribute(Qt::WA_QuitOnClose, false);
    auto* quit = new QShortcut(window);
    quit->setKeys(quitKeys());
    connect(quit, &QShortcut::activated, this, &MainScene::quitRequested);
    m_library = window;
}

// The waveforms of a recording just stopped are read once now, in the background, so that its
// first view takes them from the cache.
void MainScene::cachePeaks(const Recording& recording)
{
    const std::array<QUrl, 2> urls{recording.micAudioURL, recording.systemAudioURL};
    QThreadPool::globalInstance()->start([urls] {
        const PeakCache cache;
        for (const QUrl& url : urls) {
            try {
                cache.peaksFor(url, kDetailWaveformResolution);
            } catch (...) {
                // The view reports an unreadable file when it is shown.
            }
        }
    });
}

bool MainScene::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_panelWindow) {
        if (event->type() == QEvent::Resize && m_tray && m_panelWindow->isVisible()) {
            // The panel grows when a recording starts (level display, more buttons).
            if (QScreen* screen = m_panelWindow->screen()) {
                const QRect frame = m_panelWindow->frameGeometry();
                const QSize old = static_cast<QResizeEvent*>(event)->oldSize();
                const QSize oldFrame =
                    old.isValid() ? old + (frame.size() - m_panelWindow->size()) : QSize();
                const QPoint inside = positionAfterResize(frame, oldFrame, m_panelAboveIcon,
                                                          screen->availableGeometry());
                if (inside != frame.topLeft()) {
                    m_panelWindow->move(inside);
                }
            }
        } else if (event->type() == QEvent::WindowDeactivate && m_panelIsTrayPanel &&
                   !(m_panelWindow->windowFlags() & Qt::Popup)) {
            m_panelWindow->hide(); // the top-level panel of Wayland acts as a popup would
        } else if (event->type() == QEvent::Close && !m_tray) {
            Q_EMIT quitRequested(); // without a tray nothing else could bring the program back
        }
    }
    return QObject::eventFilter(watched, event);
}

void MainScene::bringToFront(QWidget* window)
{
    if (!window) {
        return;
    }
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace ql::views
