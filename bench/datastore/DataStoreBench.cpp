// Repository operations on a store of 10,000 recordings and 200,000 segments, each compared with
// the same SQL run by the sqlite3 command-line shell on the same file in the same run.
//
// Repository figures are the median wall time of the call as a client sees it (post to the
// executor, run, convert rows to records, hand back the future's result). sqlite3 figures are
// the shell's own ".timer" time per statement (process start excluded), averaged over several
// runs of the statement in one shell after an untimed warm-up run.
//
// Usage: datastore_bench [repetitions [data-home]]   (needs `sqlite3` on PATH; the store is made
// in a temporary data home, or in data-home, which is kept, when given)
#include "datastore/RecordingRepositoryImpl.h"

#include "contracts/AppPaths.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/resource.h>
#include <vector>

using namespace ql;

namespace {

constexpr int kRecordings = 10'000;
constexpr int kSegments = 200'000;
constexpr int kBigSegments = 2'000;
constexpr int kRareTitles = 5;

// Inserted rows and the ids written into WHERE clauses both go through this one form; SQLite
// compares them as text, so another case or added braces would match no row.
QString idText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// A failure ends the whole program with status 1. During populate() the transaction is then still
// uncommitted, so SQLite drops its rows and a kept data home is not left half filled.
void check(bool ok, const QSqlQuery& q, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", what, qPrintable(q.lastError().text()));
        std::exit(1);
    }
}

// Fills the store through a raw connection in one transaction. Recording 0 owns kBigSegments
// segments; the remaining segments are spread evenly over the others.
QUuid populate(const QString& storePath)
{
    QSqlDatabase db =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("populate"));
    db.setDatabaseName(storePath);
    db.open();
    QUuid big;
    {
        // The queries live in their own scope because they hold on to the connection; they must be
        // gone before removeDatabase() below.
        QSqlQuery q(db);
        check(q.exec(QStringLiteral("BEGIN")), q, "begin");
        QSqlQuery rec(db);
        rec.prepare(
            QStringLiteral("INSERT INTO recordings (id, title, startedAt, endedAt, micRelativePath,"
                           " systemRelativePath, createdAt) VALUES (?, ?, ?, ?, ?, ?, ?)"));
        QSqlQuery seg(db);
        seg.prepare(
            QStringLiteral("INSERT INTO segments (id, sourceRaw, startSec, endSec, text, isFinal,"
                           " recording) VALUES (?, ?, ?, ?, ?, 1, ?)"));
        QSqlQuery sum(db);
        sum.prepare(QStringLiteral(
            "INSERT INTO summaries (recordingID, overview, decisionsJSON, actionItemsJSON,"
            " openQuestionsJSON, reviewItemsJSON, generatedAt, recording)"
            " VALUES (?, 'overview', '[\"d\"]', '[]', '[]', '[]', ?, ?)"));
        const qint64 start =
            QDateTime(QDate(2025, 1, 1), QTime(9, 0), QTimeZone::utc()).toMSecsSinceEpoch();
        int segmentsLeft = kSegments - kBigSegments;
        for (int i = 0; i < kRecordings; ++i) {
            const QUuid id = QUuid::createUuid();
            if (i == 0) {
                big = id;
            }
            const QString dir = idText(QUuid::createUuid());
            // With 10,000 recordings and 5 rare titles the step is 2,000, so recordings 7, 2007,
            // 4007, 6007 and 8007 get the rare word.
            const bool rare = i % (kRecordings / kRareTitles) == 7;
            const QString title = rare ? QStringLiteral("Zephyr review %1").arg(i)
                                       : QStringLiteral("Weekly planning meeting %1").arg(i);
            // Recordings start one hour apart and last 30 minutes, so each startedAt is distinct
            // and the newest-first order has no ties among these rows. createdAt is one second
            // after the end.
            const qint64 began = start + qint64(i) * 3'600'000;
            rec.addBindValue(idText(id));
            rec.addBindValue(title);
            rec.addBindValue(began);
            rec.addBindValue(began + 1'800'000);
            rec.addBindValue(QString(dir + QStringLiteral("/mic.m4a")));
            rec.addBindValue(QString(dir + QStringLiteral("/system.m4a")));
            rec.addBindValue(began + 1'801'000);
            check(rec.exec(), rec, "recording");
            const qint64 pk = rec.lastInsertId().toLongLong();
            // Dividing what is left by the recordings still to come uses up the total exactly,
            // whatever the rounding. Here 198,000 segments over 9,999 recordings give 19 each to
            // the first 1,980 and 20 each to the other 8,019; the last division is by 1 and takes
            // all that remains.
            const int count = i == 0 ? kBigSegments : segmentsLeft / (kRecordings - i);
            if (i > 0) {
                segmentsLeft -= count;
            }
            for (int s = 0; s < count; ++s) {
                seg.addBindValue(idText(QUuid::createUuid()));
                seg.addBindValue(s % 2 ? QStringLiteral("system") : QStringLiteral("mic"));
                seg.addBindValue(s * 2.0);
                seg.addBindValue(s * 2.0 + 1.5);
                seg.addBindValue(QStringLiteral("それでは次の議題に移りましょう %1").arg(s));
                seg.addBindValue(pk);
                check(seg.exec(), seg, "segment");
            }
            // Even-numbered recordings get a summary, so the summary EXISTS of the list query is
            // true for one half and false for the other.
            if (i % 2 == 0) {
                sum.addBindValue(idText(id));
                sum.addBindValue(began + 2'000'000);
                sum.addBindValue(pk);
                check(sum.exec(), sum, "summary");
            }
        }
        check(q.exec(QStringLiteral("COMMIT")), q, "commit");
        // When the store uses a write-ahead log, this moves the bulk insert into the main file and
        // empties the log, so the measured reads do not have to go through it. The result is not
        // checked.
        q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    db.close();
    // Dropping the last handle comes first: Qt warns that a connection is still in use if
    // removeDatabase() is called while a QSqlDatabase refers to it.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("populate"));
    return big;
}

