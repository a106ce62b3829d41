// The stretches a transcription could not do are stored with the recording's segments, and a
// store written before they existed is brought up to date without losing anything.
#include "StoreFixture.h"

#include "datastore/StoreSchema.h"

#include "contracts/RepositoryError.h"

using namespace ql;
using ql::test::await;
using ql::test::StoreTest;
using Source = TranscriptSegment::Source;

namespace {

class TranscriptGapsStoreTest : public StoreTest
{
protected:
    // The reason is the same for every gap, so the tests tell gaps apart by source and range
    // alone.
    static TranscriptGap gap(Source source, double start, double end)
    {
        return {source, start, end, QStringLiteral("HTTP 500")};
    }
};

} // namespace

TEST_F(TranscriptGapsStoreTest, AStoreOfTheFirstVersionIsUpgradedAndKeepsItsRows)
{
    // Builds the store's first layout from the schema's own step 0, one statement at a time, so
    // the rows below can be written as a store of that version held them.
    for (const QString& statement : datastore::StoreSchema::upgradeStep(0)) {
        exec(statement);
    }
    // SQLite starts user_version at 0 and these statements are run by hand, so the mark of version
    // 1 is set by hand too.
    exec(QStringLiteral("PRAGMA user_version = 1"));
    const QUuid id = QUuid::createUuid();
    const QString idText = id.toString(QUuid::WithoutBraces).toUpper();
    // Written with raw SQL because the repository is what has to find this old layout and upgrade
    // it.
    exec(QStringLiteral("INSERT INTO recordings (id, title, startedAt, endedAt, micRelativePath,"
                        " systemRelativePath, createdAt) VALUES (?, '週次定例', 0, 1800000,"
                        " 'a/mic.m4a', 'a/system.m4a', 0)"),
         {idText});
    // The inner query needs no condition, as exactly one recording exists at this point.
    exec(QStringLiteral("INSERT INTO segments (id, sourceRaw, startSec, endSec, text, isFinal,"
                        " recording) VALUES (?, 'system', 1.5, 3.0, '以前の発言', 1,"
                        " (SELECT pk FROM recordings))"),
         {QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()});
    exec(QStringLiteral("INSERT INTO summaries (recordingID, overview, decisionsJSON,"
                        " actionItemsJSON, openQuestionsJSON, reviewItemsJSON, generatedAt,"
                        " recording) VALUES (?, '以前の要約', '[]', '[]', '[]', '[]', 0,"
                        " (SELECT pk FROM recordings))"),
         {idText});
    // All the old rows are in place before the raw connection is closed and the repository is
    // first used in this test.
    closeRaw();

    const std::optional<Recording> recording = await(repo().get(id));
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->title, QStringLiteral("週次定例"));
    // Compared with the constant instead of a number, so the check still holds when later upgrade
    // steps are added.
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA user_version")).toInt(),
              datastore::StoreSchema::kCurrentVersion);
    const QList<TranscriptSegment> segments = await(repo().loadSegments(id));
    ASSERT_EQ(segments.size(), 1);
    EXPECT_EQ(segments[0].text, QStringLiteral("以前の発言"));
    // The old store recorded no gaps, and that must read as an empty list, not as an error.
    EXPECT_TRUE(await(repo().loadTranscriptGaps(id)).isEmpty());
    const std::optional<SummaryDocument> minutes = await(repo().loadSummary(id));
    ASSERT_TRUE(minutes);
    EXPECT_EQ(minutes->overview, QStringLiteral("以前の要約"));
    EXPECT_EQ(minutes->coverage, std::nullopt) << "made before coverage was recorded";

    const QList<TranscriptGap> gaps{gap(Source::mic, 600, 1800)};
    // Saves the loaded segments again together with a gap, which shows that the upgraded store
    // also takes writes of the newer kind.
    await(repo().saveTranscript(segments, gaps, id));
    // Makes the two reads below go through a store that has been opened again.
    reopen();
    EXPECT_EQ(await(repo().loadTranscriptGaps(id)), gaps);
    EXPECT_EQ(await(repo().loadSegments(id)), segments);
}

TEST_F(TranscriptGapsStoreTest, GapsAreReplacedWithTheSegmentsAndGoWithThem)
{
    const Recording r = makeRecording(QStringLiteral("会議"), at(10));
    const Recording other = makeRecording(QStringLiteral("別"), at(11));
    for (const Recording& each : {r, other}) {
        await(repo().create(each));
        // The system gap is given first and also starts first, at 700.25 against 900. The
        // microphone gap still has to be loaded first, so neither insertion order nor start alone
        // would pass.
        await(repo().saveTranscript(
            {segment(each.id, 0, QStringLiteral("a"))},
            {gap(Source::system, 700.25, 1085.5), gap(Source::mic, 900, 1085.5)}, each.id));
    }
    // Loaded by source, then start.
    EXPECT_EQ(
        await(repo().loadTranscriptGaps(r.id)),
        (QList<TranscriptGap>{gap(Source::mic, 900, 1085.5), gap(Source::system, 700.25, 1085.5)}));

    // A re-run that filled every gap stores its transcript with none left.
    const QList<TranscriptSegment> filled{segment(r.id, 0, QStringLiteral("a")),
                                          segment(r.id, 710, QStringLiteral("b"), Source::system)};
    // An empty list of gaps is a statement in itself: both stored gaps must go.
    await(repo().saveTranscript(filled, {}, r.id));
    EXPECT_TRUE(await(repo().loadTranscriptGaps(r.id)).isEmpty());
    EXPECT_EQ(await(repo().loadSegments(r.id)).size(), 2);

    // Removing the transcript removes what it lacked; so does removing the recording.
    await(repo().saveTranscript(filled, {gap(Source::mic, 5, 6)}, r.id));
    // The gap at 5 to 6 was stored just before, so the empty result comes from this call.
    await(repo().deleteSegments(r.id));
    EXPECT_TRUE(await(repo().loadTranscriptGaps(r.id)).isEmpty());
    await(repo().deleteRecording(other.id, false));
    // Counts the whole table: the other recording kept its two gaps until it was deleted, and none
    // may stay behind.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM transcriptGaps")).toInt(), 0);

    // Nothing is stored for a recording that is gone.
    try {
        // Even without segments, a gap alone must be refused when its recording is missing.
        await(repo().saveTranscript({}, {gap(Source::mic, 0, 1)}, other.id));
        ADD_FAILURE() << "a transcript for a missing recording was stored";
    } catch (const RepositoryError& e) {
        EXPECT_EQ(e, RepositoryError::notFound(other.id));
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM transcriptGaps")).toInt(), 0);
}
