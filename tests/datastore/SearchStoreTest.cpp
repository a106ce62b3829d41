// Search finds recordings by their title, by what was said and by their minutes, shows the line
// that matched, takes every query literally, and keeps its index in step with the store.
#include "StoreFixture.h"

#include "datastore/StoreSchema.h"

using namespace ql;
using ql::test::await;
using ql::test::StoreTest;

namespace {

// Adds helpers that fill a store through the repository and flatten each hit to one string. The
// hits keep the order in which search returned them, so the expected lists also check the ranking.
// A title that matches by itself gives an empty excerpt, which shows as a trailing bar.
class SearchStoreTest : public StoreTest
{
protected:
    // Title and excerpt of each hit, as "title|excerpt".
    QStringList found(const QString& query)
    {
        QStringList out;
        for (const SearchHit& hit : await(repo().search(query))) {
            out.append(hit.recording.title + QLatin1Char('|') + hit.excerpt);
        }
        return out;
    }
    // Stores a recording that starts at the given hour and, if any lines are given, its segments.
    // The hour matters to tests that compare several hits, because it decides which recording is
    // newer.
    Recording add(const QString& title, int hour, const QStringList& said = {})
    {
        const Recording r = makeRecording(title, at(hour));
        await(repo().create(r));
        QList<TranscriptSegment> segments;
        for (qsizetype i = 0; i < said.size(); ++i) {
            // Start times run backwards through the list: four lines get 40, 30, 20 and 10
            // seconds, so the last one listed was spoken first. Insertion order and time order
            // therefore differ, and an excerpt picked by insertion order would show up as wrong.
            segments.append(segment(r.id, 10.0 * double(said.size() - i), said[i]));
        }
        if (!segments.isEmpty()) {
            await(repo().saveSegments(segments, r.id));
        }
        return r;
    }
    // Only the overview, decisions and actions vary; the remaining lists stay empty and the
    // generation time is fixed at 18:00.
    static SummaryDocument minutes(const QUuid& id, const QString& overview,
                                   const QStringList& decisions = {},
                                   const QList<ActionItem>& actions = {})
    {
        return {id, overview, decisions, actions, {}, {}, at(18), std::nullopt};
    }
    // Counts through the raw connection, so it also sees index rows that a search would not
    // return, such as ones left behind by a deleted recording.
    int indexRows() { return scalar(QStringLiteral("SELECT count(*) FROM searchIndex")).toInt(); }
};

// One store serves all the cases. The four recordings start at 10, 11, 12 and 13 o'clock, and each
// query is meant to reach them by a different route: title, segment, overview, decision or action
// item.
TEST_F(SearchStoreTest, FindsTitlesWhatWasSaidAndMinutesWithTheMatchingLine)
{
    // Segments are given latest first: the excerpt is the earliest matching one.
    add(QStringLiteral("週次定例"), 10,
        {QStringLiteral("展示会のあとで連絡します"), QStringLiteral("来月の展示会の準備について"),
         QStringLiteral("皆さんおはようございます"), QStringLiteral("Let's review the Roadmap")});
    const Recording budget = add(QStringLiteral("Budget"), 11);
    await(repo().saveSummary(minutes(
        budget.id, QStringLiteral("予算の確認"), {QStringLiteral("展示会のブースを予約する")},
        {{QStringLiteral("見積もりを取る"), QStringLiteral("佐藤"), std::nullopt}})));
    add(QStringLiteral("展示会 反省会"), 12);
    add(QStringLiteral("雑談"), 13, {QStringLiteral("天気の話")});

    // The first query matches two segments of the 10 o'clock recording, at 30 and 40 seconds, and
    // the excerpt has to be the one at 30. An action item is found as its title and assignee
    // joined by a space. The query one character longer than a stored word must find nothing,
    // although its first three characters do occur. The empty query lists all four recordings,
    // newest first, without excerpts.
    const struct
    {
        const char* query;
        QStringList expected;
    } cases[] = {
        {"展示会",
         {"展示会 反省会|", "Budget|展示会のブースを予約する",
          "週次定例|来月の展示会の準備について"}},
        {"おはよう", {"週次定例|皆さんおはようございます"}},
        {"ROADMAP", {"週次定例|Let's review the Roadmap"}},
        {"予算の確認", {"Budget|予算の確認"}},
        {"見積もり", {"Budget|見積もりを取る 佐藤"}},
        // Shorter than a trigram: the same text is searched without the index.
        {"佐藤", {"Budget|見積もりを取る 佐藤"}},
        {"天気", {"雑談|天気の話"}},
        {"budget", {"Budget|"}},
        {"展示会場", {}},
        {"", {"雑談|", "展示会 反省会|", "Budget|", "週次定例|"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Compares the whole list, so a missing hit, a duplicate or a changed order fails as well.
        EXPECT_EQ(found(QString::fromUtf8(c.query)), c.expected);
    }
}

// Each recording holds text containing characters that mean something to a full-text query, a LIKE
// pattern or SQL. A query may match only where those very characters occur in the text.
TEST_F(SearchStoreTest, QueriesAreTakenLiterally)
{
    add(QStringLiteral("a"), 10, {QStringLiteral("he said \"quoted\" twice")});
    add(QStringLiteral("b"), 11, {QStringLiteral("glob a*b here")});
    add(QStringLiteral("c"), 12, {QStringLiteral("x AND y"), QStringLiteral("abc")});
    add(QStringLiteral("d"), 13, {QStringLiteral("100% sure")});
    add(QStringLiteral("e"), 14, {QStringLiteral("snake_case")});
    add(QStringLiteral("f"), 15, {QStringLiteral("back\\slash"), QStringLiteral("NEAR(x y)")});
    // Read as operators, several of these would give other results: "x OR abc" and "ab*" would
    // both find the recording holding "abc", and "%" as a wildcard would match every segment
    // instead of just the one with a percent sign. An unclosed quotation mark must not turn into a
    // syntax error either.
    const struct
    {
        const char* query;
        QStringList titles;
    } cases[] = {
        {"\"quoted\"", {"a"}}, {"\"quo", {"a"}},
        {"a*b", {"b"}},        {"x AND y", {"c"}},
        {"x OR abc", {}},      {"NEAR(x y)", {"f"}},
        {"ab*", {}},           {"%", {"d"}},
        {"_", {"e"}},          {"e_", {"e"}}, // an underscore, not "any one character"
        {"k\\", {"f"}},        {"'; DROP TABLE segments; --", {}},
        {"abc OR 1=1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        QStringList titles;
        for (const SearchHit& hit : await(repo().search(QString::fromUtf8(c.query)))) {
            titles.append(hit.recording.title);
        }
        EXPECT_EQ(titles, c.titles);
    }
    // The segments added above number 1 + 1 + 2 + 1 + 1 + 2 = 8. All of them must still be there
    // after the query that spells out a DROP TABLE.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM segments")).toInt(), 8);
}

// Walks one recording through each way of writing and deleting text, and after each step checks
// that the old words are gone or the new ones are found. The steps build on each other, so their
// order matters. The second recording is there to show that changes to the first do not touch its
// index row.
TEST_F(SearchStoreTest, TheIndexFollowsSavesAndDeletes)
{
    const Recording r = add(QStringLiteral("r"), 10, {QStringLiteral("古い発言です")});
    const Recording other = add(QStringLiteral("other"), 11, {QStringLiteral("別の会議です")});
    EXPECT_EQ(found(QStringLiteral("古い発言")).size(), 1);

    await(repo().saveSegments({segment(r.id, 0, QStringLiteral("新しい発言です"))}, r.id));
    EXPECT_TRUE(found(QStringLiteral("古い発言")).isEmpty()) << "replaced segments leave the index";
    EXPECT_EQ(found(QStringLiteral("新しい発言")), QStringList{"r|新しい発言です"});

    TranscriptSegment live = segment(r.id, 5, QStringLiteral("追記された言葉"));
    // Appending adds to the stored segments, unlike saveSegments above, which replaces the
    // recording's whole set.
    await(repo().appendSegment(live));
    EXPECT_EQ(found(QStringLiteral("追記された")), QStringList{"r|追記された言葉"});
    live.text = QStringLiteral("書き換えた言葉");
    await(repo().appendSegment(live)); // same id: replaces the stored segment
    EXPECT_TRUE(found(QStringLiteral("追記された")).isEmpty());
    EXPECT_EQ(found(QStringLiteral("書き換えた")), QStringList{"r|書き換えた言葉"});

    await(repo().saveSummary(minutes(r.id, QStringLiteral("最初の要約"))));
    await(repo().saveSummary(minutes(r.id, QStringLiteral("二度目の要約"))));
    EXPECT_TRUE(found(QStringLiteral("最初の要約")).isEmpty())
        << "replaced minutes leave the index";
    EXPECT_EQ(found(QStringLiteral("二度目の要約")), QStringList{"r|二度目の要約"});
    await(repo().deleteSummary(r.id));
    EXPECT_TRUE(found(QStringLiteral("二度目の要約")).isEmpty());

    // Replaces both the segment saved earlier and the appended one, so one segment is left for
    // deleteSegments to remove.
    await(repo().saveTranscript({segment(r.id, 0, QStringLiteral("最後の発言"))}, {}, r.id));
    EXPECT_TRUE(found(QStringLiteral("新しい発言")).isEmpty());
    await(repo().deleteSegments(r.id));
    EXPECT_TRUE(found(QStringLiteral("最後の発言")).isEmpty());

    // Gives the recording a segment and minutes that share a word, so that a single search after
    // the delete covers both kinds of index row.
    await(repo().saveSegments({segment(r.id, 0, QStringLiteral("消える発言"))}, r.id));
    await(repo().saveSummary(minutes(r.id, QStringLiteral("消える要約"))));
    await(repo().deleteRecording(r.id, false));
    EXPECT_TRUE(found(QStringLiteral("消える")).isEmpty()) << "deleted with their recording";
    // The other recording has a title and one segment but counts as one row: titles add no rows to
    // the index.
    EXPECT_EQ(indexRows(), 1) << "only the other recording's segment is left";
    await(repo().deleteAll(false));
    EXPECT_EQ(indexRows(), 0);
    EXPECT_TRUE(found(QStringLiteral("別の会議")).isEmpty());
    EXPECT_EQ(await(repo().get(other.id)), std::nullopt);
}

// A store written before search covered transcripts is indexed when it is opened.
TEST_F(SearchStoreTest, AnOlderStoreIsIndexedWhenUpgraded)
{
    // Runs the steps from versions 0, 1 and 2 on the raw connection, which leaves the tables as
    // they were at version 3.
    for (int version = 0; version < 3; ++version) {
        for (const QString& statement : datastore::StoreSchema::upgradeStep(version)) {
            exec(statement);
        }
    }
    exec(QStringLiteral("PRAGMA user_version = 3"));
    const auto newId = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); };
    const QString first = newId();
    const QString second = newId();
    const struct
    {
        QString id;
        QString title;
        int start;
    } rows[] = {{first, QStringLiteral("週次定例"), 0}, {second, QStringLiteral("古い要約"), 1}};
    for (const auto& [id, title, start] : rows) {
        exec(QStringLiteral("INSERT INTO recordings (id, title, startedAt, endedAt,"
                            " micRelativePath, systemRelativePath, createdAt)"
                            " VALUES (?, ?, ?, 1800000, 'a/mic.m4a', 'a/system.m4a', 0)"),
             {id, title, start});
    }
    // The segment is tied to its recording by the recording's internal key, looked up from the id,
    // and not by the id itself.
    exec(QStringLiteral("INSERT INTO segments (id, sourceRaw, startSec, endSec, text, isFinal,"
                        " recording) VALUES (?, 'system', 1.5, 3.0, '展示会の話をしました', 1,"
                        " (SELECT pk FROM recordings WHERE id = ?))"),
         {newId(), first});
    exec(QStringLiteral("INSERT INTO segments (id, sourceRaw, startSec, endSec, text, isFinal,"
                        " recording) VALUES (?, 'mic', 0, 1, '持ち主のない発言', 1, NULL)"),
         {newId()});
    // One list column is damaged: the rest of the minutes is still indexed.
    exec(QStringLiteral("INSERT INTO summaries (recordingID, overview, decisionsJSON,"
                        " actionItemsJSON, openQuestionsJSON, reviewItemsJSON, generatedAt,"
                        " recording) VALUES (?, '概要の文', 'not json',"
                        " '[{\"title\":\"資料を送る\",\"assignee\":\"田中\"}]', '[\"未定の件\"]',"
                        " '[]', 0, (SELECT pk FROM recordings WHERE id = ?))"),
         {second, second});
    // No repository exists yet. The first search below creates it, and opening the store is what
    // runs the upgrade, so the crafted rows must be complete before that point.
    closeRaw();

    EXPECT_EQ(found(QStringLiteral("展示会")), QStringList{"週次定例|展示会の話をしました"});
    EXPECT_EQ(found(QStringLiteral("資料を送る")), QStringList{"古い要約|資料を送る 田中"});
    EXPECT_EQ(found(QStringLiteral("未定の件")), QStringList{"古い要約|未定の件"});
    EXPECT_EQ(found(QStringLiteral("概要の文")), QStringList{"古い要約|概要の文"});
    EXPECT_TRUE(found(QStringLiteral("持ち主")).isEmpty()) << "segments without a recording";
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA user_version")).toInt(),
              datastore::StoreSchema::kCurrentVersion);
    // One row for the segment that has a recording and one for the minutes, whose overview, action
    // item and open question share it. The segment without a recording gets none.
    EXPECT_EQ(indexRows(), 2);
}

} // namespace
