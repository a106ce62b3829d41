// Where each item of the minutes was said is stored with them and made again when the minutes or
// the transcript are saved; action items marked done stay marked across restarts. A store
// written before either existed is brought up to date.
#include "StoreFixture.h"

#include "datastore/EntityConversions.h"
#include "datastore/StoreSchema.h"

#include "contracts/RepositoryError.h"

#include <QTimeZone>

using namespace ql;
using ql::test::await;
using ql::test::StoreTest;
using Source = TranscriptSegment::Source;

namespace {

class EvidenceStoreTest : public StoreTest
{
protected:
    // Overview, time and coverage are fixed, so two documents differ only in the recording and the
    // lists passed in, and a document read back can be compared as a whole.
    static SummaryDocument minutes(const QUuid& id, QList<ActionItem> actions,
                                   QStringList decisions = {}, QStringList questions = {})
    {
        SummaryDocument doc;
        doc.recordingID = id;
        doc.overview = QStringLiteral("概要");
        doc.decisions = std::move(decisions);
        doc.actionItems = std::move(actions);
        doc.openQuestions = std::move(questions);
        doc.generatedAt = QDateTime::fromMSecsSinceEpoch(1'772'000'000'000, Qt::UTC);
        doc.coverage = 1.0;
        return doc;
    }

    // Leaving both optional fields empty means the title alone has to lead to a segment.
    static ActionItem action(const QString& title)
    {
        return ActionItem{title, std::nullopt, std::nullopt};
    }

    // The found segment (or none) of each item, in the order of the minutes.
    QList<std::optional<QUuid>> evidenceOf(const QUuid& id)
    {
        // An item without a match stays in the list as nullopt, so positions line up with the
        // items, and comparing the list also checks how many entries there are.
        QList<std::optional<QUuid>> out;
        for (const ItemEvidence& e : await(repo().loadEvidence(id))) {
            out.append(e.segmentID);
        }
        return out;
    }

    // Keeps the order given, so a comparison checks the sorting as well as the contents.
    static QStringList titles(const QList<OpenActionItem>& items)
    {
        QStringList out;
        for (const OpenActionItem& item : items) {
            out << item.item.title;
        }
        return out;
    }
};

} // namespace

TEST_F(EvidenceStoreTest, EvidenceIsStoredWithTheMinutesAndFollowsEitherChange)
{
    const Recording r = makeRecording(QStringLiteral("定例"), at(10));
    await(repo().create(r));
    // Each segment has its own start time, which tells the matches apart. The greeting belongs to
    // no item, and the second segment comes from the system source, so a match must not depend on
    // the microphone.
    const QList<TranscriptSegment> transcript{
        segment(r.id, 2.0, QStringLiteral("おはようございます、始めましょう。")),
        segment(r.id, 65.5,
                QStringLiteral("来週の金曜日までに見積もりを田中さんが送ることにしましょう。"),
                Source::system),
        segment(r.id, 130.0, QStringLiteral("We agreed to move the launch to March.")),
    };
    await(repo().saveTranscript(transcript, {}, r.id));
    // The items are worded differently from what was said ("Launch moves to March" against "move
    // the launch to March"), so an exact text search would not find them. Nothing in the
    // transcript resembles the question.
    const SummaryDocument doc = minutes(
        r.id, {action(QStringLiteral("田中さんが金曜日までに見積もりを送る"))},
        {QStringLiteral("Launch moves to March")}, {QStringLiteral("予算を二倍に増やすかどうか")});
    await(repo().saveSummary(doc));

    const QList<ItemEvidence> stored = await(repo().loadEvidence(r.id));
    // One decision, one action item and one question make three entries. ASSERT ends the test here
    // if the size is wrong, because the lines below index into the list.
    ASSERT_EQ(stored.size(), 3);
    // Entries come back as decisions, action items, then questions, whatever order the helper
    // takes them in.
    EXPECT_EQ(stored[0].list, SummaryList::decisions);
    EXPECT_EQ(stored[0].segmentID, transcript[2].id);
    EXPECT_EQ(stored[0].startSec, 130.0);
    EXPECT_EQ(stored[1].list, SummaryList::actionItems);
    EXPECT_EQ(stored[1].segmentID, transcript[1].id);
    EXPECT_EQ(stored[1].startSec, 65.5);
    EXPECT_GT(stored[1].score, 0.5);
    EXPECT_EQ(stored[2].list, SummaryList::openQuestions);
    EXPECT_FALSE(stored[2].found()) << "a question nobody asked";

    // The minutes read back are the ones saved: the evidence is kept beside them, so what is
    // exported from them cannot change.
    EXPECT_EQ(await(repo().loadSummary(r.id)), doc);
    // The comparison after reopening covers whole entries, score included, so nothing may be lost
    // or rounded in the store.
    reopen();
    EXPECT_EQ(await(repo().loadEvidence(r.id)), stored);

    // A new transcript that holds the question: matched again when it is saved.
    QList<TranscriptSegment> rerun = transcript;
    // The copied segments keep their ids, so the first two matches must stay as they were, and
    // only the question gains one, at index 3. The minutes are not saved again here.
    rerun.append(segment(r.id, 300.0, QStringLiteral("予算を二倍に増やすかどうかは未定です。")));
    await(repo().saveSegments(rerun, r.id));
    EXPECT_EQ(evidenceOf(r.id),
              (QList<std::optional<QUuid>>{transcript[2].id, transcript[1].id, rerun[3].id}));

    // New minutes: matched again when they are saved.
    await(repo().saveSummary(minutes(r.id, {action(QStringLiteral("存在しない作業をする"))})));
    EXPECT_EQ(evidenceOf(r.id), (QList<std::optional<QUuid>>{std::nullopt}));

    // Without a transcript or without minutes there is nothing to point to.
    await(repo().deleteSegments(r.id));
    // With no transcript the list is empty. That differs from an item that was looked for and not
    // found, which still has an entry, as the size of 1 below shows.
    EXPECT_TRUE(await(repo().loadEvidence(r.id)).isEmpty());
    await(repo().saveSegments(rerun, r.id));
    EXPECT_EQ(await(repo().loadEvidence(r.id)).size(), 1);
    await(repo().deleteSummary(r.id));
    EXPECT_TRUE(await(repo().loadEvidence(r.id)).isEmpty());
    // Puts evidence back first, so that deleting the recording has something to remove. The table
    // is counted directly, because rows left behind for a missing recording might not show through
    // loadEvidence.
    await(repo().saveSummary(doc));
    await(repo().deleteRecording(r.id, false));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM summaryEvidence")).toInt(), 0);
}

