/*
 * Converts records to JSON and back. Writing has two parallel routes: toJson builds Qt values,
 * whose keys Qt sorts, and encode writes text through OrderedObject to keep field order. Reading
 * goes from parse to fromJson, which picks each field with the require and From helpers; bad input
 * ends in fail, which throws DecodingError, so no partly filled record is returned. Key names are
 * repeated by hand in toJson, encode and fromJson, so a renamed or added field must be changed in
 * all three.
 */
#include "JsonCoding.h"

#include "QuorumError.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <charconv>

namespace ql::json {
namespace {

// Writes one JSON object with keys in the order they are added.
class OrderedObject
{
public:
    // An empty m_text means no member has been written yet: the first call opens the brace, later
    // ones put a comma. Duplicate keys are not detected.
    OrderedObject& add(const char* key, const QJsonValue& value)
    {
        m_text += m_text.isEmpty() ? '{' : ',';
        m_text += scalar(QString::fromLatin1(key));
        m_text += ':';
        m_text += scalar(value);
        return *this;
    }
    // The value is appended without escaping or checking, so it must be one complete JSON value.
    // It lets nested records keep their field order, which they would lose as QJsonObject values
    // passed to add().
    OrderedObject& addRaw(const char* key, const QByteArray& json)
    {
        m_text += m_text.isEmpty() ? '{' : ',';
        m_text += scalar(QString::fromLatin1(key));
        m_text += ':';
        m_text += json;
        return *this;
    }
    // The closing brace is added to a copy and m_text stays open. With no members there is no
    // opening brace either, so the empty object is written whole.
    QByteArray finish() const { return m_text.isEmpty() ? QByteArray("{}") : m_text + '}'; }

    static QByteArray scalar(const QJsonValue& value)
    {
        // QJsonDocument writes only arrays and objects; take the element out of a one-array.
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        // Drops the enclosing brackets: ["a"] has 5 bytes, and the 3 from offset 1 are "a" with
        // its quotes. This relies on the compact form, which adds no white space around them.
        return array.mid(1, array.size() - 2);
    }

private:
    // The object's text so far, without its closing brace.
    QByteArray m_text;
};

// A 32-bit float written with its own shortest digits (0.1f reads 0.1, not 0.100000001).
double shortestFloat(float value)
{
    // The shortest form of a float fits well within 32 characters, so the result of to_chars is
    // used without an error check.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // Preset to the plainly widened value, which from_chars leaves alone if it cannot convert the
    // digits.
    double out = value;
    std::from_chars(buffer, result.ptr, out);
    return out;
}

QJsonArray stringArray(const QStringList& list)
{
    QJsonArray array;
    for (const QString& s : list) {
        array.append(s);
    }
    return array;
}

// Marked noreturn so that callers can go straight on to use the checked value without a return of
// their own.
[[noreturn]] void fail(const QString& what)
{
    throw DecodingError(what);
}

// JSON null and an undefined value count as wrong types too. The type name serves only the
// message.
QJsonObject requireObject(const QJsonValue& value, const char* type)
{
    if (!value.isObject()) {
        fail(QStringLiteral("typeMismatch: expected an object for %1").arg(QLatin1String(type)));
    }
    return value.toObject();
}

// Checks presence only: a key whose value is null passes here and is turned down by the caller's
// type check, so it is reported as a mismatch and not as a missing key.
QJsonValue require(const QJsonObject& object, const char* key)
{
    const auto it = object.constFind(QLatin1String(key));
    if (it == object.constEnd()) {
        fail(QStringLiteral("keyNotFound: \"%1\"").arg(QLatin1String(key)));
    }
    return *it;
}

// `expected` carries its own article, as in "a string", because it is placed directly after "is
// not".
[[noreturn]] void mismatch(const char* key, const char* expected)
{
    fail(QStringLiteral("typeMismatch: \"%1\" is not %2")
             .arg(QLatin1String(key), QLatin1String(expected)));
}

QString requireString(const QJsonObject& object, const char* key)
{
    const QJsonValue v = require(object, key);
    if (!v.isString()) {
        mismatch(key, "a string");
    }
    return v.toString();
}

// Whole numbers pass as well, since Qt reports any JSON number as a double.
double requireNumber(const QJsonObject& object, const char* key)
{
    const QJsonValue v = require(object, key);
    if (!v.isDouble()) {
        mismatch(key, "a number");
    }
    return v.toDouble();
}

bool requireBool(const QJsonObject& object, const char* key)
{
    const QJsonValue v = require(object, key);
    if (!v.isBool()) {
        mismatch(key, "a Boolean");
    }
    return v.toBool();
}

// Absent counts as false.
bool optionalBool(const QJsonObject& object, const char* key)
{
    // value() gives undefined for a missing key, but an explicit null is a different value and
    // fails the Boolean check below.
    const QJsonValue v = object.value(QLatin1String(key));
    if (v.isUndefined()) {
        return false;
    }
    if (!v.isBool()) {
        mismatch(key, "a Boolean");
    }
    return v.toBool();
}

QUuid uuidFrom(const QJsonValue& v, const char* key)
{
    const QUuid id = v.isString() ? QUuid::fromString(v.toString()) : QUuid();
    // A failed parse also returns the null UUID, so the text decides which it was: the canonical
    // all-zero text is accepted, "abc" is not. A value that is no string ends here too, because
    // its toString() is empty.
    if (id.isNull() && v.toString() != QLatin1String("00000000-0000-0000-0000-000000000000")) {
        fail(QStringLiteral("dataCorrupted: \"%1\" is not a UUID").arg(QLatin1String(key)));
    }
    return id;
}

QDateTime dateFrom(const QJsonValue& v, const char* key)
{
    if (!v.isString()) {
        mismatch(key, "a string");
    }
    const QDateTime date = QDateTime::fromString(v.toString(), Qt::ISODate);
    // Qt's ISO parser also takes a date alone, such as "2024-05-01"; requiring the 'T' turns that
    // away.
    if (!date.isValid() || !v.toString().contains(QLatin1Char('T'))) {
        fail(QStringLiteral("dataCorrupted: \"%1\" is not an ISO 8601 date")
                 .arg(QLatin1String(key)));
    }
    // Offsets are folded into UTC, so 12:00:00+02:00 becomes 10:00:00 UTC. Text without an offset
    // is read as local time first.
    return date.toUTC();
}

QUrl urlFrom(const QJsonValue& v, const char* key)
{
    if (!v.isString()) {
        mismatch(key, "a string");
    }
    // Strict mode refuses malformed text, such as a stray percent sign, where the default tolerant
    // mode would repair it.
    const QUrl url(v.toString(), QUrl::StrictMode);
    if (!url.isValid() || v.toString().isEmpty()) {
        fail(QStringLiteral("dataCorrupted: \"%1\" is not a URL").arg(QLatin1String(key)));
    }
    return url;
}

// One element of another type fails the whole list; an empty array is valid and gives an empty
// list.
QStringList stringListFrom(const QJsonObject& object, const char* key)
{
    const QJsonValue v = require(object, key);
    if (!v.isArray()) {
        mismatch(key, "an array");
    }
    QStringList out;
    for (const QJsonValue& element : v.toArray()) {
        if (!element.isString()) {
            mismatch(key, "an array of strings");
        }
        out.append(element.toString());
    }
    return out;
}

// Written percent-encoded so that the strict parser in urlFrom can read it back.
QString urlText(const QUrl& url)
{
    return QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded));
}

} // namespace

