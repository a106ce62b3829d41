#pragma once

#include "MenuBarRules.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QToolButton;
class QAction;
class QHBoxLayout;

namespace ql {
class AppViewModel;
class AudioCaptureService;
} // namespace ql

namespace ql::views {

class ClampedLabel;
class SymbolLabel;
class LiveWaveformView;

// The panel of the tray icon: header with the state badge, status line, live levels, the last
// error, the capture buttons and the footer. Every element is recomputed from the view model
// when the properties it reads change; buttons start view-model operations and return at once.
// GUI thread only.
class MenuBarContentView : public QWidget
{
    Q_OBJECT
public:
    // Lines the error line holds; a longer error is cut, whole in its tooltip.
    static constexpr int kErrorLines = 3;

    MenuBarContentView(AppViewModel* viewModel, std::shared_ptr<AudioCaptureService> captureService,
                       QWidget* parent = nullptr);

    // What is shown, for the accessibility tree and tests.
    QString badgeText() const;
    QString statusText() const;
    bool liveLevelsShown() const;
    bool errorShown() const;
    QString errorText() const;
    // The error line, for tests of where things are.
    QWidget* errorLine() const { return m_errorRow; }
    QList<QPushButton*> captureButtons() const;
    QPushButton* openLibraryButton() const { return m_openLibrary; }
    QPushButton* quitButton() const { return m_quit; }
    // The footer's menu of settings ("ログイン時に起動").
    QToolButton* menuButton() const { return m_menuButton; }
    QAction* launchAtLoginAction() const { return m_launchAtLogin; }
    QAction* transcribeWhileRecordingAction() const { return m_transcribeWhileRecording; }
    // The menu's "診断情報…": asks for the diagnostics, with or without a recording.
    QAction* diagnosticsAction() const { return m_diagnostics; }
    LiveWaveformView* liveLevels() const { return m_live; }

    // Whether the panel opens from a tray icon (true when made) or is the program's window.
    void setHasTray(bool hasTray);
    bool hasTray() const { return m_hasTray; }

Q_SIGNALS:
    void openLibraryRequested();
    void diagnosticsRequested();
    void quitRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refreshState();
    void refreshError();
    void rebuildButtons();
    void trigger(CaptureAction action);
    QToolButton* makeMenuButton();

    QPointer<AppViewModel> m_viewModel;
    std::shared_ptr<AudioCaptureService> m_captureService;

    SymbolLabel* m_badgeIcon = nullptr;
    QLabel* m_badgeText = nullptr;
    QWidget* m_badge = nullptr;
    ClampedLabel* m_status = nullptr;
    QWidget* m_liveSlot = nullptr;
    LiveWaveformView* m_live = nullptr;
    QWidget* m_errorRow = nullptr;
    ClampedLabel* m_errorText = nullptr;
    QHBoxLayout* m_buttonRow = nullptr;
    QList<QPushButton*> m_buttons;
    QList<CaptureButtonSpec> m_buttonSpecs;
    QPushButton* m_openLibrary = nullptr;
    QToolButton* m_menuButton = nullptr;
    QAction* m_launchAtLogin = nullptr;
    QAction* m_transcribeWhileRecording = nullptr;
    QAction* m_diagnostics = nullptr;
    bool m_hasTray = true;
    QPushButton* m_quit = nullptr;
};

} // namespace ql::views
