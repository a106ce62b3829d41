// A transcript stored piece by piece while its recording is captured: each piece adds its new
// segments (with their search rows) and moves the gaps, leaving every row stored before alone,
// and the pieces together store what one save of the whole transcript stores.
#include "StoreFixture.h"

#include "contracts/RepositoryError.h"

#include <algorithm>

using namespace ql;
using ql::test::await;
using ql::test::StoreTest;
using Source = TranscriptSegment::Source;

namespace {

// Stands for an end that is still open. It lies far past every second used in these tests, so from
// piece to piece only the start of such a gap differs.
constexpr double kNotYetEnd = 1e9;

class TranscriptAppendStoreTest : public StoreTest
{
protected:
    // The reason text is fixed, so two gaps built here differ only in source and start.
    static TranscriptGap notYet(Source source, double from)
    {
        return {source, from, kNotYetEnd, QStringLiteral("not transcribed yet")};
    }
    // QUuid writes its hex digits in lower case and SQLite compares text case-sensitively by
    // default, so the upper-casing is what lets a bound id match the stored one.
    QString keyOf(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }
    int rowsOf(const QString& table, const QUuid& recordingID)
    {
        // A table name cannot be bound as a parameter, so it is put into the text while the id is
        // bound. For a recording that no longer exists the inner query yields NULL, the comparison
        // matches no row and the count is 0.
        return scalar(QStringLiteral("SELECT count(*) FROM %1 WHERE recording ="
                                     " (SELECT pk FROM recordings WHERE id = ?)")
                          .arg(table),
                      {keyOf(recordingID)})
            .toInt();
    }
    // From now on every row written to segments or transcriptGaps is noted, as "table op pk".
    void noteWrites()
    {
        // Call this once per test: a second call would fail on the existing table. Rows written
        // before the call are not noted.
        exec(QStringLiteral("CREATE TABLE written (what TEXT NOT NULL)"));
        for (const char* table : {"segments", "transcriptGaps"}) {
            for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
                // In an SQLite trigger an INSERT has only a new row and a DELETE only an old one.
                // An UPDATE has both, and the old key is the one noted.
                const QString row = QLatin1String(op) == QLatin1String("INSERT")
                                        ? QStringLiteral("new.pk")
                                        : QStringLiteral("old.pk");
                // The triggers are ordinary, not TEMP, so they belong to the schema and fire
                // whichever connection writes. For segments and INSERT this makes
                // note_segments_INSERT, which notes a row with pk 3 as "segments INSERT 3".
                exec(QStringLiteral("CREATE TRIGGER note_%1_%2 AFTER %2 ON %1 BEGIN"
                                    " INSERT INTO written VALUES ('%1 %2 ' || %3); END")
                         .arg(QLatin1String(table), QLatin1String(op), row));
            }
        }
    }
    QStringList writes()
    {
        // The inner query fixes the order of the notes by rowid. Over an empty table group_concat
        // gives NULL; ifnull turns it into an empty string and SkipEmptyParts then makes that an
        // empty list.
        return scalar(QStringLiteral("SELECT ifnull(group_concat(what, '|'), '') FROM"
                                     " (SELECT what FROM written ORDER BY rowid)"))
            .toString()
            .split(QLatin1Char('|'), Qt::SkipEmptyParts);
    }
    // The condition is SQL text with its values bound separately. The key comes back as text so
    // that it can be joined straight onto an expected note.
    QString pkOf(const QString& table, const QString& where, std::initializer_list<QVariant> values)
    {
        return scalar(QStringLiteral("SELECT pk FROM %1 WHERE %2").arg(table, where), values)
            .toString();
    }
};

} // namespace

