// Lines marked as the other party's echo are stored with their mark, and a store written before
// marks existed is brought up to date with none of its lines marked.
#include "StoreFixture.h"

#include "datastore/StoreSchema.h"

using namespace ql;
using ql::test::await;
using ql::test::StoreTest;
using Source = TranscriptSegment::Source;

namespace {

class EchoMarksStoreTest : public StoreTest
{
protected:
    // Repeats the other party's words lagSec later as a marked line. No source is passed, so the
    // line gets the fixture's default, the microphone.
    static TranscriptSegment echoOf(const TranscriptSegment& theirs, double lagSec)
    {
        TranscriptSegment echo = segment(theirs.recordingID, theirs.startSec + lagSec, theirs.text);
        echo.isEcho = true;
        return echo;
    }
};

} // namespace

TEST_F(EchoMarksStoreTest, MarksRoundTripThroughEverySavingPath)
{
    const Recording r = makeRecording(QStringLiteral("定例"), at(9));
    await(repo().create(r));
    const TranscriptSegment theirs =
        segment(r.id, 5.0, QStringLiteral("お疲れ様です"), Source::system);
    const TranscriptSegment echo = echoOf(theirs, 0.1);
    // Same words as the echo but unmarked: the mark must come from the saved line and not be
    // worked out again from the text. The starts 5.0, 5.1 and 5.5 also give the order expected on
    // loading.
    const TranscriptSegment answer = segment(r.id, 5.5, QStringLiteral("お疲れ様です"));

    await(repo().saveTranscript({theirs, echo, answer}, {}, r.id));
    reopen();
    EXPECT_EQ(await(repo().loadSegments(r.id)), (QList<TranscriptSegment>{theirs, echo, answer}));
    // Reads the column itself, so a mark lost in writing cannot be hidden by the conversion. Ids
    // are stored in upper case without braces, and the lookup has to use the same form.
    EXPECT_EQ(scalar(QStringLiteral("SELECT isEcho FROM segments WHERE id = ?"),
                     {echo.id.toString(QUuid::WithoutBraces).toUpper()})
                  .toInt(),
              1);

    // A mark can be taken back (a re-run decides afresh) and set by a single upsert.
    TranscriptSegment unmarked = echo;
    unmarked.isEcho = false;
    // Saving replaces the recording's whole list, so the answer, which is not passed, is gone
    // afterwards.
    await(repo().saveSegments({theirs, unmarked}, r.id));
    EXPECT_EQ(await(repo().loadSegments(r.id)), (QList<TranscriptSegment>{theirs, unmarked}));
    // The id is already stored, so this overwrites that line; the list still has two entries.
    await(repo().appendSegment(echo));
    reopen();
    EXPECT_EQ(await(repo().loadSegments(r.id)), (QList<TranscriptSegment>{theirs, echo}));
}

TEST_F(EchoMarksStoreTest, AStoreOfTheThirdVersionIsUpgradedWithItsLinesUnmarked)
{
    // Steps 0, 1 and 2 build the schema as it stood at version 3.
    for (int version = 0; version < 3; ++version) {
        for (const QString& statement : datastore::StoreSchema::upgradeStep(version)) {
            exec(statement);
        }
    }
    // The number is set by hand so that the store, once opened, continues from step 3 instead of
    // building the tables again.
    exec(QStringLiteral("PRAGMA user_version = 3"));
    const QUuid id = QUuid::createUuid();
    const QString idText = id.toString(QUuid::WithoutBraces).toUpper();
    exec(QStringLiteral("INSERT INTO recordings (id, title, startedAt, endedAt, micRelativePath,"
                        " systemRelativePath, createdAt) VALUES (?, '週次定例', 0, 1800000,"
                        " 'a/mic.m4a', 'a/system.m4a', 0)"),
         {idText});
    const QUuid segmentID = QUuid::createUuid();
    // The statement names no isEcho, so the false read later comes from the upgrade. The subquery
    // needs no condition because there is one recording.
    exec(QStringLiteral("INSERT INTO segments (id, sourceRaw, startSec, endSec, text, isFinal,"
                        " recording) VALUES (?, 'mic', 1.5, 3.0, '以前の発言', 1,"
                        " (SELECT pk FROM recordings))"),
         {segmentID.toString(QUuid::WithoutBraces).toUpper()});
    closeRaw();

    // The repository is first used here, after the raw connection is closed, and the version read
    // next shows that the upgrade has taken place.
    const QList<TranscriptSegment> before = await(repo().loadSegments(id));
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA user_version")).toInt(),
              datastore::StoreSchema::kCurrentVersion);
    ASSERT_EQ(before.size(), 1);
    EXPECT_EQ(before[0].id, segmentID);
    EXPECT_EQ(before[0].text, QStringLiteral("以前の発言"));
    EXPECT_FALSE(before[0].isEcho);

    TranscriptSegment marked = before[0];
    marked.isEcho = true;
    // An upgraded line must also be able to take a mark and keep it.
    await(repo().saveSegments({marked}, id));
    reopen();
    EXPECT_EQ(await(repo().loadSegments(id)), QList<TranscriptSegment>{marked});
}