// Converting to UTC first makes the text end in 'Z'. Fractions of a second are dropped, so
// 10:00:00.750 is written as 10:00:00Z and does not come back equal.
QString dateText(const QDateTime& date)
{
    return date.toUTC().toString(Qt::ISODate);
}

// Upper case matters only for the written form; uuidFrom reads either case.
QString uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// The raw value must be one that sourceFromRawValue recognises, since reading goes through it.
QJsonValue toJson(TranscriptSegment::Source value)
{
    return rawValue(value);
}

// Insertion order has no effect on a QJsonObject; encode is the route for text in field order.
QJsonObject toJson(const Recording& r)
{
    return QJsonObject{{QStringLiteral("id"), uuidText(r.id)},
                       {QStringLiteral("title"), r.title},
                       {QStringLiteral("startedAt"), dateText(r.startedAt)},
                       {QStringLiteral("endedAt"), dateText(r.endedAt)},
                       {QStringLiteral("micAudioURL"), urlText(r.micAudioURL)},
                       {QStringLiteral("systemAudioURL"), urlText(r.systemAudioURL)},
                       {QStringLiteral("createdAt"), dateText(r.createdAt)}};
}

QJsonObject toJson(const TranscriptSegment& s)
{
    QJsonObject o{{QStringLiteral("id"), uuidText(s.id)},
                  {QStringLiteral("recordingID"), uuidText(s.recordingID)},
                  {QStringLiteral("source"), rawValue(s.source)},
                  {QStringLiteral("startSec"), s.startSec},
                  {QStringLiteral("endSec"), s.endSec},
                  {QStringLiteral("text"), s.text},
                  {QStringLiteral("isFinal"), s.isFinal}};
    // Written only when set, so that unmarked segments keep their documented form.
    if (s.isEcho) {
        o.insert(QStringLiteral("isEcho"), true);
    }
    return o;
}

