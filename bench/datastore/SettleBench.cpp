// Storing a transcript while its recording is captured: a capture of two sources (60 minutes
// unless told), each settled about every 28 s of its own audio and delivered some seconds after,
// the sources interleaved, segments of 1.5-5 s with short pauses. At each settled point the
// transcript is stored two ways, each on its own store file:
//   append   - the new segments added and the gaps moved (RecordingRepository::appendTranscript,
//              what the view model does),
//   rewrite  - the whole transcript so far saved again (saveTranscript), the reference.
//
// Rows written are counted by triggers on the store's tables, in a pass of their own so that the
// counting costs nothing in the timed pass: segments and gaps inserted, updated or deleted, and
// search-index rows through the index's content table. They are set against the number of
// segments at the end (one segment row and one index row each is the least a transcript needs).
// Times are wall times of one call as the view model sees it; the first and last settled points
// are each the median of kEdge calls.
//
// Usage: settle_bench [minutes]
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
#include <vector>

using namespace ql;
using Source = TranscriptSegment::Source;

namespace {

constexpr double kNotYetEnd = 1e9;
constexpr int kEdge = 5;

const char* const kPhrases[] = {
    "それでは次の議題に移りましょう", "先週の進捗を確認させてください",
    "予算の見直しが必要です",         "来週までに資料を用意します",
    "お客様からの要望をまとめました", "スケジュールを調整しましょう",
    "担当者を決めておきたいです",     "品質の課題がまだ残っています",
    "リリースの日程について相談です", "採用の状況を共有します",
    "契約の更新は来月になります",     "この件は持ち帰って検討します",
};

// One settled point as it reaches the view model: the segments of a piece of one source, then
// the mark that the source is settled through the piece's end.
struct Settle
{
    double arrivesAt = 0;
    Source source = Source::mic;
    QList<TranscriptSegment> segments;
    double settledThrough = 0;
};

QList<Settle> simulateCapture(const QUuid& recordingID, double durationSec)
{
    QRandomGenerator random(28);
    const auto uniform = [&](double low, double high) {
        return low + (high - low) * random.generateDouble();
    };
    const int phrases = int(std::size(kPhrases));
    QList<Settle> settles;
    int said = 0;
    for (const Source source : TranscriptSegment::allSources) {
        // The system side's engine answers later than the microphone's.
        const double latency = source == Source::mic ? 3.0 : 9.0;
        double cursor = source == Source::mic ? 0.4 : 1.1;
        double pieceStart = 0;
        while (pieceStart < durationSec) {
            const double pieceEnd = std::min(durationSec, pieceStart + uniform(26.0, 30.0));
            Settle settle{pieceEnd + latency, source, {}, pieceEnd};
            for (;;) {
                const double start = cursor + uniform(0.3, 1.5);
                const double end = start + uniform(1.5, 5.0);
                if (start >= pieceEnd || end > durationSec) {
                    break;
                }
                cursor = end;
                settle.segments.append(
                    {QUuid::createUuid(), recordingID, source, start, end,
                     QStringLiteral("%1、%2 (%3)")
                         .arg(QString::fromUtf8(kPhrases[random.bounded(phrases)]),
                              QString::fromUtf8(kPhrases[random.bounded(phrases)]))
                         .arg(++said),
                     true, false});
            }
            settles.append(settle);
            pieceStart = pieceEnd;
        }
    }
    std::stable_sort(settles.begin(), settles.end(),
                     [](const Settle& a, const Settle& b) { return a.arrivesAt < b.arrivesAt; });
    return settles;
}

QList<TranscriptGap> notTranscribedYet(double mic, double system)
{
    return {{Source::mic, mic, kNotYetEnd, QStringLiteral("not transcribed yet")},
            {Source::system, system, kNotYetEnd, QStringLiteral("not transcribed yet")}};
}

void check(bool ok, const QSqlQuery& q, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", what, qPrintable(q.lastError().text()));
        std::exit(1);
    }
}

// Counting triggers, added to the store file through a connection of our own.
const char* const kCountedTables[] = {"segments", "searchIndex_content", "transcriptGaps"};

void addCounters(const QString& storePath)
{
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("counters"));
        db.setDatabaseName(storePath);
        db.open();
        QSqlQuery q(db);
        check(q.exec(QStringLiteral("CREATE TABLE benchWrites (tableName TEXT PRIMARY KEY,"
                                    " rowsWritten INTEGER NOT NULL)")),
              q, "counter table");
        for (const char* table : kCountedTables) {
            const QString name = QString::fromLatin1(table);
            check(q.exec(QStringLiteral("INSERT INTO benchWrites VALUES ('%1', 0)").arg(name)), q,
                  "counter");
            for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
                check(q.exec(QStringLiteral("CREATE TRIGGER bench_%1_%2 AFTER %2 ON %1 BEGIN"
                                            " UPDATE benchWrites SET rowsWritten = rowsWritten + 1"
                                            " WHERE tableName = '%1'; END")
                                 .arg(name, QLatin1String(op))),
                      q, "counting trigger");
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("counters"));
}

