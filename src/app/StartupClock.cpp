/*
 * Subtracts the process's start from the system uptime, both counted from boot, so changes of the
 * wall clock do not matter.
 */
#include "StartupClock.h"

#include <QFile>
#include <QList>

#include <unistd.h>

namespace ql::StartupClock {

double millisecondsSinceProcessStart()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // Field 22 (start time in clock ticks after boot) follows the command name in parentheses.
    const QByteArray line = stat.readAll();
    // A name may contain ')' itself, hence the last one; the list then starts at field 3, so field
    // 22 is index 19.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20) {
        return -1;
    }
    const double startTicks = fields[19].toDouble();
    const double ticksPerSecond = double(sysconf(_SC_CLK_TCK));
    const double upSeconds = uptime.readAll().split(' ').value(0).toDouble();
    return (upSeconds - startTicks / ticksPerSecond) * 1000.0;
}

} // namespace ql::StartupClock