TEST_F(TranscriptAppendStoreTest, APieceWritesOnlyItsNewSegmentsAndTheGapThatMoved)
{
    const Recording r = makeRecording(QStringLiteral("週次定例"), at(10));
    await(repo().create(r));
    const TranscriptSegment first = segment(r.id, 4.0, QStringLiteral("おはようございます"));
    const TranscriptSegment second = segment(r.id, 8.0, QStringLiteral("始めましょう"));
    // The starting state: the microphone side is stored up to second 10, the system side has
    // nothing yet.
    await(repo().appendTranscript({first, second},
                                  {notYet(Source::mic, 10.0), notYet(Source::system, 0.0)}, r.id));
    // Switched on only after the first piece, so the notes hold what the second piece writes and
    // nothing else.
    noteWrites();

    // The other side's line starts before what is stored.
    const TranscriptSegment theirs =
        segment(r.id, 1.0, QStringLiteral("画面は見えていますか"), Source::system);
    const TranscriptSegment third = segment(r.id, 12.0, QStringLiteral("議題は三つです"));
    // The microphone gap is handed over again unchanged and must cause no write; the system gap
    // moves from 0 to 6.
    await(repo().appendTranscript({theirs, third},
                                  {notYet(Source::mic, 10.0), notYet(Source::system, 6.0)}, r.id));

    const QString systemGap =
        pkOf(QStringLiteral("transcriptGaps"), QStringLiteral("sourceRaw = 'system'"), {});
    // Comparing the full list checks absence as well as order: no stored segment is touched, the
    // unmoved gap is not rewritten, and the moved one is updated in place, not deleted and
    // inserted again.
    EXPECT_EQ(
        writes(),
        (QStringList{
            QStringLiteral("segments INSERT ") +
                pkOf(QStringLiteral("segments"), QStringLiteral("id = ?"), {keyOf(theirs.id)}),
            QStringLiteral("segments INSERT ") +
                pkOf(QStringLiteral("segments"), QStringLiteral("id = ?"), {keyOf(third.id)}),
            QStringLiteral("transcriptGaps UPDATE ") + systemGap,
        }));
    // The starts are 1, 4, 8 and 12, so the line stored third is loaded first: loading goes by
    // start, not by the order of insertion.
    EXPECT_EQ(await(repo().loadSegments(r.id)),
              (QList<TranscriptSegment>{theirs, first, second, third}));
    EXPECT_EQ(await(repo().loadTranscriptGaps(r.id)),
              (QList<TranscriptGap>{notYet(Source::mic, 10.0), notYet(Source::system, 6.0)}));
    // Two lines from each piece make four search rows; a piece that indexed the earlier lines
    // again would give more.
    EXPECT_EQ(rowsOf(QStringLiteral("searchIndex"), r.id), 4);
    // The query is taken from the middle of the line that arrived late, and the excerpt must be
    // that whole line.
    const QList<SearchHit> hits = await(repo().search(QStringLiteral("見えています")));
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits[0].recording.id, r.id);
    EXPECT_EQ(hits[0].excerpt, theirs.text);
}

