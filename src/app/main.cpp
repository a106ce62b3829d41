// Entry point: one instance per session, the composition root, and the event loop.
#include "app/QuitOnSignal.h"
#include "app/QuorumLedgerApp.h"
#include "app/SingleInstance.h"
#include "app/StartupClock.h"

#include "appui/views/MainScene.h"
#include "appui/views/QtTranslations.h"

#include <QApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcApp, "org.quorumledger.QuorumLedger.app", QtInfoMsg)

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorumLedger"));
    QApplication::setOrganizationName(QStringLiteral("quorumLedger"));
    QApplication::setDesktopFileName(QStringLiteral("org.quorumledger.QuorumLedger"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("org.quorumledger.QuorumLedger")));
    // Standard dialogs (the export's save dialog) in the interface's language.
    ql::views::installQtTranslations(&app);
    // The program lives in the tray: closing a window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    ql::SingleInstance instance;
    if (instance.notifyRunningInstance()) {
        qCInfo(lcApp) << "already running: asked the running instance to show its panel";
        return 0;
    }
    instance.listen();

    // The session ending (SIGTERM) quits like 終了: a running capture is stored first.
    ql::QuitOnSignal quitOnSignal;
    ql::QuorumLedgerApp root;
    ql::views::MainScene* scene = root.scene();
    QObject::connect(&instance, &ql::SingleInstance::activationRequested, scene,
                     &ql::views::MainScene::showPanel);
    QObject::connect(scene, &ql::views::MainScene::quitRequested, &app, &QApplication::quit);
    QObject::connect(scene, &ql::views::MainScene::firstShown, scene, [scene] {
        qCInfo(lcApp, "%s shown %.1f ms after process start",
               scene->hasTray() ? "tray icon" : "panel window",
               ql::StartupClock::millisecondsSinceProcessStart());
    });
    QObject::connect(scene, &ql::views::MainScene::trayAppeared, scene, [] {
        qCInfo(lcApp, "a tray appeared %.0f ms after process start: the panel now opens from it",
               ql::StartupClock::millisecondsSinceProcessStart());
    });
    return app.exec();
}