// Wall and CPU (user + system, all threads of the process) time of one operation in ms.
struct Timing
{
    double wallMs = 0;
    double cpuMs = 0;
};

// RUSAGE_SELF adds up all threads of this process, so work done on the repository's executor is
// counted, but the sqlite3 child process is not. For example, 1.25 s user and 0.05 s system give
// 1300 ms.
double processCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Median wall time and mean CPU time over the repetitions, after one warm-up run.
Timing measure(int repetitions, const std::function<void()>& run)
{
    run();
    std::vector<double> times;
    // Read after the warm-up, so the mean below covers just the timed repetitions.
    const double cpuBefore = processCpuMs();
    for (int i = 0; i < repetitions; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    const double cpu = (processCpuMs() - cpuBefore) / repetitions;
    std::sort(times.begin(), times.end());
    // With 15 repetitions this is index 7, the eighth smallest time; with an even number it is the
    // upper of the two middle times. At least one repetition is required, which main() ensures.
    return Timing{times[times.size() / 2], cpu};
}

// Runs `statements` once untimed, then `repetitions` times with .timer on, in one sqlite3
// shell; returns the shell's mean real and user + sys time per repetition in ms.
// `makeStatements(i)` gives the text of repetition i (so inserts can use fresh ids).
Timing sqlite3Timing(const QString& storePath, int repetitions,
                     const std::function<QString(int)>& makeStatements)
{
    // Result rows go to /dev/null, leaving standard output to the timing lines parsed below. The
    // warm-up text, given index -1, comes before .timer on and so yields no timing line.
    QString script = QStringLiteral(".output /dev/null\n") + makeStatements(-1) +
                     QStringLiteral("\n.timer on\n");
    for (int i = 0; i < repetitions; ++i) {
        script += makeStatements(i) + QLatin1Char('\n');
    }
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), storePath});
    if (!shell.waitForStarted()) {
        std::fprintf(stderr, "sqlite3 could not be started\n");
        std::exit(1);
    }
    shell.write(script.toUtf8());
    // The end of input is what makes the shell exit after the last statement; otherwise
    // waitForFinished() would wait out its 10 minutes.
    shell.closeWriteChannel();
    shell.waitForFinished(600'000);
    const QString out = QString::fromUtf8(shell.readAllStandardOutput());
    const QString err = QString::fromUtf8(shell.readAllStandardError());
    if (!err.isEmpty()) {
        std::fprintf(stderr, "sqlite3: %s\n", qPrintable(err.left(400)));
    }
    Timing total;
    static const QRegularExpression runTime(
        QStringLiteral("Run Time: real ([0-9.]+) user ([0-9.]+) sys ([0-9.]+)"));
    // The shell reports seconds, one line per timed statement; all lines are summed here in ms.
    for (auto it = runTime.globalMatch(out); it.hasNext();) {
        const auto match = it.next();
        total.wallMs += match.captured(1).toDouble() * 1000.0;
        total.cpuMs += (match.captured(2).toDouble() + match.captured(3).toDouble()) * 1000.0;
    }
    // Divided by repetitions, not by the number of lines, because a repetition may hold several
    // statements: the save script has four, and their times together make up one repetition.
    return Timing{total.wallMs / repetitions, total.cpuMs / repetitions};
}

