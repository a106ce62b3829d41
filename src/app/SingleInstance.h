#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace ql {

// One running program per user session: the first instance listens on a local socket under the
// runtime directory; a later launch connects, asks it to show its panel and exits.
// GUI thread only.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // The socket under $XDG_RUNTIME_DIR (or the temporary directory).
    static QString defaultSocketPath();

    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);

    // Asks a running instance to show its panel; true when one answered (then this process
    // should exit). Blocks for at most about a second.
    bool notifyRunningInstance();
    // Starts listening as the running instance (removing a stale socket). False on failure.
    bool listen();

Q_SIGNALS:
    // A later launch asked for the panel.
    void activationRequested();

private:
    QString m_path;
    QLocalServer* m_server = nullptr;
};

} // namespace ql
