/*
 * Exercises the repository's reads and writes against a real SQLite store: listing, search,
 * transcripts, minutes and the errors they raise. The tests mostly write through the repository
 * and read back through it, and go to the tables with raw SQL where the stored form or a leftover
 * row matters. A recording has to exist before its transcript or minutes can be saved, and
 * deleting it takes both along. Lists come newest first and transcripts by start time, so the
 * expected values depend on the start times given.
 */
#include "StoreFixture.h"

#include "contracts/QuorumError.h"
#include "contracts/RepositoryError.h"

#include <QDir>
#include <QStringList>

#include <cmath>
#include <functional>

using namespace ql;
using ql::test::await;
using ql::test::StoreTest;

namespace {

class RecordingRepositoryTest : public StoreTest
{
protected:
    // Reduces a result to its titles in the order returned, so one comparison covers both which
    // recordings came back and how they are sorted.
    QStringList titles(const QList<Recording>& recordings)
    {
        QStringList out;
        for (const Recording& r : recordings) {
            out.append(r.title);
        }
        return out;
    }
    QStringList titles(const QList<SearchHit>& hits)
    {
        QStringList out;
        for (const SearchHit& hit : hits) {
            out.append(hit.recording.title);
        }
        return out;
    }

    // Three recordings started at 10:00, 11:00 and 12:00, created out of order.
    void createThree()
    {
        for (int hour : {11, 10, 12}) {
            // The 250 ms make a store that keeps whole seconds fail the comparison after
            // reopening.
            const Recording r = makeRecording(QStringLiteral("%1:00").arg(hour), at(hour, 0, 250));
            await(repo().create(r));
            m_created.append(r);
        }
    }

    // In order of creation, not of time: index 0 is the 11:00 recording, 1 is 10:00 and 2 is
    // 12:00.
    QList<Recording> m_created;
};

} // namespace

TEST_F(RecordingRepositoryTest, RecordingsSurviveANewRepositoryObject)
{
    createThree();
    // Below the home folder but not below the recordings root, so it cannot be stored as a path
    // relative to the root.
    const QString outside = home() + QStringLiteral("/elsewhere/mic.m4a");
    Recording moved = makeRecording(QStringLiteral("moved"), at(8));
    moved.micAudioURL = QUrl::fromLocalFile(outside);
    await(repo().create(moved));

    reopen();
    const QList<Recording> listed = await(repo().list(std::nullopt, std::nullopt));
    // The moved recording was created last but started at 8:00, so it closes the list: the start
    // time decides, not the order of creation.
    EXPECT_EQ(titles(listed), (QStringList{"12:00", "11:00", "10:00", "moved"}));
    for (const Recording& r : m_created) {
        EXPECT_EQ(await(repo().get(r.id)), std::optional<Recording>(r))
            << "every field comes back, dates to the ms";
    }
    EXPECT_EQ(await(repo().get(moved.id))->micAudioURL, QUrl::fromLocalFile(outside));
    EXPECT_EQ(await(repo().get(QUuid::createUuid())), std::nullopt);

    // What is in the file: paths below the root without a leading "/", the outside one absolute.
    const QString dirName =
        m_created[0].micAudioURL.toLocalFile().section(QLatin1Char('/'), -2, -2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT micRelativePath FROM recordings WHERE id = ?"),
                     {m_created[0].id.toString(QUuid::WithoutBraces).toUpper()}),
              QVariant(dirName + QStringLiteral("/mic.m4a")));
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT micRelativePath FROM recordings WHERE title = 'moved'")),
        QVariant(outside));
}

