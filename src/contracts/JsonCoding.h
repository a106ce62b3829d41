#pragma once

#include "AudioLevelSnapshot.h"
#include "Recording.h"
#include "SummaryDocument.h"
#include "TranscriptSegment.h"

#include <QJsonObject>
#include <QJsonValue>

namespace ql::json {

// Coded forms of the records: one JSON object per record, keys in field order, UUIDs in
// upper-case canonical text, dates as ISO 8601 UTC text with whole seconds, URLs as their
// absolute text, ActionItem's absent assignee and dueDate left out.
// Reading throws DecodingError on a missing required key or a value of the wrong type;
// unknown keys are ignored.

QJsonObject toJson(const Recording& value);
QJsonObject toJson(const TranscriptSegment& value);
QJsonObject toJson(const SummaryDocument& value);
QJsonObject toJson(const ActionItem& value);
QJsonObject toJson(const AudioLevelSnapshot& value);
QJsonValue toJson(TranscriptSegment::Source value);

template <typename T> T fromJson(const QJsonValue& value);
template <> Recording fromJson<Recording>(const QJsonValue& value);
template <> TranscriptSegment fromJson<TranscriptSegment>(const QJsonValue& value);
template <> SummaryDocument fromJson<SummaryDocument>(const QJsonValue& value);
template <> ActionItem fromJson<ActionItem>(const QJsonValue& value);
template <> AudioLevelSnapshot fromJson<AudioLevelSnapshot>(const QJsonValue& value);
template <> TranscriptSegment::Source fromJson<TranscriptSegment::Source>(const QJsonValue& value);

// Compact UTF-8 text of the coded form with the keys in field order (QJsonObject itself
// keeps its keys sorted, so the text is written by hand).
QByteArray encode(const Recording& value);
QByteArray encode(const TranscriptSegment& value);
QByteArray encode(const SummaryDocument& value);
QByteArray encode(const ActionItem& value);
QByteArray encode(const AudioLevelSnapshot& value);

// Parses compact or pretty JSON text into a value; throws DecodingError on malformed text.
QJsonValue parse(const QByteArray& text);

// The date and UUID text forms used by the coded forms.
QString dateText(const QDateTime& date);
QString uuidText(const QUuid& id);

} // namespace ql::json
