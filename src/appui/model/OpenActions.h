#pragma once

#include "contracts/SummaryEvidence.h"

#include <QDate>
#include <QList>
#include <QString>

// The rules of the open-actions list: what is overdue and in which order the items come.
// Pure; any thread.
namespace ql::openactions {

// Shown after an overdue item's due date.
inline QString overdueMark()
{
    return QStringLiteral("期限切れ");
}

// Due before `today` (the due date's calendar day as the minutes give it).
bool isOverdue(const OpenActionItem& item, const QDate& today);

// Overdue items first (earliest due first), then the other items with a due date (earliest
// first), then those without one; items that tie keep their order (newest meeting first, the
// order within the minutes).
QList<OpenActionItem> sorted(QList<OpenActionItem> items, const QDate& today);

// "12:34" for a passage 12 min 34 s into the meeting; hours are added from one hour on
// ("1:02:03").
QString passageTime(double startSec);

} // namespace ql::openactions
