#pragma once

#include "ExportSection.h"
#include "RecordingListView.h"

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace ql {
class AppViewModel;
class AudioCaptureService;
class RecordingRepository;
class SummaryService;
class TranscriptionService;
} // namespace ql

namespace ql::views {

class MenuBarContentView;
class MenuBarLabel;

class Workspace;

// The keys that quit: the desktop's Quit binding, or Ctrl+Q where its theme has none (the
// generic and offscreen themes follow the Windows scheme, which binds nothing).
QList<QKeySequence> quitKeys();

// The panel's window flags: by a tray on X11 a frameless popup by the icon; on Wayland, where a
// popup needs a parent window to grab from, a frameless top-level window that hides when it
// loses focus; without a tray a normal window.
Qt::WindowFlags panelWindowFlags(bool tray, const QString& platformName);

// Where a window of the given frame goes so that it lies inside `area` (moved up and left as
// needed, never above or left of the area's corner).
QPoint positionInside(const QRect& frame, const QRect& area);

// Where a panel that changed from `oldSize` to the frame's size goes: a panel that opened above
// its tray icon keeps its bottom edge (it grows upwards, away from the icon), any other keeps its
// top edge; then it is moved inside `area` as positionInside does.
QPoint positionAfterResize(const QRect& frame, const QSize& oldSize, bool keepBottom,
                           const QRect& area);

// Whether the desktop shows a tray now: a StatusNotifierItem host on the session bus, or (on
// X11) an XEmbed tray. Away from X11, Qt is asked only once the host's watcher is on the bus.
// Cheap enough to ask every few seconds.
bool desktopHasTray();

// Of the open top-level windows, the library window: the first whose object name contains
// "recording-list", failing that the first titled "録音一覧".
QWidget* findLibraryWindow(const QList<QWidget*>& windows);

// The application's scene: creates the one view model from the four services and starts its
// level consumer, shows the tray icon with its panel (or, without a tray, the panel as a small
// window at once), and opens the library window on request. A tray that appears after start-up
// (the program autostarted before the desktop's tray host) is picked up and used from then on.
// Owns the view model. GUI thread only.
class MainScene : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        // Use the system tray when the desktop has one. Tests turn it off.
        bool useTray = true;
        std::shared_ptr<Workspace> workspace;
        SaveLocationChooser saveChooser;
        // Whether a tray is there now (desktopHasTray when empty). Asked at start and, while
        // there is none, whenever a StatusNotifier watcher registers on the session bus and
        // every trayRecheckMs.
        std::function<bool()> trayAvailable;
        int trayRecheckMs = 3000;
    };

    MainScene(std::shared_ptr<AudioCaptureService> capture,
              std::shared_ptr<RecordingRepository> repository,
              std::shared_ptr<TranscriptionService> transcription,
              std::shared_ptr<SummaryService> summary, Options options, QObject* parent = nullptr);
    ~MainScene() override;

    AppViewModel* viewModel() const { return m_viewModel; }
    MenuBarLabel* label() const { return m_label; }
    MenuBarContentView* panel() const { return m_panel; }
    // The window that holds the panel (a popup by the tray, or a normal window without a tray).
    QWidget* panelWindow() const { return m_panelWindow; }
    QSystemTrayIcon* tray() const { return m_tray; }
    bool hasTray() const { return m_tray != nullptr; }
    RecordingListView* libraryWindow() const { return m_library; }
    // The diagnostics window, once it was asked for from the panel's menu.
    QWidget* diagnosticsWindow() const { return m_diagnostics; }

    // Shows the panel (by the tray icon, or as its window), raised and active.
    void showPanel();
    // Brings up the library window (built ahead and kept; closing it hides it).
    void openLibraryWindow();
    // Brings up the diagnostics in a window of their own (built on first use and kept), open,
    // whether or not the library holds a recording.
    void openDiagnosticsWindow();

Q_SIGNALS:
    // Emitted when the tray icon was first shown (or the panel window, without a tray).
    void firstShown();
    // Emitted when a tray that was missing at start appeared and the icon is shown in it.
    void trayAppeared();
    void quitRequested();

private:
    // After start-up, so that building the hidden library window does not delay the tray.
    static constexpr int kLibraryBuildDelayMs = 500;

    void buildLibraryWindow();
    // Creates and shows the tray icon; the panel becomes the tray's panel.
    void useTray();
    // Without a tray: looks for one again now and then, and takes it when it appears.
    void watchForTray();
    void checkForTray();
    // Gives the panel window the flags of a tray's panel or of a normal window. The window is
    // hidden by the change.
    void setPanelKind(bool trayPanel);
    void cachePeaks(const Recording& recording);
    void refreshLabel();
    void togglePanel();
    static void bringToFront(QWidget* window);
    // Keeps the panel inside its screen's available area when it changes size; without a
    // tray, closing the panel quits.
    bool eventFilter(QObject* watched, QEvent* event) override;

    AppViewModel* m_viewModel = nullptr;
    std::shared_ptr<AudioCaptureService> m_capture;
    Options m_options;
    QSystemTrayIcon* m_tray = nullptr;
    QTimer* m_trayRecheck = nullptr;
    QObject* m_trayWatcher = nullptr;
    bool m_panelIsTrayPanel = false;
    // The panel was placed above its tray icon (a tray at the bottom of the screen).
    bool m_panelAboveIcon = false;
    MenuBarLabel* m_label = nullptr;
    QPointer<QWidget> m_panelWindow;
    MenuBarContentView* m_panel = nullptr;
    QPointer<RecordingListView> m_library;
    QPointer<QWidget> m_diagnostics;
};

} // namespace ql::views
