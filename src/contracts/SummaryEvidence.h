#pragma once

#include "SummaryDocument.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace ql {

// The lists of a summary whose items are traced back to the transcript.
enum class SummaryList
{
    decisions,
    actionItems,
    openQuestions,
    reviewItems
};

// Where one item of the minutes most likely comes from: the transcript segment (and its start)
// that best holds the item's wording, or none when no passage holds enough of it. Kept with the
// minutes and made again whenever the minutes or the transcript are saved.
struct ItemEvidence
{
    SummaryList list = SummaryList::decisions;
    int index = 0; // position of the item in its list
    std::optional<QUuid> segmentID;
    std::optional<double> startSec;
    double score = 0;

    bool found() const { return segmentID.has_value(); }

    friend bool operator==(const ItemEvidence&, const ItemEvidence&) = default;
};

// An action item of some recording's minutes that is not marked done, with the meeting it comes
// from and where it was said (when found in the transcript).
struct OpenActionItem
{
    QUuid recordingID;
    QString meetingTitle;
    QDateTime meetingStartedAt;
    int index = 0; // position in the minutes' action items
    ActionItem item;
    std::optional<QUuid> segmentID;
    std::optional<double> startSec;

    friend bool operator==(const OpenActionItem&, const OpenActionItem&) = default;
};

} // namespace ql
