/*
 * Checks the in-memory recording repository through its asynchronous calls, waiting for each one
 * before making the next. Recordings are listed and found newest first, while segments and
 * summaries are stored beside them under the recording's id and can exist without a recording.
 * Every test builds its own repository, so no state passes from one test to another.
 */
#include "TestUtil.h"

#include "testsupport/InMemoryRecordingRepository.h"

#include <gtest/gtest.h>

using namespace ql;
using namespace ql::test;

namespace {

// A fixed time keeps the order of the recordings independent of the clock.
const QDateTime kBase(QDate(2026, 3, 2), QTime(9, 0));

// The hour sets the start time and with it the place in the list: a higher hour is newer and comes
// earlier.
Recording rec(const QString& title, int hour)
{
    const QDateTime start = kBase.addSecs(3600 * hour);
    return {QUuid::createUuid(), title, start, start.addSecs(60), {}, {}, start};
}

// Both overloads keep the order of their input, so comparing the titles checks the sorting as well
// as the selection.
QStringList titles(const QList<Recording>& list)
{
    QStringList out;
    for (const Recording& r : list) {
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

TranscriptSegment seg(const QUuid& recordingID, const QString& text)
{
    return {QUuid::createUuid(), recordingID, TranscriptSegment::Source::mic, 0, 1, text, true};
}

TEST(InMemoryRepository, ListWindowsOverNewestFirst)
{
    auto repo =
        InMemoryRecordingRepository::make({rec("oldest", 0), rec("middle", 1), rec("newest", 2)});
    // The offset is applied before the limit. With limit 2 and offset 1, "newest" is skipped and
    // the next two are returned; with limit 10 and offset 2 only "oldest" is left. An offset at or
    // past the end gives an empty list, not an error.
    struct Case
    {
        std::optional<int> limit, offset;
        QStringList expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {"newest", "middle", "oldest"}},
        {2, 5, {}},
        {std::nullopt, 1, {"middle", "oldest"}},
        {1, std::nullopt, {"newest"}},
        {2, 1, {"middle", "oldest"}},
        {10, 2, {"oldest"}},
        {0, 0, {}},
        {std::nullopt, 3, {}},
        {-1, -4, {}}, // negatives count as 0
    };
    for (const Case& c : cases) {
        // Here -99 only marks an absent value in the failure message; it is not passed to the
        // repository.
        SCOPED_TRACE(testing::Message() << c.limit.value_or(-99) << "/" << c.offset.value_or(-99));
        EXPECT_EQ(titles(await(repo->list(c.limit, c.offset))), c.expected);
        // The rows with status must be cut by the same window as the plain list, so both calls are
        // held to one expectation.
        QStringList rowTitles;
        for (const auto& row : await(repo->listWithStatus(c.limit, c.offset))) {
            rowTitles.append(row.recording.title);
        }
        EXPECT_EQ(rowTitles, c.expected);
    }
}

TEST(InMemoryRepository, SeedAndCreateReplaceByIdentifier)
{
    Recording first = rec("first", 0);
    // The copy keeps the id, so the seed holds two recordings with one identifier and the later
    // one must win. The same holds for create further down, which overwrites instead of adding a
    // second entry.
    Recording replacement = first;
    replacement.title = "replacement";
    auto repo = InMemoryRecordingRepository::make({first, replacement});
    EXPECT_EQ(titles(await(repo->list(std::nullopt, std::nullopt))), QStringList{"replacement"});
    replacement.title = "again";
    await(repo->create(replacement));
    EXPECT_EQ(await(repo->get(first.id)), replacement);
    EXPECT_FALSE(await(repo->get(QUuid::createUuid())));
}

TEST(InMemoryRepository, SearchMatchesTitlesCaseInsensitively)
{
    // The hours are out of order (0, 2, 1), so the expected results show that hits are sorted by
    // time and not returned in seed order. The empty query matches every recording.
    auto repo = InMemoryRecordingRepository::make(
        {rec("Weekly SYNC", 0), rec("定例 sync", 2), rec("Review", 1)});
    EXPECT_EQ(titles(await(repo->search("sync"))), (QStringList{"定例 sync", "Weekly SYNC"}));
    EXPECT_EQ(titles(await(repo->search("定例"))), QStringList{"定例 sync"});
    EXPECT_EQ(titles(await(repo->search(""))), (QStringList{"定例 sync", "Review", "Weekly SYNC"}));
    EXPECT_TRUE(await(repo->search("mic.m4a")).isEmpty()); // not the file names
}

TEST(InMemoryRepository, SearchFindsTranscriptAndMinutesWithTheMatchingLine)
{
    const Recording talk = rec("定例", 0);
    const Recording minutes = rec("Budget", 1);
    auto repo = InMemoryRecordingRepository::make({talk, minutes});
    await(repo->saveSegments({seg(talk.id, "おはようございます"), seg(talk.id, "来月の展示会の件")},
                             talk.id));
    // Each searched text sits in a different part of the data: one word is in a transcript line
    // and in a decision, another is the assignee of an action item.
    SummaryDocument doc{minutes.id, "予算の確認", {"展示会に出る"}, {{"見積もり", "佐藤", {}}}, {},
                        {},         kBase,        std::nullopt};
    await(repo->saveSummary(doc));
    const QList<SearchHit> hits = await(repo->search("展示会"));
    // Budget starts an hour later than the other recording, so its hit comes first.
    ASSERT_EQ(titles(hits), (QStringList{"Budget", "定例"}));
    EXPECT_EQ(hits[0].excerpt, "展示会に出る");
    EXPECT_EQ(hits[1].excerpt, "来月の展示会の件");
    // The line of an action item is its title and assignee joined by a space, so a search for the
    // assignee also shows the task.
    EXPECT_EQ(await(repo->search("佐藤")).value(0).excerpt, "見積もり 佐藤");
    EXPECT_EQ(await(repo->search("定例")).value(0).excerpt, "") << "a title match has no line";
}

TEST(InMemoryRepository, SegmentsAndSummariesAreKeptPerRecording)
{
    const Recording r = rec("r", 0);
    auto repo = InMemoryRecordingRepository::make({r});
    // saveSegments replaces the stored list and appendSegment extends it: a and b give way to c,
    // then d is added, which leaves c and d.
    await(repo->saveSegments({seg(r.id, "a"), seg(r.id, "b")}, r.id));
    await(repo->saveSegments({seg(r.id, "c")}, r.id));
    ASSERT_EQ(await(repo->loadSegments(r.id)).size(), 1);
    await(repo->appendSegment(seg(r.id, "d")));
    const QUuid other = QUuid::createUuid(); // no recording needed
    await(repo->appendSegment(seg(other, "x")));
    QStringList texts;
    for (const auto& s : await(repo->loadSegments(r.id))) {
        texts.append(s.text);
    }
    EXPECT_EQ(texts, (QStringList{"c", "d"}));
    EXPECT_EQ(await(repo->loadSegments(other)).size(), 1);

    const SummaryDocument one{r.id, "one", {}, {}, {}, {}, kBase};
    SummaryDocument two = one;
    two.overview = "two";
    await(repo->saveSummary(one));
    await(repo->saveSummary(two));
    EXPECT_EQ(await(repo->loadSummary(r.id)), two);

    // Only r was stored as a recording, so the first row is r although segments are also kept
    // under another id.
    const auto row = await(repo->listWithStatus(std::nullopt, std::nullopt)).first();
    EXPECT_TRUE(row.hasSegments);
    EXPECT_TRUE(row.hasSummary);
    await(repo->saveSegments({}, r.id)); // an empty stored list is no transcript
    await(repo->deleteSummary(r.id));
    const auto cleared = await(repo->listWithStatus(std::nullopt, std::nullopt)).first();
    EXPECT_FALSE(cleared.hasSegments);
    EXPECT_FALSE(cleared.hasSummary);
    await(repo->deleteSegments(r.id));
    EXPECT_TRUE(await(repo->loadSegments(r.id)).isEmpty());
}

TEST(InMemoryRepository, DeleteLeavesNothingBehindForARecreatedRecording)
{
    const Recording r = rec("r", 0), keep = rec("keep", 1);
    auto repo = InMemoryRecordingRepository::make({r, keep});
    await(repo->saveSegments({seg(r.id, "a")}, r.id));
    await(repo->saveSummary({r.id, "s", {}, {}, {}, {}, kBase}));
    await(repo->deleteRecording(r.id, false));
    await(repo->deleteRecording(QUuid::createUuid(), true)); // unknown id: nothing happens
    EXPECT_EQ(titles(await(repo->list(std::nullopt, std::nullopt))), QStringList{"keep"});

    // Segments and summaries are looked up by id, so anything left over from the deleted recording
    // would show up again once the same id is created anew.
    await(repo->create(r));
    for (const auto& row : await(repo->listWithStatus(std::nullopt, std::nullopt))) {
        EXPECT_FALSE(row.hasSegments);
        EXPECT_FALSE(row.hasSummary);
    }

    await(repo->deleteAll(true));
    EXPECT_TRUE(await(repo->list(std::nullopt, std::nullopt)).isEmpty());
    EXPECT_FALSE(await(repo->loadSummary(r.id)));
}

} // namespace