std::vector<qint64> readCounters(const QString& storePath)
{
    std::vector<qint64> rows;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("counters"));
        db.setDatabaseName(storePath);
        db.open();
        QSqlQuery q(db);
        for (const char* table : kCountedTables) {
            check(q.exec(QStringLiteral("SELECT rowsWritten FROM benchWrites WHERE tableName ="
                                        " '%1'")
                             .arg(QLatin1String(table))),
                  q, "read counter");
            check(q.next(), q, "counter row");
            rows.push_back(q.value(0).toLongLong());
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("counters"));
    return rows;
}

enum class Way
{
    append,
    rewrite
};

struct Pass
{
    std::vector<double> settleMs;
    QList<TranscriptSegment> storedSegments;
    QList<TranscriptGap> storedGaps;
    std::vector<qint64> rows; // per kCountedTables, when counted
};

// Stores the capture's settled points one way on a fresh store file; returns the time of each
// call and what the store holds at the end.
Pass run(Way way, const Recording& recording, const QList<Settle>& settles, const QString& path,
         bool counted)
{
    Pass pass;
    {
        RecordingRepositoryImpl repo(path);
        repo.create(recording).waitForFinished();
        repo.saveTranscript({}, notTranscribedYet(0, 0), recording.id).waitForFinished();
    }
    if (counted) {
        addCounters(path);
    }
    RecordingRepositoryImpl repo(path);
    QList<TranscriptSegment> shown;
    double mic = 0;
    double system = 0;
    for (const Settle& settle : settles) {
        for (const TranscriptSegment& segment : settle.segments) {
            const auto at = std::upper_bound(
                shown.begin(), shown.end(), segment.startSec,
                [](double start, const TranscriptSegment& s) { return start < s.startSec; });
            shown.insert(at, segment);
        }
        (settle.source == Source::mic ? mic : system) = settle.settledThrough;
        QElapsedTimer timer;
        timer.start();
        if (way == Way::append) {
            repo.appendTranscript(settle.segments, notTranscribedYet(mic, system), recording.id)
                .waitForFinished();
        } else {
            repo.saveTranscript(shown, notTranscribedYet(mic, system), recording.id)
                .waitForFinished();
        }
        pass.settleMs.push_back(timer.nsecsElapsed() / 1e6);
    }
    pass.storedSegments = repo.loadSegments(recording.id).result();
    pass.storedGaps = repo.loadTranscriptGaps(recording.id).result();
    if (counted) {
        pass.rows = readCounters(path);
    }
    return pass;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/share")).toUtf8());
    QCoreApplication app(argc, argv);
    const double minutes = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;

    const Recording recording{QUuid::createUuid(),
                              QStringLiteral("定例ミーティング"),
                              QDateTime::currentDateTime(),
                              QDateTime::currentDateTime(),
                              QUrl::fromLocalFile(home.path() + QStringLiteral("/mic.m4a")),
                              QUrl::fromLocalFile(home.path() + QStringLiteral("/system.m4a")),
                              QDateTime::currentDateTime()};
    const QList<Settle> settles = simulateCapture(recording.id, minutes * 60.0);
    qsizetype segments = 0;
    for (const Settle& settle : settles) {
        segments += settle.segments.size();
    }
    std::printf("%.0f-minute capture: %lld segments, %lld settled points\n\n", minutes,
                static_cast<long long>(segments), static_cast<long long>(settles.size()));
    std::printf("%-8s %12s %28s %12s %12s %12s %11s\n", "way", "rows written",
                "(segments / index / gaps)", "per segment", "first (ms)", "last (ms)",
                "last/first");

    QList<TranscriptSegment> reference;
    QList<TranscriptGap> referenceGaps;
    bool same = true;
    for (const Way way : {Way::rewrite, Way::append}) {
        const char* name = way == Way::append ? "append" : "rewrite";
        const QString file = home.path() + QStringLiteral("/%1").arg(QLatin1String(name));
        const Pass timed =
            run(way, recording, settles, file + QStringLiteral("-timed.sqlite"), false);
        const Pass counted =
            run(way, recording, settles, file + QStringLiteral("-counted.sqlite"), true);
        const qint64 rows = counted.rows[0] + counted.rows[1] + counted.rows[2];
        const std::vector<double> first(timed.settleMs.begin(), timed.settleMs.begin() + kEdge);
        const std::vector<double> last(timed.settleMs.end() - kEdge, timed.settleMs.end());
        const QString split = QStringLiteral("(%1 / %2 / %3)")
                                  .arg(counted.rows[0])
                                  .arg(counted.rows[1])
                                  .arg(counted.rows[2]);
        std::printf("%-8s %12lld %28s %11.2fx %12.2f %12.2f %10.1fx\n", name,
                    static_cast<long long>(rows), qPrintable(split), double(rows) / segments,
                    median(first), median(last), median(last) / median(first));
        if (way == Way::rewrite) {
            reference = timed.storedSegments;
            referenceGaps = timed.storedGaps;
        }
        same = same && timed.storedSegments == reference && counted.storedSegments == reference &&
               timed.storedGaps == referenceGaps && reference.size() == segments;
    }
    std::printf("\nboth ways store the same segments and gaps: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