TEST_F(EvidenceStoreTest, OpenActionItemsListEveryRecordingAndDoneMarksSurviveARestart)
{
    // Created oldest first, while the list is expected newest first. The third recording never
    // gets minutes and must add nothing.
    const Recording older = makeRecording(QStringLiteral("前回"), at(9));
    const Recording newer = makeRecording(QStringLiteral("今回"), at(11));
    const Recording bare = makeRecording(QStringLiteral("要約なし"), at(12));
    for (const Recording& r : {older, newer, bare}) {
        await(repo().create(r));
    }
    const TranscriptSegment said =
        segment(newer.id, 42.0, QStringLiteral("議事録は佐藤さんが共有します"));
    // Only the newer recording gets a transcript. The older one's action item must be listed
    // without it.
    await(repo().saveTranscript({said}, {}, newer.id));
    await(repo().saveSummary(minutes(older.id, {action(QStringLiteral("古い作業"))})));
    await(repo().saveSummary(minutes(newer.id, {action(QStringLiteral("議事録を佐藤さんが共有")),
                                                action(QStringLiteral("次回の日程"))})));

    QList<OpenActionItem> open = await(repo().listOpenActionItems());
    // Meetings run from newest to oldest, and items within a meeting keep the order of its
    // minutes.
    EXPECT_EQ(titles(open),
              (QStringList{QStringLiteral("議事録を佐藤さんが共有"), QStringLiteral("次回の日程"),
                           QStringLiteral("古い作業")}));
    ASSERT_EQ(open.size(), 3);
    EXPECT_EQ(open[0].recordingID, newer.id);
    EXPECT_EQ(open[0].meetingTitle, QStringLiteral("今回"));
    EXPECT_EQ(open[0].meetingStartedAt, newer.startedAt);
    EXPECT_EQ(open[0].segmentID, said.id);
    EXPECT_EQ(open[0].startSec, 42.0);
    // The index counts from 0 within the meeting's own action items, so the second item has 1.
    EXPECT_EQ(open[1].index, 1);
    EXPECT_EQ(open[1].segmentID, std::nullopt);

    await(repo().setActionItemDone(newer.id, QStringLiteral("議事録を佐藤さんが共有"), true));
    // Marking an item that is already marked must neither fail nor undo the mark.
    await(repo().setActionItemDone(newer.id, QStringLiteral("議事録を佐藤さんが共有"), true));
    reopen();
    EXPECT_EQ(titles(await(repo().listOpenActionItems())),
              (QStringList{QStringLiteral("次回の日程"), QStringLiteral("古い作業")}));

    // Minutes made again keep the mark of an item they still hold.
    await(
        repo().saveSummary(minutes(newer.id, {action(QStringLiteral("次回の日程")),
                                              action(QStringLiteral("議事録を佐藤さんが共有"))})));
    EXPECT_EQ(titles(await(repo().listOpenActionItems())),
              (QStringList{QStringLiteral("次回の日程"), QStringLiteral("古い作業")}));
    // Clearing the mark brings the item back: two from the newer meeting and one from the older
    // make three.
    await(repo().setActionItemDone(newer.id, QStringLiteral("議事録を佐藤さんが共有"), false));
    EXPECT_EQ(await(repo().listOpenActionItems()).size(), 3);

    await(repo().setActionItemDone(older.id, QStringLiteral("古い作業"), true));
    // The newer recording's mark was cleared above, so the older one's is the only one left, and a
    // count of 0 shows that it went with its recording.
    await(repo().deleteRecording(older.id, false));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM actionItemsDone")).toInt(), 0);
    try {
        await(repo().setActionItemDone(older.id, QStringLiteral("古い作業"), true));
        ADD_FAILURE() << "a mark for a missing recording was stored";
    } catch (const RepositoryError& e) {
        EXPECT_EQ(e, RepositoryError::notFound(older.id));
    }
}

