/*
 * Carries a signal from its handler into the Qt event loop: the handler writes to one end of a
 * socket pair, and a notifier on the other end reads it and quits. The descriptors are globals
 * because a plain handler receives no object pointer.
 */
#include "QuitOnSignal.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSignal, "org.quorumledger.QuorumLedger.app", QtInfoMsg)

namespace ql {

namespace {
int g_signalFds[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int signalNumber)
{
    // The signal number travels as the byte, so SIGTERM arrives as 15 and is logged so.
    const char byte = char(signalNumber);
    [[maybe_unused]] const auto written = ::write(g_signalFds[0], &byte, 1);
}
} // namespace

QuitOnSignal::QuitOnSignal(QObject* parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0) {
        qCWarning(lcSignal) << "no socket pair for signals: they end the program at once";
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [] {
        char byte = 0;
        if (::read(g_signalFds[1], &byte, 1) == 1) {
            qCInfo(lcSignal, "signal %d: quitting", int(byte));
        }
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals) {
        ::sigaction(s, &action, nullptr);
    }
}

QuitOnSignal::~QuitOnSignal()
{
    // Default handling returns before the descriptors close, so a late signal cannot make the
    // handler write to a closed one.
    for (int s : kSignals) {
        ::signal(s, SIG_DFL);
    }
    for (int& fd : g_signalFds) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

} // namespace ql