TEST_F(RecordingRepositoryTest, ListPagesNewestFirst)
{
    EXPECT_TRUE(await(repo().list(std::nullopt, std::nullopt)).isEmpty());
    EXPECT_TRUE(await(repo().listWithStatus(std::nullopt, std::nullopt)).isEmpty());
    createThree();
    const struct
    {
        std::optional<int> limit;
        std::optional<int> offset;
        // The offset counts from the newest. With limit 2 and offset 1, 12:00 is skipped and 11:00
        // and 10:00 are returned. An offset must also work without a limit, which SQLite's syntax
        // does not allow by itself. Negative values give an empty list here, although SQLite reads
        // a negative LIMIT as no limit, so they cannot simply be passed through.
        QStringList expected;
    } cases[] = {
        {2, 1, {"11:00", "10:00"}},
        {std::nullopt, std::nullopt, {"12:00", "11:00", "10:00"}},
        {1, std::nullopt, {"12:00"}},
        {std::nullopt, 2, {"10:00"}},
        {0, std::nullopt, {}},
        {5, 3, {}},
        {-1, -4, {}},
    };
    for (const auto& c : cases) {
        // The -99 only labels an unset value in the failure message, and no case uses it as input.
        SCOPED_TRACE(testing::Message() << c.limit.value_or(-99) << "/" << c.offset.value_or(-99));
        EXPECT_EQ(titles(await(repo().list(c.limit, c.offset))), c.expected);
        QStringList statusTitles;
        // The list with status must page exactly like the plain one, so both are held to the same
        // expected titles.
        for (const RecordingStatusRow& row : await(repo().listWithStatus(c.limit, c.offset))) {
            statusTitles.append(row.recording.title);
        }
        EXPECT_EQ(statusTitles, c.expected);
    }
}

