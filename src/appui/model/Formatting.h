#pragma once

#include "contracts/TranscriptGap.h"
#include "contracts/TranscriptSegment.h"

#include <QDateTime>
#include <QList>
#include <QString>

// Text rules shared by the views. Pure functions, callable from any thread; no widget code.
namespace ql::format {

// Seconds rounded to a whole number (halves away from zero), at least 0; NaN gives 0.
long long roundedWholeSeconds(double seconds);

// The list date: "yyyy/MM/dd HH:mm", locale ja_JP, the system's current time zone.
QString listDateText(const QDateTime& instant);

// The calendar date of a due date. A due date is kept as an instant in UTC: a date the model
// gave without a time is midnight UTC of that date, so the date is read in UTC, never in the
// local zone (west of UTC that would show the day before).
QDate dueCalendarDate(const QDateTime& dueDate);
// A due date in the detail view: the calendar date in the user's locale, short format.
QString dueDateText(const QDateTime& dueDate);

// Spoken duration: rounded seconds (halves away from zero, at least 0) as "5秒", "1分5秒" or
// "1時間2分5秒".
QString spokenDurationText(double seconds);

// Start time of a transcript bubble: "%02d:%02d" of minutes and seconds, minutes not capped
// (3725 s gives "62:05").
QString bubbleStartTimeText(double startSec);

// The copyable full transcript: one "[mm:ss] source: text" line per segment not marked as an
// echo, in start-time order (stable), each ending with a line break; a fixed placeholder when
// there are none.
QString fullTranscriptText(const QList<TranscriptSegment>& segments);
// The placeholder shown when there is no segment.
QString fullTranscriptPlaceholder();

// One line of the transcript about a stretch that could not be transcribed, e.g.
// "相手の 12:30〜18:05 は文字起こしできませんでした（再実行で補えます）": the speaker as the
// transcript names the source, the times as a bubble's. A stretch that runs to the end of the
// recording (its end past any recording, or not a number) is "自分の 12:30 以降は…".
QString transcriptGapText(const TranscriptGap& gap);

// Segments ordered by startSec ascending; equal start times keep their order.
QList<TranscriptSegment> sortedByStart(QList<TranscriptSegment> segments);

// 20·log10(max(value, 1e-7)).
double decibels(float linear);
// Live level: "%.1f dB", or "-∞ dB" below -90 dB.
QString liveLevelText(float linear);
// File peak: "%.1f dBFS", or "-∞ dBFS" below -90 dB.
QString peakLevelText(float linear);

} // namespace ql::format
