/*
 * Decides which open action items are overdue, puts them in order and formats passage times. Due
 * dates are compared as calendar days from dueCalendarDate, and the caller passes in today, so
 * nothing here reads the clock.
 */
#include "OpenActions.h"

#include "Formatting.h"

#include <algorithm>
#include <cmath>

namespace ql::openactions {

bool isOverdue(const OpenActionItem& item, const QDate& today)
{
    // An item due today is not overdue yet, and one without a due date never is.
    return item.item.dueDate && format::dueCalendarDate(*item.item.dueDate) < today;
}

QList<OpenActionItem> sorted(QList<OpenActionItem> items, const QDate& today)
{
    // Rank 0 is overdue, 1 is due today or later, 2 has no due date.
    auto rank = [&today](const OpenActionItem& item) {
        if (!item.item.dueDate) {
            return 2;
        }
        return isOverdue(item, today) ? 0 : 1;
    };
    std::stable_sort(items.begin(), items.end(),
                     [&rank](const OpenActionItem& a, const OpenActionItem& b) {
                         const int ra = rank(a);
                         const int rb = rank(b);
                         if (ra != rb) {
                             return ra < rb;
                         }
                         // Two undated items count as equal, which keeps their order and avoids
                         // reading an empty due date below.
                         if (ra == 2) {
                             return false;
                         }
                         return format::dueCalendarDate(*a.item.dueDate) <
                                format::dueCalendarDate(*b.item.dueDate);
                     });
    return items;
}

QString passageTime(double startSec)
{
    // Rounds down, so 59.9 s stays 00:59; negative and non-finite starts give 00:00.
    const qint64 total = std::isfinite(startSec) ? qint64(std::max(0.0, std::floor(startSec))) : 0;
    const qint64 hours = total / 3600;
    const qint64 minutes = (total % 3600) / 60;
    const qint64 seconds = total % 60;
    if (hours > 0) {
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(seconds, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2")
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'));
}

} // namespace ql::openactions