QJsonObject toJson(const ActionItem& item)
{
    QJsonObject o{{QStringLiteral("title"), item.title}};
    // An absent optional leaves its key out instead of writing null; the reader takes both as
    // absent.
    if (item.assignee) {
        o.insert(QStringLiteral("assignee"), *item.assignee);
    }
    if (item.dueDate) {
        o.insert(QStringLiteral("dueDate"), dateText(*item.dueDate));
    }
    return o;
}

QJsonObject toJson(const SummaryDocument& d)
{
    QJsonArray items;
    for (const ActionItem& item : d.actionItems) {
        items.append(toJson(item));
    }
    return QJsonObject{{QStringLiteral("recordingID"), uuidText(d.recordingID)},
                       {QStringLiteral("overview"), d.overview},
                       {QStringLiteral("decisions"), stringArray(d.decisions)},
                       {QStringLiteral("actionItems"), items},
                       {QStringLiteral("openQuestions"), stringArray(d.openQuestions)},
                       {QStringLiteral("reviewItems"), stringArray(d.reviewItems)},
                       {QStringLiteral("generatedAt"), dateText(d.generatedAt)}};
}

// The levels go through shortestFloat because a JSON number is a double, and plain widening would
// show the float's rounding error. elapsedSec is written directly.
QJsonObject toJson(const AudioLevelSnapshot& s)
{
    return QJsonObject{{QStringLiteral("elapsedSec"), s.elapsedSec},
                       {QStringLiteral("micRMS"), shortestFloat(s.micRMS)},
                       {QStringLiteral("micPeak"), shortestFloat(s.micPeak)},
                       {QStringLiteral("systemRMS"), shortestFloat(s.systemRMS)},
                       {QStringLiteral("systemPeak"), shortestFloat(s.systemPeak)}};
}

QByteArray encode(const Recording& r)
{
    return OrderedObject()
        .add("id", uuidText(r.id))
        .add("title", r.title)
        .add("startedAt", dateText(r.startedAt))
        .add("endedAt", dateText(r.endedAt))
        .add("micAudioURL", urlText(r.micAudioURL))
        .add("systemAudioURL", urlText(r.systemAudioURL))
        .add("createdAt", dateText(r.createdAt))
        .finish();
}

QByteArray encode(const TranscriptSegment& s)
{
    OrderedObject o;
    o.add("id", uuidText(s.id))
        .add("recordingID", uuidText(s.recordingID))
        .add("source", rawValue(s.source))
        .add("startSec", s.startSec)
        .add("endSec", s.endSec)
        .add("text", s.text)
        .add("isFinal", s.isFinal);
    // Must follow the same rule as toJson: the key appears only when true, and optionalBool
    // restores false from its absence.
    if (s.isEcho) {
        o.add("isEcho", true);
    }
    return o.finish();
}

QByteArray encode(const ActionItem& item)
{
    OrderedObject o;
    o.add("title", item.title);
    if (item.assignee) {
        o.add("assignee", *item.assignee);
    }
    if (item.dueDate) {
        o.add("dueDate", dateText(*item.dueDate));
    }
    return o.finish();
}

// The items are joined by hand from encode(ActionItem) and added raw, because a QJsonArray of
// objects would come out with sorted keys. The string lists have no keys and can go through add().
QByteArray encode(const SummaryDocument& d)
{
    QByteArray items = "[";
    for (qsizetype i = 0; i < d.actionItems.size(); ++i) {
        // The comma goes before every item but the first, so no items give [] and two give
        // [{...},{...}].
        items += (i ? "," : "") + encode(d.actionItems[i]);
    }
    items += ']';
    return OrderedObject()
        .add("recordingID", uuidText(d.recordingID))
        .add("overview", d.overview)
        .add("decisions", stringArray(d.decisions))
        .addRaw("actionItems", items)
        .add("openQuestions", stringArray(d.openQuestions))
        .add("reviewItems", stringArray(d.reviewItems))
        .add("generatedAt", dateText(d.generatedAt))
        .finish();
}

QByteArray encode(const AudioLevelSnapshot& s)
{
    return OrderedObject()
        .add("elapsedSec", s.elapsedSec)
        .add("micRMS", shortestFloat(s.micRMS))
        .add("micPeak", shortestFloat(s.micPeak))
        .add("systemRMS", shortestFloat(s.systemRMS))
        .add("systemPeak", shortestFloat(s.systemPeak))
        .finish();
}

