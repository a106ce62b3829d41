#pragma once

#include "MeetingSummaryDraft.h"

#include "contracts/SummaryAvailability.h"
#include "contracts/SummaryDocument.h"

#include <QDateTime>
#include <QUuid>

#include <optional>

namespace ql::draftconversion {

// The minutes from the model's draft: lists and overview unchanged; action-item assignee and
// due date trimmed of white space and line breaks, empty ones absent, the due date parsed by
// parseDueDate (absent when it does not parse; the item stays).
SummaryDocument document(const MeetingSummaryDraft& draft, const QUuid& recordingID,
                         const QDateTime& generatedAt);

// First match wins: an internet date-time with a time zone ("2025-03-04T09:30:00Z",
// "…+09:00"); then, in UTC, "yyyy-MM-dd", "yyyy/MM/dd", "yyyy-MM-dd HH:mm:ss". A date without
// a time is midnight UTC. The result is in UTC.
std::optional<QDateTime> parseDueDate(const QString& text);

// The unavailability reason told by an engine's message about missing assets: "not enabled" or
// "intelligence" → appleIntelligenceNotEnabled; else "not eligible" or "device" →
// deviceNotEligible; else modelNotReady. Case-insensitive.
SummaryAvailability::UnavailableReason reasonFromDebugDescription(const QString& description);

} // namespace ql::draftconversion
