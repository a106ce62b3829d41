#pragma once

#include "MeetingSummaryDraft.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace ql::transcriptparts {

// Consecutive parts of a transcript's lines, each costing at most the budget.
struct Split
{
    QStringList parts;       // the lines of each part, joined by line feeds
    qsizetype readChars = 0; // characters of the lines that went into a part
    qsizetype totalChars = 0;
};

// Packs `lines` in order into as few parts as fit `budget` by `cost` (in tokens). A line that
// alone costs more than the budget is cut at its end to fit (the cut characters are not read).
Split split(const QStringList& lines, int budget, const std::function<int(const QString&)>& cost);

// The prompt of one part of a long meeting.
QString partPrompt(const QString& part, int number, int count, const std::optional<QString>& hint);

// The prompt that merges the minutes of a meeting's consecutive parts into one: the parts'
// drafts in order, asking for one overview of the whole meeting and the lists merged without
// duplicates.
QString mergePrompt(const QList<MeetingSummaryDraft>& parts, const std::optional<QString>& hint);

// The same items once: the first of those that read the same when white space and letter case
// are ignored, in their first order.
QStringList withoutDuplicates(const QStringList& items);
QList<DraftActionItem> withoutDuplicates(const QList<DraftActionItem>& items);

// A draft with every list cleared of duplicates.
MeetingSummaryDraft withoutDuplicates(MeetingSummaryDraft draft);

// All parts' lists one after the other, duplicates removed; the overviews joined. What is kept
// when the parts' minutes are too long to be merged by the model in one request.
MeetingSummaryDraft concatenated(const QList<MeetingSummaryDraft>& parts);

} // namespace ql::transcriptparts
