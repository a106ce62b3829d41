/*
 * Event loop helpers for tests that must keep Qt events flowing while they wait, plus a loader for
 * Qt's Japanese texts.
 */
#include "TestUtil.h"

#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocale>
#include <QThread>
#include <QTranslator>

namespace ql::test {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeout.count()) {
            // One last check, so a condition that came true after the loop's test still counts.
            return pred();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
        // The short sleep keeps the wait from using a full core.
        QThread::usleep(500);
    }
    return true;
}

void spin(std::chrono::milliseconds duration)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
}

std::unique_ptr<QTranslator> installQtJapanese()
{
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return nullptr;
    }
    // The application does not take ownership; the caller's pointer keeps the translator alive.
    QCoreApplication::installTranslator(translator.get());
    return translator;
}

} // namespace ql::test