TEST_F(RecordingRepositoryTest, SearchMatchesLowerCasedSubstringsOfTitles)
{
    const QStringList stored{"Weekly sync", "Budget review", "Ärger im Team", "100% done_final",
                             "NoSpaces"};
    for (int i = 0; i < stored.size(); ++i) {
        // Start times rise from 10:00 to 14:00 in the order stored, so results come back in the
        // reverse of that order.
        await(repo().create(makeRecording(stored[i], at(10 + i))));
    }
    const struct
    {
        const char* query;
        // The query is plain text, not a pattern: "%" and "_" match only themselves. As a LIKE
        // pattern "b%t" would match "Budget", but here it finds nothing. Spaces count too: a
        // single one leaves out "NoSpaces", and "sync " is not trimmed to fit "Weekly sync".
        // "ÄRGER" needs case folding beyond ASCII, which SQLite's built-in lower() does not do by
        // default.
        QStringList expected;
    } cases[] = {
        {"", {"NoSpaces", "100% done_final", "Ärger im Team", "Budget review", "Weekly sync"}},
        {"WEEKLY", {"Weekly sync"}},
        {" ", {"100% done_final", "Ärger im Team", "Budget review", "Weekly sync"}},
        {"ÄRGER", {"Ärger im Team"}},
        {"%", {"100% done_final"}},
        {"_", {"100% done_final"}},
        {"e_f", {"100% done_final"}},
        {"b%t", {}},
        {"sync ", {}},
        {"'; DROP TABLE recordings; --", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(titles(await(repo().search(QString::fromUtf8(c.query)))), c.expected);
    }
    // All recordings are still there, so the query holding SQL was treated as text and not run.
    EXPECT_EQ(await(repo().list(std::nullopt, std::nullopt)).size(), stored.size());
}

TEST_F(RecordingRepositoryTest, CreatingAnExistingIdUpdatesItAndKeepsItsSegmentsAndSummary)
{
    const Recording first = makeRecording(QStringLiteral("first"), at(10));
    await(repo().create(first));
    await(repo().saveSegments({segment(first.id, 1, QStringLiteral("hello"))}, first.id));
    await(
        repo().saveSummary(SummaryDocument{first.id, QStringLiteral("o"), {}, {}, {}, {}, at(11)}));

    // The copy keeps the id and changes the title and the start time, so create() meets a row that
    // already exists.
    Recording second = first;
    second.title = QStringLiteral("second");
    second.startedAt = at(9);
    await(repo().create(second));

    const QList<RecordingStatusRow> rows = await(repo().listWithStatus(std::nullopt, std::nullopt));
    ASSERT_EQ(rows.size(), 1);
    // Both flags must still be true. Replacing the row by deleting and inserting it would let the
    // delete cascade take the transcript and the minutes, so the row has to be updated in place.
    EXPECT_EQ(rows[0], (RecordingStatusRow{second, true, true}));
    EXPECT_EQ(await(repo().loadSegments(first.id)).size(), 1);
}

TEST_F(RecordingRepositoryTest, SaveSegmentsReplacesTheTranscriptAndLoadSortsByStart)
{
    const Recording r = makeRecording(QStringLiteral("r"), at(10));
    const Recording other = makeRecording(QStringLiteral("other"), at(11));
    await(repo().create(r));
    await(repo().create(other));
    // A transcript under another recording, to show that replacing one transcript leaves the other
    // alone.
    await(repo().saveSegments({segment(other.id, 0, QStringLiteral("keep me"))}, other.id));

    // Given out of order and carrying another recording id: stored under r, sorted on load.
    const QList<TranscriptSegment> given{
        segment(other.id, 3, QStringLiteral("c")),
        segment(other.id, 1, QStringLiteral("a"), TranscriptSegment::Source::system),
        segment(other.id, 2, QStringLiteral("b"))};
    await(repo().saveSegments(given, r.id));
    QList<TranscriptSegment> loaded = await(repo().loadSegments(r.id));
    ASSERT_EQ(loaded.size(), 3);
    // Maps the loaded position to the index in the given list. The starts are 3, 1 and 2, so
    // sorted they come from indexes 1, 2 and 0.
    const int order[] = {1, 2, 0};
    for (int i = 0; i < 3; ++i) {
        TranscriptSegment expected = given[order[i]];
        // The id passed to saveSegments wins over the one each segment carries, so the expected
        // copy is changed to r before comparing.
        expected.recordingID = r.id;
        EXPECT_EQ(loaded[i], expected);
    }

    await(repo().saveSegments({segment(r.id, 5, QStringLiteral("only"))}, r.id));
    loaded = await(repo().loadSegments(r.id));
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0].text, QStringLiteral("only"));

    // An empty list is a valid transcript to save: it clears what was stored.
    await(repo().saveSegments({}, r.id));
    EXPECT_TRUE(await(repo().loadSegments(r.id)).isEmpty());
    const QList<RecordingStatusRow> rows = await(repo().listWithStatus(std::nullopt, std::nullopt));
    // Newest first puts the other recording (11:00) in row 0 and r (10:00) in row 1.
    EXPECT_FALSE(rows[1].hasSegments) << rows[1].recording.title.toStdString();
    EXPECT_TRUE(rows[0].hasSegments) << "the other recording keeps its transcript";
    EXPECT_EQ(await(repo().loadSegments(other.id)).size(), 1);

    await(repo().deleteSegments(other.id));
    EXPECT_TRUE(await(repo().loadSegments(other.id)).isEmpty());
    await(repo().deleteSegments(QUuid::createUuid())); // nothing stored: no error
}

TEST_F(RecordingRepositoryTest, AppendSegmentWithAStoredIdReplacesThatRow)
{
    const Recording r = makeRecording(QStringLiteral("r"), at(10));
    await(repo().create(r));
    // The same object is appended twice under one id: first as a volatile text, later as the final
    // one.
    TranscriptSegment s = segment(r.id, 2, QStringLiteral("volatile"));
    s.isFinal = false;
    await(repo().appendSegment(s));
    // Appended second but starting earlier, so it must load first and push the replaced segment to
    // index 1.
    await(repo().appendSegment(segment(r.id, 1, QStringLiteral("earlier"))));
    s.text = QStringLiteral("final");
    s.isFinal = true;
    await(repo().appendSegment(s));

    const QList<TranscriptSegment> loaded = await(repo().loadSegments(r.id));
    // Three appends with two different ids leave two rows.
    ASSERT_EQ(loaded.size(), 2);
    EXPECT_EQ(loaded[1], s);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM segments")).toInt(), 2);
}

