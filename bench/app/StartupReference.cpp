// The reference for the start-up figure: a bare Qt Widgets program that shows one small window
// and reports, like the application, how long after process start it was shown.
#include "app/StartupClock.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("quorumLedger"));
    window.show();
    QTimer::singleShot(0, &app, [] {
        std::printf("reference window shown %.1f ms after process start\n",
                    ql::StartupClock::millisecondsSinceProcessStart());
        std::fflush(stdout);
    });
    return app.exec();
}
