#pragma once

// logind played on a test bus: owns org.freedesktop.login1, hands out sleep delay locks (the
// write ends of pipes, whose read ends tell whether anyone still holds them) and sends
// PrepareForSleep. Lives on the GUI thread: the event loop must turn for Inhibit to answer.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ql::test {

class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit FakeLogind(QDBusConnection connection) : m_connection(connection)
    {
        m_registered = m_connection.registerService(QStringLiteral("org.freedesktop.login1")) &&
                       m_connection.registerObject(QStringLiteral("/org/freedesktop/login1"), this,
                                                   QDBusConnection::ExportAllSlots);
    }
    ~FakeLogind() override
    {
        for (int fd : m_readEnds) {
            ::close(fd);
        }
    }

    bool registered() const { return m_registered; }
    // The arguments of the last Inhibit call and how many locks were handed out.
    QStringList lastInhibit;
    int locksGiven = 0;

    // Locks handed out whose every copy is still open.
    int locksHeld() const
    {
        int held = 0;
        for (int fd : m_readEnds) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP)) {
                ++held;
            }
        }
        return held;
    }

    void prepareForSleep(bool start)
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << start;
        m_connection.send(signal);
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode)
    {
        lastInhibit = {what, who, why, mode};
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return {};
        }
        m_readEnds << fds[0];
        ++locksGiven;
        QDBusUnixFileDescriptor lock(fds[1]); // a duplicate; ours is closed now
        ::close(fds[1]);
        return lock;
    }

private:
    QDBusConnection m_connection;
    bool m_registered = false;
    QList<int> m_readEnds;
};

} // namespace ql::test