TEST_F(RecordingRepositoryTest, SavesForARecordingThatIsGoneAreRefusedWithNotFound)
{
    // One recording that never existed and one deleted after its transcript was stored.
    const Recording deleted = makeRecording(QStringLiteral("gone"), at(10));
    await(repo().create(deleted));
    await(repo().saveSegments({segment(deleted.id, 0, QStringLiteral("old"))}, deleted.id));
    // This recording once had rows, so its id covers the case of a save that arrives after the
    // deletion. The random id covers one that was never stored.
    await(repo().deleteRecording(deleted.id, false));
    for (const QUuid& id : {QUuid::createUuid(), deleted.id}) {
        // Each save is wrapped in a function so that it runs only inside the try block, and an
        // error is caught there whether the call itself or the wait for its future raises it. The
        // lambdas hold the id by reference and are used only within this round of the loop.
        const std::function<QFuture<void>()> saves[] = {
            [&] { return repo().saveSegments({segment(id, 0, QStringLiteral("x"))}, id); },
            [&] { return repo().appendSegment(segment(id, 1, QStringLiteral("y"))); },
            [&] {
                return repo().saveSummary(
                    SummaryDocument{id, QStringLiteral("orphan"), {}, {}, {}, {}, at(1)});
            },
        };
        for (const auto& save : saves) {
            try {
                await(save());
                ADD_FAILURE() << "a save for a missing recording succeeded";
            } catch (const RepositoryError& e) {
                // All three kinds of save must report the same error, naming the id that was asked
                // for.
                EXPECT_EQ(e, RepositoryError::notFound(id));
            }
        }
        EXPECT_EQ(await(repo().loadSummary(id)), std::nullopt);
    }
    // A count of 0 covers two things: the deleted recording's old segment went with it, and the
    // refused saves left no row behind.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM segments")).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM summaries")).toInt(), 0);
}

TEST_F(RecordingRepositoryTest, SummaryIsReplacedInPlaceAndDeletedAlone)
{
    const Recording r = makeRecording(QStringLiteral("r"), at(10));
    await(repo().create(r));
    await(repo().saveSegments({segment(r.id, 0, QStringLiteral("s"))}, r.id));
    EXPECT_EQ(await(repo().loadSummary(r.id)), std::nullopt);

    const SummaryDocument first{r.id,  QStringLiteral("one"), {QStringLiteral("d")}, {}, {}, {},
                                at(11)};
    await(repo().saveSummary(first));
    // Remembered to tell an update from a delete followed by an insert, which the row count alone
    // would not show.
    const QVariant pk = scalar(QStringLiteral("SELECT pk FROM summaries"));
    EXPECT_EQ(await(repo().loadSummary(r.id)), std::optional<SummaryDocument>(first))
        << "minutes without a recorded coverage load without one";
    // Differs from the first minutes in every list it touches: the decision is gone, while an
    // action item and a question are new. Anything left over from the first save would break the
    // comparison.
    SummaryDocument second{r.id,
                           QStringLiteral("two"),
                           {},
                           {ActionItem{QStringLiteral("a"), QStringLiteral("b"), at(12)}},
                           {QStringLiteral("q")},
                           {},
                           at(13)};
    second.coverage = 0.75; // the share of the transcript the minutes were made from
    await(repo().saveSummary(second));
    EXPECT_EQ(await(repo().loadSummary(r.id)), std::optional<SummaryDocument>(second));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM summaries")).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT pk FROM summaries")), pk) << "updated, not re-inserted";
    // An empty list is stored as a JSON array and not as NULL or empty text.
    EXPECT_EQ(scalar(QStringLiteral("SELECT decisionsJSON FROM summaries")),
              QVariant(QStringLiteral("[]")));

    await(repo().deleteSummary(r.id));
    await(repo().deleteSummary(r.id)); // again: nothing there, no error
    EXPECT_EQ(await(repo().loadSummary(r.id)), std::nullopt);
    const QList<RecordingStatusRow> rows = await(repo().listWithStatus(std::nullopt, std::nullopt));
    ASSERT_EQ(rows.size(), 1);
    // The transcript flag is still true, so deleting the minutes did not touch the segments.
    EXPECT_EQ(rows[0], (RecordingStatusRow{r, true, false}));
}