TEST_F(EvidenceStoreTest, AStoreOfTheThirdVersionIsUpgradedAndItsMinutesGetEvidenceWhenSaved)
{
    // Steps 0, 1 and 2 build the tables as they stood at version 3. The repository is not used
    // until the rows are in and the raw connection is closed.
    for (int version = 0; version < 3; ++version) {
        for (const QString& statement : datastore::StoreSchema::upgradeStep(version)) {
            exec(statement);
        }
    }
    exec(QStringLiteral("PRAGMA user_version = 3"));
    const QUuid id = QUuid::createUuid();
    // Ids are written as upper-case text without braces. The loads below find the rows only if the
    // text has the form the repository looks up.
    const QString idText = id.toString(QUuid::WithoutBraces).toUpper();
    const QUuid segmentID = QUuid::createUuid();
    // The later inserts take their parent key with a subselect that has no condition, which is
    // right only while this is the single recording.
    exec(QStringLiteral("INSERT INTO recordings (id, title, startedAt, endedAt, micRelativePath,"
                        " systemRelativePath, createdAt) VALUES (?, '以前の会議', 0, 1800000,"
                        " 'a/mic.m4a', 'a/system.m4a', 0)"),
         {idText});
    exec(QStringLiteral("INSERT INTO segments (id, sourceRaw, startSec, endSec, text, isFinal,"
                        " recording) VALUES (?, 'mic', 12.0, 15.0, '資料は鈴木さんが直します', 1,"
                        " (SELECT pk FROM recordings))"),
         {segmentID.toString(QUuid::WithoutBraces).toUpper()});
    const QList<ActionItem> actions{action(QStringLiteral("鈴木さんが資料を直す"))};
    exec(QStringLiteral("INSERT INTO summaries (recordingID, overview, decisionsJSON,"
                        " actionItemsJSON, openQuestionsJSON, reviewItemsJSON, generatedAt,"
                        " recording, coverage) VALUES (?, '以前の要約', '[]', ?, '[]', '[]', 0,"
                        " (SELECT pk FROM recordings), 1.0)"),
         {idText, datastore::encodeActionItems(actions)});
    closeRaw();

    // First use of the repository on the old file. The version read next shows that the upgrade
    // has run by the time a load returns.
    const std::optional<SummaryDocument> stored = await(repo().loadSummary(id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA user_version")).toInt(),
              datastore::StoreSchema::kCurrentVersion);
    EXPECT_EQ(stored->actionItems, actions);
    EXPECT_TRUE(await(repo().loadEvidence(id)).isEmpty()) << "made before evidence was kept";
    EXPECT_EQ(await(repo().listOpenActionItems()).size(), 1);

    // Saving the loaded minutes unchanged is enough to match them against the old transcript.
    await(repo().saveSummary(*stored));
    EXPECT_EQ(evidenceOf(id), (QList<std::optional<QUuid>>{segmentID}));
    await(repo().setActionItemDone(id, actions[0].title, true));
    reopen();
    EXPECT_TRUE(await(repo().listOpenActionItems()).isEmpty());
}
