/*
 * Checks the conversions between records and the rows of the store, in both directions. A record
 * is turned into an entity, the stored columns are inspected, and the entity is turned back to see
 * what survives. Reading is lenient for a segment's source, which falls back to the microphone,
 * but strict for the JSON columns, where unreadable text throws DecodingError. Missing dates and
 * numbers travel as null.
 */
#include "StoreFixture.h"

#include "datastore/EntityConversions.h"

#include "contracts/AppPaths.h"
#include "contracts/QuorumError.h"

#include <cmath>

using namespace ql;
using namespace ql::datastore;
using ql::test::StoreTest;

namespace {
class EntityConversionsTest : public StoreTest
{};
} // namespace

// A path inside the root loses the root when stored and gets it back when read, so stored rows do
// not depend on where the root lies. A path outside is kept whole.
TEST_F(EntityConversionsTest, FilePathsAreStoredRelativeToTheRecordingsRootWhenInside)
{
    const QString root = rootPath();
    const QString outside = home() + QStringLiteral("/elsewhere/mic.m4a");
    struct Case
    {
        QString file;
        QString stored;
        QString readBack;
    };
    // The second case shows that the path is cleaned before it is stored: "ABC/x/../system.m4a"
    // becomes "ABC/system.m4a".
    const Case cases[] = {
        {root + QStringLiteral("/ABC/mic.m4a"), QStringLiteral("ABC/mic.m4a"),
         root + QStringLiteral("/ABC/mic.m4a")},
        {root + QStringLiteral("/ABC/x/../system.m4a"), QStringLiteral("ABC/system.m4a"),
         root + QStringLiteral("/ABC/system.m4a")},
        {outside, outside, outside},
        // Continues the root's last component without a "/": outside the root.
        {root + QStringLiteral("X/mic.m4a"), root + QStringLiteral("X/mic.m4a"),
         root + QStringLiteral("X/mic.m4a")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        // One file serves as both microphone and system audio, so each case checks both columns.
        const Recording r{QUuid::createUuid(),         QStringLiteral("t"),         at(10), at(11),
                          QUrl::fromLocalFile(c.file), QUrl::fromLocalFile(c.file), at(11)};
        const RecordingEntity row = makeRecordingEntity(r);
        EXPECT_EQ(row.micRelativePath, c.stored);
        EXPECT_EQ(row.systemRelativePath, c.stored);
        StoredPathReader paths;
        const Recording back = toRecording(row, paths);
        EXPECT_EQ(back.micAudioURL, QUrl::fromLocalFile(c.readBack));
        EXPECT_EQ(back.id, r.id);
        EXPECT_EQ(back.startedAt, r.startedAt);
    }
}

TEST_F(EntityConversionsTest, OnlyTheExactRawValueSystemReadsAsSystem)
{
    // The match is exact: other letter case or a trailing blank already makes it the microphone.
    // The JSON decoder differs and rejects an unknown source.
    const struct
    {
        const char* raw;
        TranscriptSegment::Source source;
    } cases[] = {
        {"system", TranscriptSegment::Source::system}, {"mic", TranscriptSegment::Source::mic},
        {"", TranscriptSegment::Source::mic},          {"System", TranscriptSegment::Source::mic},
        {"SYSTEM", TranscriptSegment::Source::mic},    {"system ", TranscriptSegment::Source::mic}};
    const QUuid owner = QUuid::createUuid();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const SegmentEntity row{
            QUuid::createUuid(), QString::fromLatin1(c.raw), 1, 2, QStringLiteral("t"), true};
        // The row does not carry the id of its recording, so the caller has to supply the owner.
        const TranscriptSegment s = toSegment(row, owner);
        EXPECT_EQ(s.source, c.source);
        EXPECT_EQ(s.recordingID, owner);
    }
    EXPECT_EQ(
        makeSegmentEntity(segment(owner, 0, QStringLiteral("x"), TranscriptSegment::Source::system))
            .sourceRaw,
        QStringLiteral("system"));
    EXPECT_EQ(makeSegmentEntity(segment(owner, 0, QStringLiteral("x"))).sourceRaw,
              QStringLiteral("mic"));
}

