/*
 * Stores which transcript segment backs each item of a summary, and which action items are done.
 * Evidence is keyed by recording row, list name and position in the list, so it fits only the
 * summary it was computed from: refresh() must run again when the summary or the segments change.
 * Done marks are keyed by title instead, and refresh() leaves them alone. openActionItems() brings
 * both together with the action items decoded from the summaries' JSON column.
 */
#include "EvidenceRows.h"

#include "EntityConversions.h"
#include "StoreConnection.h"

#include "summarykit/EvidenceMatch.h"

#include <QHash>
#include <QSet>
#include <QSqlQuery>

#include <algorithm>
#include <array>

namespace ql::datastore::EvidenceRows {
namespace {

// These names are the stored values of listRaw, and both directions of the conversion use this
// table. Renaming one makes load() skip the rows already written, and openActionItems() also
// spells 'actionItems' out in its SQL.
constexpr std::array<std::pair<SummaryList, const char*>, 4> kListNames{{
    {SummaryList::decisions, "decisions"},
    {SummaryList::actionItems, "actionItems"},
    {SummaryList::openQuestions, "openQuestions"},
    {SummaryList::reviewItems, "reviewItems"},
}};

QString listRaw(SummaryList list)
{
    for (const auto& [value, name] : kListNames) {
        if (value == list) {
            return QString::fromLatin1(name);
        }
    }
    return {};
}

std::optional<SummaryList> listFrom(const QString& raw)
{
    for (const auto& [value, name] : kListNames) {
        if (raw == QLatin1String(name)) {
            return value;
        }
    }
    return std::nullopt;
}

// The order is the enum's numeric order, so rearranging SummaryList changes the order of load()'s
// result.
int listOrder(SummaryList list)
{
    return int(list);
}

} // namespace

// `owner` is the key of the recordings row (pk), not the recording's UUID.
void clear(StoreConnection& db, const QVariant& owner)
{
    db.write(QStringLiteral("DELETE FROM summaryEvidence WHERE recording = ?"), {owner});
}

void refresh(StoreConnection& db, const QVariant& owner,
             const std::optional<SummaryDocument>& summary,
             const QList<TranscriptSegment>& segments)
{
    // Clearing comes before the early return, so a recording that lost its summary or transcript
    // keeps no old rows, and positions from an earlier summary cannot mix with the new ones.
    clear(db, owner);
    if (!summary || segments.isEmpty()) {
        return;
    }
    QSqlQuery insert = db.prepareWrite(
        QStringLiteral("INSERT INTO summaryEvidence (listRaw, itemIndex, segmentID, startSec,"
                       " score, recording) VALUES (?, ?, ?, ?, ?, ?)"));
    for (const ItemEvidence& e : evidence::matchSummary(*summary, segments)) {
        // The values follow the column order of the INSERT above. An item with no matching segment
        // still gets a row with its score, with NULL for the segment.
        StoreConnection::execPrepared(
            insert,
            {listRaw(e.list), e.index, e.segmentID ? QVariant(idText(*e.segmentID)) : QVariant(),
             e.startSec ? realValue(*e.startSec) : QVariant(), e.score, owner});
    }
}

QList<ItemEvidence> load(StoreConnection& db, const QUuid& recordingID)
{
    QSqlQuery q = db.fetch(QStringLiteral("SELECT e.listRaw, e.itemIndex, e.segmentID, e.startSec,"
                                          " e.score FROM summaryEvidence e JOIN recordings r"
                                          " ON e.recording = r.pk WHERE r.id = ?"),
                           {idText(recordingID)});
    QList<ItemEvidence> out;
    while (q.next()) {
        const std::optional<SummaryList> list = listFrom(q.value(0).toString());
        if (!list) {
            continue; // a list this program does not know
        }
        ItemEvidence e{*list, q.value(1).toInt(), std::nullopt, std::nullopt,
                       q.value(4).toDouble()};
        if (!q.value(2).isNull()) {
            e.segmentID = QUuid::fromString(q.value(2).toString());
            // realValue() writes NaN as NULL, so a matched segment with such a start reads back as
            // 0.0. Without a segment both fields stay empty.
            e.startSec = q.value(3).isNull() ? 0.0 : realFrom(q.value(3));
        }
        out.append(e);
    }
    // The query sets no order, and sorting by the stored names would be alphabetical, so the rows
    // are ordered here by list and then by position.
    std::sort(out.begin(), out.end(), [](const ItemEvidence& a, const ItemEvidence& b) {
        return std::pair(listOrder(a.list), a.index) < std::pair(listOrder(b.list), b.index);
    });
    return out;
}

QList<OpenActionItem> openActionItems(StoreConnection& db)
{
    // Done titles per recording row. A mark applies to the title, so two items with the same title
    // in one recording are both hidden by it.
    QHash<qint64, QSet<QString>> done;
    {
        QSqlQuery q = db.fetch(QStringLiteral("SELECT recording, title FROM actionItemsDone"));
        while (q.next()) {
            done[q.value(0).toLongLong()].insert(q.value(1).toString());
        }
    }
    // Position alone identifies an item within a recording here because the query keeps a single
    // list. Unmatched items are left out and simply find no entry below.
    QHash<std::pair<qint64, int>, ItemEvidence> where;
    {
        QSqlQuery q = db.fetch(
            QStringLiteral("SELECT recording, itemIndex, segmentID, startSec FROM summaryEvidence"
                           " WHERE listRaw = 'actionItems' AND segmentID IS NOT NULL"));
        while (q.next()) {
            ItemEvidence e;
            e.segmentID = QUuid::fromString(q.value(2).toString());
            e.startSec = q.value(3).isNull() ? 0.0 : realFrom(q.value(3));
            where.insert({q.value(0).toLongLong(), q.value(1).toInt()}, e);
        }
    }
    // The inner join drops recordings without a summary; pk settles the order of recordings that
    // started at the same time.
    QSqlQuery q = db.fetch(
        QStringLiteral("SELECT r.pk, r.id, r.title, r.startedAt, m.actionItemsJSON FROM summaries m"
                       " JOIN recordings r ON m.recording = r.pk ORDER BY r.startedAt DESC, r.pk"));
    QList<OpenActionItem> out;
    while (q.next()) {
        const qint64 key = q.value(0).toLongLong();
        const QList<ActionItem> items = decodeActionItems(q.value(4).toString());
        const QSet<QString> doneTitles = done.value(key);
        // `i` counts done items too, because evidence rows hold positions in the full list: with
        // three items and the first one done, the results carry 1 and 2.
        for (int i = 0; i < items.size(); ++i) {
            if (doneTitles.contains(items.at(i).title)) {
                continue;
            }
            OpenActionItem open{QUuid::fromString(q.value(1).toString()),
                                q.value(2).toString(),
                                dateFrom(q.value(3)),
                                i,
                                items.at(i),
                                std::nullopt,
                                std::nullopt};
            if (const auto it = where.constFind({key, i}); it != where.constEnd()) {
                open.segmentID = it->segmentID;
                open.startSec = it->startSec;
            }
            out.append(open);
        }
    }
    return out;
}

void setDone(StoreConnection& db, const QVariant& owner, const QString& title, bool done)
{
    // Marking twice changes nothing, and neither does unmarking a title that has no mark. The
    // conflict clause relies on a unique key over recording and title. textValue() is used in both
    // branches so that a null title is stored and deleted under the same text.
    if (done) {
        db.write(QStringLiteral("INSERT INTO actionItemsDone (title, recording) VALUES (?, ?)"
                                " ON CONFLICT(recording, title) DO NOTHING"),
                 {textValue(title), owner});
    } else {
        db.write(QStringLiteral("DELETE FROM actionItemsDone WHERE recording = ? AND title = ?"),
                 {owner, textValue(title)});
    }
}

} // namespace ql::datastore::EvidenceRows
