// Full-text search over a library of 1,000 Japanese meetings (100 segments each, minutes for
// every other one): the time of RecordingRepositoryImpl::search for a word spoken in a few of
// them, beside a reference measured in the same run on the same file: a title-only LIKE query
// run directly on its own connection (what a title search costs in SQLite alone).
//
// Figures are median wall times of one call as a client sees it, after a warm-up call.
//
// Usage: search_bench [repetitions]
#include "datastore/RecordingRepositoryImpl.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace ql;

namespace {

constexpr int kRecordings = 1'000;
constexpr int kSegmentsPerRecording = 100;
// Recordings in which the searched word is spoken (once each).
constexpr int kSpokenIn = 5;
// Neither the phrases, the titles nor the summaries contain this word, so the segments that
// populate() plants are its sole occurrences and main() can expect an exact number of hits. It has
// three characters, enough to form one trigram.
const QString kWord = QStringLiteral("展示会");

const char* const kPhrases[] = {
    "それでは次の議題に移りましょう", "先週の進捗を確認させてください",
    "予算の見直しが必要です",         "来週までに資料を用意します",
    "お客様からの要望をまとめました", "スケジュールを調整しましょう",
    "担当者を決めておきたいです",     "品質の課題がまだ残っています",
    "リリースの日程について相談です", "採用の状況を共有します",
    "契約の更新は来月になります",     "この件は持ち帰って検討します",
    "よろしくお願いいたします",       "議事録は後で送ります",
    "テストの結果は良好でした",
};

// Ends the program on the first failed statement, so no figures are printed for a store that was
// only partly filled.
void check(bool ok, const QSqlQuery& q, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", what, qPrintable(q.lastError().text()));
        std::exit(1);
    }
}

QString idText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Fills the store through a raw connection in one transaction; the store's own triggers keep
// the search index, as they do for the repository.
void populate(const QString& storePath)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
    db.setDatabaseName(storePath);
    db.open();
    {
        QSqlQuery q(db);
        check(q.exec(QStringLiteral("BEGIN")), q, "begin");
        QSqlQuery rec(db);
        rec.prepare(
            QStringLiteral("INSERT INTO recordings (id, title, startedAt, endedAt, micRelativePath,"
                           " systemRelativePath, createdAt) VALUES (?, ?, ?, ?, 'm', 's', ?)"));
        QSqlQuery seg(db);
        seg.prepare(
            QStringLiteral("INSERT INTO segments (id, sourceRaw, startSec, endSec, text, isFinal,"
                           " recording) VALUES (?, 'mic', ?, ?, ?, 1, ?)"));
        QSqlQuery sum(db);
        sum.prepare(QStringLiteral(
            "INSERT INTO summaries (recordingID, overview, decisionsJSON, actionItemsJSON,"
            " openQuestionsJSON, reviewItemsJSON, generatedAt, recording)"
            " VALUES (?, ?, '[\"予算を見直す\",\"日程を決める\"]',"
            " '[{\"title\":\"資料を送る\",\"assignee\":\"佐藤\"}]', '[]', '[]', 0, ?)"));
        // A fixed seed gives the same sequence of random numbers in each run, which keeps the
        // texts comparable between runs; the ids still differ.
        QRandomGenerator random(25);
        const int phrases = int(std::size(kPhrases));
        for (int i = 0; i < kRecordings; ++i) {
            const QString id = idText();
            const qint64 began = 1'735'700'000'000 + qint64(i) * 3'600'000;
            rec.addBindValue(id);
            rec.addBindValue(QStringLiteral("定例ミーティング %1").arg(i));
            rec.addBindValue(began);
            rec.addBindValue(began + 1'800'000);
            rec.addBindValue(began);
            check(rec.exec(), rec, "recording");
            const qint64 pk = rec.lastInsertId().toLongLong();
            // The step is 1,000 / 5 = 200, so the word is spoken in recordings 3, 203, 403, 603
            // and 803. All are odd, so none of them has a summary.
            const bool spoken = i % (kRecordings / kSpokenIn) == 3;
            for (int s = 0; s < kSegmentsPerRecording; ++s) {
                // Both phrases are drawn even for the segment whose text is replaced below, so
                // planting the word does not shift the random sequence for later segments.
                QString text = QString::fromUtf8(kPhrases[random.bounded(phrases)]) +
                               QStringLiteral("、") +
                               QString::fromUtf8(kPhrases[random.bounded(phrases)]);
                // One segment of the hundred, in the middle of the meeting, carries the word, with
                // other text around it for the excerpt.
                if (spoken && s == 60) {
                    text = QStringLiteral("来月の") + kWord + QStringLiteral("の準備を始めます");
                }
                seg.addBindValue(idText());
                seg.addBindValue(s * 2.0);
                seg.addBindValue(s * 2.0 + 1.5);
                seg.addBindValue(text);
                seg.addBindValue(pk);
                check(seg.exec(), seg, "segment");
            }
            // Even-numbered recordings, 500 in all, get minutes. The assignee in the action items
            // is the one place where the two-character search word of main() occurs.
            if (i % 2 == 0) {
                sum.addBindValue(id);
                sum.addBindValue(QStringLiteral("進捗と予算について話し合った"));
                sum.addBindValue(pk);
                check(sum.exec(), sum, "summary");
            }
        }
        check(q.exec(QStringLiteral("COMMIT")), q, "commit");
    }
    db.close();
    // The queries went out of scope above and this drops the last handle; Qt wants both before
    // removeDatabase().
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
}

