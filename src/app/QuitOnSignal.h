#pragma once

#include <QObject>

namespace ql {

// Turns SIGTERM, SIGINT and SIGHUP (the session ending, a terminal's Ctrl+C) into an ordinary
// QCoreApplication::quit(), so that the quit path runs (a capture is stopped and stored). The
// handler only writes a byte to a socket pair; the quit happens on the GUI thread. One per
// process; construct after the application object.
class QuitOnSignal : public QObject
{
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;
};

} // namespace ql