// Makes an SQL string literal by doubling embedded quotes, so it's becomes 'it''s'. The copy is
// needed because replace() changes the string in place.
QString sqlText(const QString& s)
{
    return QLatin1Char('\'') + QString(s).replace(QLatin1Char('\''), QStringLiteral("''")) +
           QLatin1Char('\'');
}

// One line of the final table: repo comes from measure(), raw from sqlite3Timing(). The target is
// text to print beside the figures; nothing compares the two.
struct Row
{
    const char* name;
    Timing repo;
    Timing raw;
    const char* target;
};

} // namespace

int main(int argc, char** argv)
{
    // Declared before the repository, so it is destroyed after it and the temporary directory is
    // removed once the store has been closed.
    QTemporaryDir home;
    const QString dataHome =
        argc > 2 ? QString::fromLocal8Bit(argv[2]) : home.path() + QStringLiteral("/share");
    // Has to be set before the first AppPaths call, since the store's location is taken from
    // there.
    qputenv("XDG_DATA_HOME", dataHome.toUtf8());
    QCoreApplication app(argc, argv);
    // atoi() gives 0 for text that is not a number. The lower bound of 1 keeps the median from
    // indexing an empty list and the means from dividing by zero.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    const QString storePath = AppPaths::storeURL().toLocalFile();
    {
        // Constructed just to create the tables, which the probe query and the inserts in
        // populate() rely on, and closed again before the raw connections open.
        RecordingRepositoryImpl create(storePath);
    }
    QUuid big;
    QElapsedTimer fill;
    fill.start();
    {
        // A kept data home from an earlier run is used again as it is.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
        db.setDatabaseName(storePath);
        db.open();
        QSqlQuery q(db);
        // Finds the recording with the most segments, which is the one populate() made with 2,000
        // against at most 20 for the others. The saves measured below put 2,000 back, so it stays
        // the largest in a kept store. In a new store the join gives no row and big stays null.
        q.exec(QStringLiteral("SELECT r.id FROM recordings r JOIN segments s ON s.recording = r.pk"
                              " GROUP BY r.pk ORDER BY COUNT(*) DESC LIMIT 1"));
        if (q.next()) {
            big = QUuid::fromString(q.value(0).toString());
        }
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    if (big.isNull()) {
        big = populate(storePath);
    }
    std::printf("store: %d recordings, %d segments, ready in %.1f s (%s)\n", kRecordings, kSegments,
                fill.elapsed() / 1000.0, qPrintable(storePath));
    if (qEnvironmentVariableIsSet("QL_BENCH_PROFILE_LIST")) { // for a profiler: listWithStatus only
        RecordingRepositoryImpl repo(storePath);
        for (int i = 0; i < repetitions; ++i) {
            repo.listWithStatus(std::nullopt, std::nullopt).waitForFinished();
        }
        return 0;
    }

    RecordingRepositoryImpl repo(storePath);
    std::vector<Row> rows;

    // LIMIT -1 means no limit in SQLite, so the shell reads every recording. Each EXISTS stops at
    // its first match, so the recording with 2,000 segments costs no more here than one with 19.
    const QString listSql =
        QStringLiteral("SELECT r.id, r.title, r.startedAt, r.endedAt, r.micRelativePath, "
                       "r.systemRelativePath, r.createdAt,"
                       " EXISTS(SELECT 1 FROM segments s WHERE s.recording = r.pk),"
                       " EXISTS(SELECT 1 FROM summaries m WHERE m.recording = r.pk)"
                       " FROM recordings r ORDER BY r.startedAt DESC, r.pk LIMIT -1 OFFSET 0;");
    qsizetype listed = 0;
    // Members of a braced list are evaluated from left to right, so the repository is timed to the
    // end before the shell starts and the two do not compete for the file. The same holds for the
    // rows below.
    rows.push_back(
        {"listWithStatus (10,000 rows)",
         measure(repetitions,
                 [&] { listed = repo.listWithStatus(std::nullopt, std::nullopt).result().size(); }),
         sqlite3Timing(storePath, repetitions, [&](int) { return listSql; }), "< 100 ms, <= 3x"});

    // The repository lower-cases titles in the program (Unicode); the shell's lower() is the
    // nearest SQL equivalent.
    const QString searchSql = QStringLiteral("SELECT r.id, r.title, r.startedAt, r.endedAt, "
                                             "r.micRelativePath, r.systemRelativePath, r.createdAt"
                                             " FROM recordings r WHERE instr(lower(r.title), "
                                             "'zephyr') > 0 ORDER BY r.startedAt DESC, r.pk;");
    qsizetype found = 0;
    rows.push_back({"search rare word",
                    measure(repetitions,
                            [&] { found = repo.search(QStringLiteral("ZEPHYR")).result().size(); }),
                    sqlite3Timing(storePath, repetitions, [&](int) { return searchSql; }), ""});

    const QString loadSql =
        QStringLiteral("SELECT s.id, s.sourceRaw, s.startSec, s.endSec, s.text, s.isFinal"
                       " FROM segments s JOIN recordings r ON s.recording = r.pk"
                       " WHERE r.id = %1 ORDER BY s.startSec, s.pk;")
            .arg(sqlText(idText(big)));
    qsizetype loaded = 0;
    rows.push_back({"loadSegments (2,000)",
                    measure(repetitions, [&] { loaded = repo.loadSegments(big).result().size(); }),
                    sqlite3Timing(storePath, repetitions, [&](int) { return loadSql; }), ""});

    // Segments and the SQL text are built once, ahead of the timing, so neither figure includes
    // the cost of making them.
    QList<TranscriptSegment> segments;
    for (int s = 0; s < kBigSegments; ++s) {
        segments.append(TranscriptSegment{QUuid::createUuid(), big, TranscriptSegment::Source::mic,
                                          s * 2.0, s * 2.0 + 1.5,
                                          QStringLiteral("新しい文字起こし %1").arg(s), true});
    }
    QString insertValues;
    for (const TranscriptSegment& s : segments) {
        // The last arg() fills %4 and %5 in one pass, so a percent sign followed by a digit inside
        // the text would not be taken for a placeholder.
        insertValues +=
            (insertValues.isEmpty() ? QString() : QStringLiteral(",")) +
            QStringLiteral("(%1, 'mic', %2, %3, %4, 1, (SELECT pk FROM recordings WHERE id = %5))")
                .arg(sqlText(idText(s.id)))
                .arg(s.startSec)
                .arg(s.endSec)
                .arg(sqlText(s.text), sqlText(idText(big)));
    }
    // Old segments are deleted in the same transaction, so the same 2,000 ids can go in again on
    // each repetition and the row count does not grow. IMMEDIATE takes the write lock at the start
    // rather than at the first write.
    const QString saveSql =
        QStringLiteral(
            "BEGIN IMMEDIATE;\nDELETE FROM segments WHERE recording = (SELECT pk FROM recordings"
            " WHERE id = %1);\nINSERT INTO segments (id, sourceRaw, startSec, endSec, text, "
            "isFinal,"
            " recording) VALUES %2;\nCOMMIT;")
            .arg(sqlText(idText(big)), insertValues);
    rows.push_back(
        {"saveSegments (2,000)",
         measure(repetitions, [&] { repo.saveSegments(segments, big).waitForFinished(); }),
         sqlite3Timing(storePath, repetitions, [&](int) { return saveSql; }), "< 100 ms"});

    int created = 0;
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    // Measured last because its rows stay in the store: by default 60 timed calls and a warm-up on
    // each side add 122 recordings, which would otherwise be part of the list and search figures.
    rows.push_back(
        {"create",
         measure(repetitions * 4,
                 [&] {
                     // The counter also advances in the warm-up, so successive recordings start
                     // one second apart.
                     const QDateTime t =
                         QDateTime::fromMSecsSinceEpoch(start + created++ * 1000, QTimeZone::utc());
                     const QString dir = AppPaths::pathOf(AppPaths::recordingsRoot()) +
                                         QLatin1Char('/') + idText(QUuid::createUuid());
                     repo.create(Recording{QUuid::createUuid(), QStringLiteral("New meeting"), t,
                                           t.addSecs(60),
                                           QUrl::fromLocalFile(dir + QStringLiteral("/mic.m4a")),
                                           QUrl::fromLocalFile(dir + QStringLiteral("/system.m4a")),
                                           t})
                         .waitForFinished();
                 }),
         sqlite3Timing(
             storePath, repetitions * 4,
             [&](int) {
                 // A new id is made on each call, the warm-up included, so the conflict branch is
                 // compiled but not taken and each statement is a real insert. %2 appears twice,
                 // which gives startedAt and createdAt the same value.
                 return QStringLiteral(
                            "INSERT INTO recordings (id, title, startedAt, endedAt, "
                            "micRelativePath,"
                            " systemRelativePath, createdAt) VALUES (%1, 'New meeting', %2, %3,"
                            " 'D/mic.m4a', 'D/system.m4a', %2) ON CONFLICT(id) DO UPDATE SET"
                            " title = excluded.title;")
                     .arg(sqlText(idText(QUuid::createUuid())))
                     .arg(start)
                     .arg(start + 60'000);
             }),
         ""});

    // These sizes come from the last call of each kind and show that the timed calls returned
    // data; in a newly filled store 10,000 are listed and 2,000 loaded.
    std::printf("results: listed %lld, found %lld, loaded %lld\n\n", qlonglong(listed),
                qlonglong(found), qlonglong(loaded));
    std::printf("%-29s %28s   %28s   %s\n", "", "wall ms (median)", "CPU ms (mean)", "");
    std::printf("%-29s %9s %9s %8s   %9s %9s %8s   %s\n", "operation", "repo", "sqlite3", "ratio",
                "repo", "sqlite3", "ratio", "target");
    // 30 ms against 12 ms gives 2.50. A reference of zero, as when the shell printed no timing
    // lines, gives 0.00 instead of a division by zero.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    for (const Row& r : rows) {
        std::printf("%-29s %9.2f %9.2f %8.2f   %9.2f %9.2f %8.2f   %s\n", r.name, r.repo.wallMs,
                    r.raw.wallMs, ratio(r.repo.wallMs, r.raw.wallMs), r.repo.cpuMs, r.raw.cpuMs,
                    ratio(r.repo.cpuMs, r.raw.cpuMs), r.target);
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) {
        std::printf("\nload average during the run: %.1f (1 min)\n", load[0]);
    }
    return 0;
}