TEST_F(RecordingRepositoryTest, GarbageInAJsonColumnFailsLoadSummaryWithDecodingError)
{
    const Recording r = makeRecording(QStringLiteral("r"), at(10));
    await(repo().create(r));
    await(repo().saveSummary(SummaryDocument{r.id, QStringLiteral("o"), {}, {}, {}, {}, at(11)}));
    // Needs no WHERE clause, since there is only one row of minutes. The text is broken JSON that
    // the repository would not be asked to write.
    exec(QStringLiteral("UPDATE summaries SET actionItemsJSON = ?"),
         {QStringLiteral("{\"not\": an array")});

    // Damaged minutes must raise an error and not load as minutes without action items, which
    // would look like a valid result.
    EXPECT_THROW(await(repo().loadSummary(r.id)), DecodingError);
    // The rest of the library is unaffected.
    const QList<RecordingStatusRow> rows = await(repo().listWithStatus(std::nullopt, std::nullopt));
    ASSERT_EQ(rows.size(), 1);
    // The flag says that minutes are stored, not that they can be read.
    EXPECT_TRUE(rows[0].hasSummary);
    // Saving over the damaged row must work without decoding the old content, so new minutes are a
    // way to recover.
    await(
        repo().saveSummary(SummaryDocument{r.id, QStringLiteral("fixed"), {}, {}, {}, {}, at(12)}));
    EXPECT_EQ(await(repo().loadSummary(r.id))->overview, QStringLiteral("fixed"));
}

TEST_F(RecordingRepositoryTest, DeletingARecordingCascadesToItsSegmentsAndSummary)
{
    const Recording gone = makeRecording(QStringLiteral("gone"), at(10));
    const Recording kept = makeRecording(QStringLiteral("kept"), at(11));
    for (const Recording& r : {gone, kept}) {
        await(repo().create(r));
        // Both recordings get two segments and one summary, so after one deletion exactly half
        // must remain: two segments and one row of minutes. A cascade that was missing or too wide
        // would give another count.
        await(repo().saveSegments(
            {segment(r.id, 0, QStringLiteral("a")), segment(r.id, 1, QStringLiteral("b"))}, r.id));
        await(repo().saveSummary(SummaryDocument{r.id, r.title, {}, {}, {}, {}, at(12)}));
    }
    await(repo().deleteRecording(gone.id, false));

    EXPECT_EQ(await(repo().get(gone.id)), std::nullopt);
    EXPECT_EQ(await(repo().loadSummary(gone.id)), std::nullopt);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM segments")).toInt(), 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM summaries")).toInt(), 1);
    EXPECT_EQ(await(repo().loadSegments(kept.id)).size(), 2);
    EXPECT_EQ(await(repo().loadSummary(kept.id))->overview, QStringLiteral("kept"));
}

TEST_F(RecordingRepositoryTest, AFailedWriteRollsBackTheWholeOperation)
{
    const Recording r = makeRecording(QStringLiteral("r"), at(10));
    await(repo().create(r));
    await(repo().saveSegments({segment(r.id, 0, QStringLiteral("old"))}, r.id));
    // The trigger refuses a single text, so a test can choose which insert of a save fails.
    // RAISE(ABORT) undoes only the failing statement, and the rest of the operation has to be
    // rolled back by the repository.
    exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN NEW.text = 'boom'"
                        " BEGIN SELECT RAISE(ABORT, 'boom refused'); END"));

    try {
        await(repo().saveSegments(
            {segment(r.id, 1, QStringLiteral("new")), segment(r.id, 2, QStringLiteral("boom"))},
            r.id));
        FAIL() << "expected the save to fail";
    } catch (const RepositoryError& e) {
        EXPECT_EQ(e.kind(), RepositoryError::Kind::ioFailed);
        // The message joins the failed operation with the text from the trigger, so the database's
        // reason reaches the caller.
        EXPECT_EQ(e.message(), QStringLiteral("save failed: boom refused"));
    }
    const QList<TranscriptSegment> loaded = await(repo().loadSegments(r.id));
    ASSERT_EQ(loaded.size(), 1) << "the deletion of the old transcript was rolled back too";
    EXPECT_EQ(loaded[0].text, QStringLiteral("old"));

    // The connection is usable afterwards (no transaction left open).
    await(repo().saveSegments({segment(r.id, 3, QStringLiteral("fine"))}, r.id));
    EXPECT_EQ(await(repo().loadSegments(r.id))[0].text, QStringLiteral("fine"));
}