TEST_F(TranscriptAppendStoreTest, PiecesStoreWhatOneSaveOfTheWholeTranscriptStores)
{
    const Recording pieces = makeRecording(QStringLiteral("少しずつ"), at(9));
    const Recording whole = makeRecording(QStringLiteral("まとめて"), at(10));
    // Minutes already there: saving the transcript matches them again either way.
    for (const Recording& r : {pieces, whole}) {
        await(repo().create(r));
        // The decision's words occur inside the line at 5.0 from the microphone, and the action
        // item equals the system line at 5.0, so the evidence compared at the end has something to
        // match.
        await(repo().saveSummary(
            {r.id,
             QStringLiteral("予算の確認"),
             {QStringLiteral("予算の話")},
             {{QStringLiteral("見積もりを送ります"), std::nullopt, std::nullopt}},
             {},
             {},
             at(18),
             std::nullopt}));
    }
    // What each settled point brings, in the order it arrives: sources interleaved, one start
    // shared by both, the gaps growing, moving and shrinking.
    const struct
    {
        // May be empty: the first step stores gaps alone.
        QList<TranscriptSegment> segments;
        // The complete list of gaps after the step, not a change to it. The last step leaves out
        // the microphone, which must remove that side's stored gap.
        QList<TranscriptGap> gaps;
    } steps[] = {
        {{}, {notYet(Source::mic, 0.0), notYet(Source::system, 0.0)}},
        {{segment(pieces.id, 2.0, QStringLiteral("おはようございます")),
          segment(pieces.id, 5.0, QStringLiteral("今日は予算の話です"))},
         {notYet(Source::mic, 7.0), notYet(Source::system, 0.0)}},
        {{segment(pieces.id, 1.0, QStringLiteral("よろしくお願いします"), Source::system),
          segment(pieces.id, 5.0, QStringLiteral("見積もりを送ります"), Source::system)},
         {notYet(Source::mic, 7.0), notYet(Source::system, 8.0)}},
        {{segment(pieces.id, 9.0, QStringLiteral("では来週までに"))},
         {notYet(Source::system, 8.0)}},
    };
    QList<TranscriptSegment> arrived;
    for (const auto& step : steps) {
        await(repo().appendTranscript(step.segments, step.gaps, pieces.id));
        arrived += step.segments;
    }
    QList<TranscriptSegment> sorted = arrived;
    // The sort has to be stable because two lines start at 5.0. Arrival order 2, 5 (mic), 1, 5
    // (system), 9 becomes 1, 2, 5 (mic), 5 (system), 9, with the tied pair kept as it arrived.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.startSec < b.startSec; });
    QList<TranscriptSegment> copies;
    for (TranscriptSegment s : sorted) {
        // The originals are already stored for the other recording, so the copies get ids of their
        // own.
        s.id = QUuid::createUuid();
        s.recordingID = whole.id;
        copies.append(s);
    }
    const QList<TranscriptGap> finalGaps = std::rbegin(steps)->gaps;
    await(repo().saveTranscript(copies, finalGaps, whole.id));

    // Blanks the ids, which differ between the two recordings by construction, so that the
    // comparison covers all the other fields.
    const auto content = [&](const QUuid& id) {
        QList<TranscriptSegment> out = await(repo().loadSegments(id));
        for (TranscriptSegment& s : out) {
            s.id = QUuid();
            s.recordingID = QUuid();
        }
        return out;
    };
    EXPECT_EQ(content(pieces.id), content(whole.id));
    // The check before this one would also pass if both recordings were wrong in the same way;
    // this one fixes the ids and the order against the expected list.
    EXPECT_EQ(await(repo().loadSegments(pieces.id)), sorted);
    EXPECT_EQ(await(repo().loadTranscriptGaps(pieces.id)), finalGaps);
    EXPECT_EQ(await(repo().loadTranscriptGaps(whole.id)), finalGaps);
    // Counts raw rows: of the two gaps stored at first only the system one may remain.
    EXPECT_EQ(rowsOf(QStringLiteral("transcriptGaps"), pieces.id), 1);

    // The last query occurs in more than one line, so both recordings must also agree on which
    // text is shown as the excerpt.
    for (const char* query : {"予算の話", "見積もり", "よろしく", "来週", "ござい", "は"}) {
        SCOPED_TRACE(query);
        QHash<QUuid, QString> excerpts;
        for (const SearchHit& hit : await(repo().search(QString::fromUtf8(query)))) {
            excerpts.insert(hit.recording.id, hit.excerpt);
        }
        // Without this, two recordings that were both not found would compare equal, as value()
        // gives an empty string for each.
        ASSERT_TRUE(excerpts.contains(pieces.id));
        EXPECT_EQ(excerpts.value(pieces.id), excerpts.value(whole.id));
    }

    const auto evidence = [&](const QUuid& id) {
        QList<ItemEvidence> out = await(repo().loadEvidence(id));
        for (ItemEvidence& e : out) {
            // Keeps whether a segment was matched but drops which one, since the segment ids
            // differ between the recordings.
            e.segmentID = e.segmentID ? std::optional(QUuid()) : std::nullopt;
        }
        return out;
    };
    const QList<ItemEvidence> found = evidence(pieces.id);
    EXPECT_EQ(found, evidence(whole.id));
    // Two lists in which nothing was found would be equal too, so at least one real match is
    // required.
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const ItemEvidence& e) {
        return e.found();
    })) << "the minutes are matched against the appended lines";
}

TEST_F(TranscriptAppendStoreTest, NothingIsStoredForARecordingDeletedMeanwhile)
{
    const Recording r = makeRecording(QStringLiteral("消した会議"), at(11));
    await(repo().create(r));
    await(repo().appendTranscript({segment(r.id, 1.0, QStringLiteral("最初の発言"))},
                                  {notYet(Source::mic, 3.0)}, r.id));
    await(repo().deleteRecording(r.id, false));
    try {
        await(repo().appendTranscript({segment(r.id, 4.0, QStringLiteral("次の発言"))},
                                      {notYet(Source::mic, 6.0)}, r.id));
        // Reached only when the append did not throw. It records a failure without leaving the
        // test, so the row counts below are still checked.
        ADD_FAILURE() << "a piece of a deleted recording was stored";
    } catch (const RepositoryError& e) {
        EXPECT_EQ(e, RepositoryError::notFound(r.id));
    }
    // Counts whole tables instead of using rowsOf, which would give 0 for a deleted recording even
    // if its rows were left behind. Zero here means that the first piece's rows went and the
    // second piece added none.
    for (const char* table : {"segments", "transcriptGaps", "searchIndex"}) {
        EXPECT_EQ(
            scalar(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table))).toInt(), 0)
            << table;
    }
}
