#pragma once

#include "contracts/Recording.h"
#include "contracts/SummaryDocument.h"
#include "contracts/TranscriptSegment.h"

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include <optional>

// The store's rows as plain values and their conversions to and from the records. Private to
// the data store; pure functions, callable from any thread.
namespace ql::datastore {

struct RecordingEntity
{
    QUuid id;
    QString title;
    QDateTime startedAt;
    QDateTime endedAt;
    QString micRelativePath;
    QString systemRelativePath;
    QDateTime createdAt;
};

// A segment row has no recording id of its own: its owner is the row it references.
struct SegmentEntity
{
    QUuid id;
    QString sourceRaw;
    double startSec = 0;
    double endSec = 0;
    QString text;
    bool isFinal = false;
    bool isEcho = false;
};

struct SummaryEntity
{
    QUuid recordingID;
    QString overview;
    QString decisionsJSON;
    QString actionItemsJSON;
    QString openQuestionsJSON;
    QString reviewItemsJSON;
    QDateTime generatedAt;
    std::optional<double> coverage;
};

// The text stored for a file: its path below `recordingsRoot` (no leading "/") when it lies
// there, its absolute path otherwise.
QString storedPath(const QUrl& file, const QUrl& recordingsRoot);

// Turns stored path texts back into file URLs: an empty text gives an empty URL, an absolute
// path is used unchanged, anything else is appended to the recordings root, which is looked up
// (AppPaths::recordingsRoot(), its PlatformError passed on) the first time it is needed and then
// kept.
class StoredPathReader
{
public:
    QUrl fileURL(const QString& stored);

private:
    std::optional<QString> m_rootPath;
};

// Looks up the recordings root once; its PlatformError is passed on.
RecordingEntity makeRecordingEntity(const Recording& recording);
Recording toRecording(const RecordingEntity& row, StoredPathReader& paths);

SegmentEntity makeSegmentEntity(const TranscriptSegment& segment);
// `source` is system exactly when sourceRaw is "system", mic for any other text.
TranscriptSegment toSegment(const SegmentEntity& row, const QUuid& recordingID);

SummaryEntity makeSummaryEntity(const SummaryDocument& summary);
// Decodes the JSON columns in the order decisions, action items, open questions, review
// items; the first DecodingError is thrown.
SummaryDocument toSummary(const SummaryEntity& row);

// JSON array columns: compact UTF-8 text, "[]" when empty. Decoding throws DecodingError for
// text that is not a JSON array of the element type.
QString encodeStringArray(const QStringList& list);
QString encodeActionItems(const QList<ActionItem>& items);
QStringList decodeStringArray(const QString& json);
QList<ActionItem> decodeActionItems(const QString& json);

// Column values: dates as INTEGER milliseconds since the epoch (NULL for an invalid date),
// UUIDs as upper-case text, REAL columns with NULL for NaN (SQLite cannot hold NaN).
QVariant dateValue(const QDateTime& date);
QDateTime dateFrom(const QVariant& value);
QString idText(const QUuid& id);
// Text columns are NOT NULL: a null QString (which Qt SQL binds as NULL) is stored as "".
QVariant textValue(const QString& text);
QVariant realValue(double value);
double realFrom(const QVariant& value);

} // namespace ql::datastore