TEST_F(EntityConversionsTest, SummaryColumnsRoundTripAsJsonArrays)
{
    const QUuid id = QUuid::createUuid();
    const SummaryDocument empty{id, QStringLiteral("o"), {}, {}, {}, {}, at(12)};
    const SummaryEntity emptyRow = makeSummaryEntity(empty);
    for (const QString& column : {emptyRow.decisionsJSON, emptyRow.actionItemsJSON,
                                  emptyRow.openQuestionsJSON, emptyRow.reviewItemsJSON}) {
        // An empty list must be written as "[]", because the decoder throws on an empty string.
        EXPECT_EQ(column, QStringLiteral("[]"));
    }
    EXPECT_EQ(toSummary(emptyRow), empty);

    const SummaryDocument full{
        id,
        QStringLiteral("概要"),
        {QStringLiteral("決定 \"引用\""), QStringLiteral("b\\c")},
        {ActionItem{QStringLiteral("報告書"), QStringLiteral("佐藤"), at(9, 30, 750)},
         ActionItem{QStringLiteral("only title"), std::nullopt, std::nullopt}},
        {QStringLiteral("q?")},
        {QStringLiteral("r1"), QStringLiteral("r2")},
        at(12)};
    const SummaryEntity row = makeSummaryEntity(full);
    // The due date is 09:30:00.750 and is written without its fraction; the second item leaves out
    // the keys it has no value for.
    EXPECT_EQ(row.actionItemsJSON, QStringLiteral("[{\"title\":\"報告書\",\"assignee\":\"佐藤\","
                                                  "\"dueDate\":\"2026-03-02T09:30:00Z\"},"
                                                  "{\"title\":\"only title\"}]"));
    const SummaryDocument back = toSummary(row);
    // The lists are compared one by one because the documents as a whole differ by the lost
    // fraction.
    EXPECT_EQ(back.decisions, full.decisions);
    EXPECT_EQ(back.openQuestions, full.openQuestions);
    EXPECT_EQ(back.reviewItems, full.reviewItems);
    ASSERT_EQ(back.actionItems.size(), 2);
    EXPECT_EQ(back.actionItems[0].dueDate, at(9, 30)) << "the fraction of a second is lost";
    EXPECT_EQ(back.actionItems[1], full.actionItems[1]);
}

TEST_F(EntityConversionsTest, UnreadableJsonColumnsThrowDecodingError)
{
    // Neither "null" nor "{}" counts as an empty list, and one element that is not a string spoils
    // the whole column.
    for (const char* text : {"", "garbage", "{}", "null", "\"[]\"", "[1]", "[\"a\",", "[null]"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeStringArray(QString::fromUtf8(text)), DecodingError);
    }
    for (const char* text : {"garbage", "[\"a\"]", "[{\"assignee\":\"x\"}]", "[{\"title\":1}]",
                             "[{\"title\":\"t\",\"dueDate\":\"tomorrow\"}]"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeActionItems(QString::fromUtf8(text)), DecodingError);
    }
    // The first unreadable column in decoding order is the one reported.
    SummaryEntity row =
        makeSummaryEntity(SummaryDocument{QUuid::createUuid(), {}, {}, {}, {}, {}, at(1)});
    // Both columns are bad in different ways: this one is valid JSON of the wrong type, the next
    // is no JSON. The typeMismatch text below therefore shows that the open questions are decoded
    // first.
    row.openQuestionsJSON = QStringLiteral("[1]");
    row.reviewItemsJSON = QStringLiteral("not json");
    try {
        toSummary(row);
        // Reached only if nothing was thrown, which would otherwise let the test pass without a
        // check.
        FAIL() << "expected a DecodingError";
    } catch (const DecodingError& e) {
        EXPECT_TRUE(e.describe().startsWith(QStringLiteral("typeMismatch")))
            << e.describe().toStdString();
    }
}

TEST_F(EntityConversionsTest, InvalidDatesAndNaNAreStoredAsNull)
{
    EXPECT_TRUE(dateValue(QDateTime()).isNull());
    EXPECT_FALSE(dateFrom(dateValue(QDateTime())).isValid());
    // Unlike dates inside the JSON columns, a date column keeps the 123 ms.
    EXPECT_EQ(dateFrom(dateValue(at(10, 0, 123))), at(10, 0, 123))
        << "milliseconds are kept in date columns";
    EXPECT_TRUE(realValue(std::nan("")).isNull());
    // NaN is unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(realFrom(realValue(std::nan("")))));
    EXPECT_EQ(realFrom(realValue(-0.25)), -0.25);
}
