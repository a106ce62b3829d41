/*
 * Maps records to rows and back, so that the SQL code handles plain column values. A recording's
 * file URLs become path texts and a summary's lists become JSON arrays. Values a column cannot
 * hold as they are, such as an invalid date or NaN, become NULL and are restored on reading. Each
 * writing conversion has a reading counterpart here, idText aside, and the two must change
 * together or rows already stored will read back differently.
 */
#include "EntityConversions.h"

#include "contracts/AppPaths.h"
#include "contracts/JsonCoding.h"
#include "contracts/QuorumError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <cmath>
#include <limits>

namespace ql::datastore {
namespace {

// Both list decoders come through here, so an object or a bare value in the column fails before an
// element is looked at.
QJsonArray requireArray(const QString& json)
{
    const QJsonValue value = json::parse(json.toUtf8());
    if (!value.isArray()) {
        throw DecodingError(QStringLiteral("typeMismatch: expected an array"));
    }
    return value.toArray();
}

} // namespace

QString storedPath(const QUrl& file, const QUrl& recordingsRoot)
{
    if (const auto relative = AppPaths::relativePath(file, recordingsRoot)) {
        return *relative;
    }
    // An absolute local path begins with "/", which is the mark StoredPathReader::fileURL uses to
    // tell it from a path below the root.
    return file.toLocalFile();
}

QUrl StoredPathReader::fileURL(const QString& stored)
{
    // A recording stored without a file keeps none; it must not name the recordings folder.
    if (stored.isEmpty()) {
        return {};
    }
    if (stored.startsWith(QLatin1Char('/'))) {
        return QUrl::fromLocalFile(stored);
    }
    // The root is resolved just for a relative path, so rows with empty or absolute paths can
    // still be read when the lookup would throw. A lookup that throws leaves m_rootPath unset, and
    // the next relative path tries again.
    if (!m_rootPath) {
        m_rootPath = AppPaths::pathOf(AppPaths::recordingsRoot());
    }
    return QUrl::fromLocalFile(*m_rootPath + QLatin1Char('/') + stored);
}

RecordingEntity makeRecordingEntity(const Recording& r)
{
    const QUrl root = AppPaths::recordingsRoot();
    return RecordingEntity{r.id,
                           r.title,
                           r.startedAt,
                           r.endedAt,
                           storedPath(r.micAudioURL, root),
                           storedPath(r.systemAudioURL, root),
                           r.createdAt};
}

// Pass the same reader for a whole run of rows: it keeps the root after the first lookup.
Recording toRecording(const RecordingEntity& row, StoredPathReader& paths)
{
    return Recording{row.id,
                     row.title,
                     row.startedAt,
                     row.endedAt,
                     paths.fileURL(row.micRelativePath),
                     paths.fileURL(row.systemRelativePath),
                     row.createdAt};
}

// The segment's recordingID is not carried into the row, so toSegment has to be given it back by
// the caller.
SegmentEntity makeSegmentEntity(const TranscriptSegment& s)
{
    return SegmentEntity{s.id,
                         s.source == TranscriptSegment::Source::system ? QStringLiteral("system")
                                                                       : QStringLiteral("mic"),
                         s.startSec,
                         s.endSec,
                         s.text,
                         s.isFinal,
                         s.isEcho};
}

TranscriptSegment toSegment(const SegmentEntity& row, const QUuid& recordingID)
{
    const auto source = row.sourceRaw == QLatin1String("system") ? TranscriptSegment::Source::system
                                                                 : TranscriptSegment::Source::mic;
    return TranscriptSegment{row.id,     recordingID, source,      row.startSec,
                             row.endSec, row.text,    row.isFinal, row.isEcho};
}

SummaryEntity makeSummaryEntity(const SummaryDocument& d)
{
    QString decisions = encodeStringArray(d.decisions);
    QString actionItems = encodeActionItems(d.actionItems);
    QString openQuestions = encodeStringArray(d.openQuestions);
    QString reviewItems = encodeStringArray(d.reviewItems);
    return SummaryEntity{d.recordingID,
                         d.overview,
                         std::move(decisions),
                         std::move(actionItems),
                         std::move(openQuestions),
                         std::move(reviewItems),
                         d.generatedAt,
                         d.coverage};
}

SummaryDocument toSummary(const SummaryEntity& row)
{
    QStringList decisions = decodeStringArray(row.decisionsJSON);
    QList<ActionItem> actionItems = decodeActionItems(row.actionItemsJSON);
    QStringList openQuestions = decodeStringArray(row.openQuestionsJSON);
    QStringList reviewItems = decodeStringArray(row.reviewItemsJSON);
    SummaryDocument document{row.recordingID,          row.overview,
                             std::move(decisions),     std::move(actionItems),
                             std::move(openQuestions), std::move(reviewItems),
                             row.generatedAt};
    // The initialiser above stops at generatedAt, so coverage has to be copied on its own; without
    // this line a stored value would be lost on reading.
    document.coverage = row.coverage;
    return document;
}

QString encodeStringArray(const QStringList& list)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact));
}

// The array text is joined by hand from json::encode's output: no items give [], two give [a,b].
// An item's text goes in unchanged, so it has to be complete JSON by itself.
QString encodeActionItems(const QList<ActionItem>& items)
{
    QByteArray text = "[";
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text += json::encode(items[i]);
    }
    text += ']';
    return QString::fromUtf8(text);
}

QStringList decodeStringArray(const QString& json)
{
    QStringList out;
    for (const QJsonValue& element : requireArray(json)) {
        if (!element.isString()) {
            // One wrong element rejects the whole list: ["a",1] throws and does not return just
            // "a".
            throw DecodingError(QStringLiteral("typeMismatch: expected an array of strings"));
        }
        out.append(element.toString());
    }
    return out;
}

QList<ActionItem> decodeActionItems(const QString& json)
{
    QList<ActionItem> out;
    for (const QJsonValue& element : requireArray(json)) {
        out.append(json::fromJson<ActionItem>(element));
    }
    return out;
}

QVariant dateValue(const QDateTime& date)
{
    // The null variant still carries the integer type, so an invalid date binds as NULL and not as
    // 0, which would read back as the start of 1970.
    return date.isValid() ? QVariant(date.toMSecsSinceEpoch())
                          : QVariant(QMetaType::fromType<qint64>());
}

QDateTime dateFrom(const QVariant& value)
{
    // Only the instant is stored, so the date comes back in UTC whatever zone it was written with:
    // 1500 gives 1970-01-01 00:00:01.500 UTC.
    return value.isNull() ? QDateTime()
                          : QDateTime::fromMSecsSinceEpoch(value.toLongLong(), Qt::UTC);
}

QString idText(const QUuid& id)
{
    // QUuid writes lower-case digits and SQLite compares text case-sensitively by default, so ids
    // must pass through here both when stored and when searched for, or the lookup finds no row.
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QVariant textValue(const QString& text)
{
    return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text);
}

QVariant realValue(double value)
{
    return std::isnan(value) ? QVariant(QMetaType::fromType<double>()) : QVariant(value);
}

double realFrom(const QVariant& value)
{
    return value.isNull() ? std::numeric_limits<double>::quiet_NaN() : value.toDouble();
}

} // namespace ql::datastore
