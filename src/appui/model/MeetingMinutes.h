#pragma once

#include "ExportFormat.h"

#include "contracts/Recording.h"
#include "contracts/SummaryDocument.h"
#include "contracts/TranscriptSegment.h"

#include <QList>

#include <optional>

namespace ql {

// What one minutes export renders: the recording, its transcript and its summary (absent when
// none is stored). Plain value; the renderers are pure functions of it. Dates are written in the
// system's current time zone.
struct MeetingMinutes
{
    Recording recording;
    QList<TranscriptSegment> segments;
    std::optional<SummaryDocument> summary;

    QString markdownText() const;
    QString plainText() const;
    // plainText for ExportFormat::plainText, markdownText for ExportFormat::markdown.
    QString render(ExportFormat format) const;

    friend bool operator==(const MeetingMinutes&, const MeetingMinutes&) = default;
};

namespace minutes {

// "yyyy-MM-dd HH:mm", locale ja_JP, local time.
QString dateTimeText(const QDateTime& instant);
// A due date as "yyyy-MM-dd": the calendar date it was given (format::dueCalendarDate).
QString dateText(const QDateTime& instant);
// Rounded seconds (halves away from zero, at least 0): "1 時間 2 分" from an hour on, else "2 分".
QString durationText(double seconds);
// "01:05" below an hour, "01:02:05" from an hour on.
QString timeStamp(double startSec);
// The title with "/" and ":" replaced by "_", then "_" and the start date as "yyyyMMdd".
QString suggestedFileName(const Recording& recording);
// The suggestion before any export has been prepared.
inline QString initialSuggestedFileName()
{
    return QStringLiteral("minutes");
}

} // namespace minutes
} // namespace ql

Q_DECLARE_METATYPE(ql::MeetingMinutes)