// Median wall time in ms over the repetitions, after one warm-up run.
double medianMs(int repetitions, const std::function<void()>& run)
{
    run();
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    // With the default 31 repetitions this is index 15, the sixteenth smallest time. An even
    // number gives the upper of the two middle times, and zero repetitions must not be passed.
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number becomes 0 and is raised to 1, so medianMs() has at least one time
    // to pick from.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    // Declared before the repository, so the directory is deleted after the repository has closed
    // the store.
    QTemporaryDir dir;
    const QString storePath = dir.path() + QStringLiteral("/Store.sqlite");
    {
        RecordingRepositoryImpl create(storePath); // makes the schema
    }
    QElapsedTimer fill;
    fill.start();
    populate(storePath);
    std::printf("store: %d recordings, %d segments, filled in %.1f s\n", kRecordings,
                kRecordings * kSegmentsPerRecording, fill.elapsed() / 1000.0);

    RecordingRepositoryImpl repo(storePath);
    // The reference has its own connection, opened before timing, so its figure covers preparing,
    // running and reading the query but not opening the file.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ref"));
    db.setDatabaseName(storePath);
    db.open();

    QList<SearchHit> hits;
    const double word = medianMs(repetitions, [&] { hits = repo.search(kWord).result(); });
    // Stops before any figure is printed if the search did not find exactly the planted
    // recordings. The size is tested first, so hits[0] is not reached on an empty list; only the
    // first excerpt is looked at.
    if (hits.size() != kSpokenIn || !hits[0].excerpt.contains(kWord)) {
        std::fprintf(stderr, "expected %d hits with the word in their excerpt, got %lld\n",
                     kSpokenIn, static_cast<long long>(hits.size()));
        return 1;
    }
    qsizetype shortHits = 0;
    const double shortWord = medianMs(
        repetitions, [&] { shortHits = repo.search(QStringLiteral("佐藤")).result().size(); });
    qsizetype titleRows = 0;
    const double reference = medianMs(repetitions, [&] {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT id, title, startedAt, endedAt, micRelativePath,"
                                 " systemRelativePath, createdAt FROM recordings"
                                 " WHERE title LIKE ? ORDER BY startedAt DESC"));
        // Matches the titles numbered 99 and 990 to 999, which makes 11 rows. The leading % rules
        // out an index lookup by prefix, so all 1,000 titles are examined.
        q.addBindValue(QStringLiteral("%ミーティング 99%"));
        check(q.exec(), q, "reference");
        // Reset on each call, because the lambda runs once per repetition and the count would
        // otherwise add up over all of them.
        titleRows = 0;
        while (q.next()) {
            ++titleRows;
        }
    });

    std::printf("%-44s %10s %10s\n", "", "median ms", "x ref");
    std::printf("%-44s %10.2f %10s\n", "reference: title LIKE query (SQLite alone)", reference,
                "1.0");
    // The last column is the multiple of the reference time: 6 ms against 2 ms prints 3.0. The
    // target is only printed, and the exit status does not depend on it.
    std::printf("%-44s %10.2f %10.1f   target < 50 ms\n", "search \"展示会\" (trigram index)", word,
                word / reference);
    std::printf("%-44s %10.2f %10.1f\n", "search \"佐藤\" (2 characters: LIKE fallback)", shortWord,
                shortWord / reference);
    std::printf("hits: %lld (excerpt \"%s\"), short query %lld, reference rows %lld\n",
                static_cast<long long>(hits.size()), qPrintable(hits[0].excerpt),
                static_cast<long long>(shortHits), static_cast<long long>(titleRows));
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("ref"));
    return 0;
}