TEST_F(RecordingRepositoryTest, TwoRepositoryObjectsShareOneStoreFile)
{
    // Two objects are open on the same store at once. Each must see what the other has written, so
    // neither may answer from data it read earlier.
    RecordingRepositoryImpl second;
    const Recording r = makeRecording(QStringLiteral("r"), at(10));
    await(repo().create(r));
    EXPECT_EQ(await(second.get(r.id)), std::optional<Recording>(r));
    await(second.saveSegments({segment(r.id, 0, QStringLiteral("x"))}, r.id));
    EXPECT_EQ(await(repo().loadSegments(r.id)).size(), 1);
}

TEST_F(RecordingRepositoryTest, EmptyTextsInvalidDatesAndNaNTimesAreStored)
{
    // Every field that can be blank is blank: the title is empty and all three dates are invalid.
    // The audio paths lie below the root, and this test makes no files for them.
    const Recording blank{QUuid::createUuid(),
                          QString(),
                          QDateTime(),
                          QDateTime(),
                          QUrl::fromLocalFile(rootPath() + QStringLiteral("/B/mic.m4a")),
                          QUrl::fromLocalFile(rootPath() + QStringLiteral("/B/system.m4a")),
                          QDateTime()};
    await(repo().create(blank));
    // Qt treats invalid QDateTime values as equal, so this comparison checks that they come back
    // invalid and not as some default date.
    EXPECT_EQ(await(repo().get(blank.id)), std::optional<Recording>(blank));

    // A recording without file locations reads back without them, not as the recordings folder.
    Recording noFiles = makeRecording(QStringLiteral("no files"), at(9));
    noFiles.micAudioURL = QUrl();
    noFiles.systemAudioURL = QUrl();
    await(repo().create(noFiles));
    const std::optional<Recording> readBack = await(repo().get(noFiles.id));
    ASSERT_TRUE(readBack);
    EXPECT_TRUE(readBack->micAudioURL.isEmpty()) << readBack->micAudioURL.toString().toStdString();
    EXPECT_TRUE(readBack->systemAudioURL.isEmpty());
    // File deletion is asked for although there are no paths. An empty path resolved against the
    // root would name the root itself, so it has to be skipped.
    await(repo().deleteRecording(noFiles.id, true));
    EXPECT_TRUE(QDir(rootPath()).exists()) << "deleting it leaves the recordings folder alone";

    // The end time is NaN, which SQLite stores as NULL, so loading has to turn it back into NaN
    // and not into 0.
    TranscriptSegment s{
        QUuid::createUuid(), blank.id, TranscriptSegment::Source::system, 0, std::nan(""),
        QString(),           false};
    await(repo().saveSegments({s}, blank.id));
    const QList<TranscriptSegment> loaded = await(repo().loadSegments(blank.id));
    ASSERT_EQ(loaded.size(), 1);
    // The fields are checked one by one because NaN is not equal to itself, so comparing the whole
    // segment could fail even when it was read back correctly.
    EXPECT_TRUE(loaded[0].text.isEmpty());
    EXPECT_TRUE(std::isnan(loaded[0].endSec));

    // Minutes with no text and an invalid date are still minutes: loading must return a document
    // and not nullopt, which stands for nothing stored.
    await(repo().saveSummary(SummaryDocument{blank.id, QString(), {}, {}, {}, {}, QDateTime()}));
    EXPECT_EQ(await(repo().loadSummary(blank.id)),
              (std::optional<SummaryDocument>(
                  SummaryDocument{blank.id, QString(), {}, {}, {}, {}, QDateTime()})));
}