QJsonValue parse(const QByteArray& text)
{
    QJsonParseError error;
    // Wrap so that any JSON value, not only objects and arrays, can be read.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]", &error);
    // The size check catches what the added brackets would let through: empty input becomes []
    // with no element, and "1,2" becomes [1,2] with two.
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
        fail(QStringLiteral("dataCorrupted: the given data was not valid JSON (%1)")
                 .arg(error.errorString()));
    }
    return doc.array().at(0);
}

template <> TranscriptSegment::Source fromJson<TranscriptSegment::Source>(const QJsonValue& value)
{
    // A value of another type becomes nullopt, so it and an unknown name share the one failure
    // path below; only the message tells them apart.
    const auto source = value.isString() ? sourceFromRawValue(value.toString()) : std::nullopt;
    if (!source) {
        fail(QStringLiteral("dataCorrupted: cannot initialize Source from %1")
                 .arg(value.isString() ? debugQuoted(value.toString())
                                       : QStringLiteral("a non-string")));
    }
    return *source;
}

template <> Recording fromJson<Recording>(const QJsonValue& value)
{
    const QJsonObject o = requireObject(value, "Recording");
    // The values fill the struct by position, so their order must match the member order of
    // Recording. Braced initialisers run left to right, so the first bad field in this order is
    // the one reported.
    return Recording{uuidFrom(require(o, "id"), "id"),
                     requireString(o, "title"),
                     dateFrom(require(o, "startedAt"), "startedAt"),
                     dateFrom(require(o, "endedAt"), "endedAt"),
                     urlFrom(require(o, "micAudioURL"), "micAudioURL"),
                     urlFrom(require(o, "systemAudioURL"), "systemAudioURL"),
                     dateFrom(require(o, "createdAt"), "createdAt")};
}

template <> TranscriptSegment fromJson<TranscriptSegment>(const QJsonValue& value)
{
    const QJsonObject o = requireObject(value, "TranscriptSegment");
    // Filled by position as well; isEcho comes last and is the only optional key.
    return TranscriptSegment{uuidFrom(require(o, "id"), "id"),
                             uuidFrom(require(o, "recordingID"), "recordingID"),
                             fromJson<TranscriptSegment::Source>(require(o, "source")),
                             requireNumber(o, "startSec"),
                             requireNumber(o, "endSec"),
                             requireString(o, "text"),
                             requireBool(o, "isFinal"),
                             optionalBool(o, "isEcho")};
}

template <> ActionItem fromJson<ActionItem>(const QJsonValue& value)
{
    const QJsonObject o = requireObject(value, "ActionItem");
    ActionItem item{requireString(o, "title"), std::nullopt, std::nullopt};
    const QJsonValue assignee = o.value(QStringLiteral("assignee"));
    // Absent and null both leave the assignee unset, while an empty string is kept as a set value.
    if (!assignee.isUndefined() && !assignee.isNull()) {
        if (!assignee.isString()) {
            mismatch("assignee", "a string");
        }
        item.assignee = assignee.toString();
    }
    const QJsonValue due = o.value(QStringLiteral("dueDate"));
    if (!due.isUndefined() && !due.isNull()) {
        item.dueDate = dateFrom(due, "dueDate");
    }
    return item;
}

template <> SummaryDocument fromJson<SummaryDocument>(const QJsonValue& value)
{
    const QJsonObject o = requireObject(value, "SummaryDocument");
    const QJsonValue items = require(o, "actionItems");
    if (!items.isArray()) {
        mismatch("actionItems", "an array");
    }
    QList<ActionItem> actionItems;
    // An error in one item propagates and fails the whole document; items keep their array order.
    for (const QJsonValue& item : items.toArray()) {
        actionItems.append(fromJson<ActionItem>(item));
    }
    return SummaryDocument{uuidFrom(require(o, "recordingID"), "recordingID"),
                           requireString(o, "overview"),
                           stringListFrom(o, "decisions"),
                           actionItems,
                           stringListFrom(o, "openQuestions"),
                           stringListFrom(o, "reviewItems"),
                           dateFrom(require(o, "generatedAt"), "generatedAt")};
}

template <> AudioLevelSnapshot fromJson<AudioLevelSnapshot>(const QJsonValue& value)
{
    const QJsonObject o = requireObject(value, "AudioLevelSnapshot");
    // Levels are narrowed back to float, and no range is checked. Whole numbers such as 0 are
    // accepted for each field.
    return AudioLevelSnapshot{requireNumber(o, "elapsedSec"), float(requireNumber(o, "micRMS")),
                              float(requireNumber(o, "micPeak")),
                              float(requireNumber(o, "systemRMS")),
                              float(requireNumber(o, "systemPeak"))};
}

} // namespace ql::json
