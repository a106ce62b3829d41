/*
 * Damages real store files on disk and checks what opening them saves. Each test fills a library,
 * closes it, usually overwrites one page in the middle of a table, and then constructs a
 * repository, which does the repair while it opens. The report from repairAtOpen is compared with
 * the rows known to be on the lost page, and the file set aside with the bytes read before the
 * opening. The damage therefore has to be complete, and its bytes read, before that repository is
 * constructed.
 */
#include "StoreFixture.h"

#include "datastore/StoreRepair.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

using namespace ql;
using ql::test::await;
using ql::test::StoreTest;

namespace {

// Builds a library big enough to lose one page and keep the rest, and damages it by page number.
// The ids of the recordings written are collected so that tests can tell kept rows from invented
// ones.
class StoreRepairTest : public StoreTest
{
protected:
    static constexpr int kRecordings = 6;
    static constexpr int kSegmentsEach = 40;

    // A library whose rows fill several pages of each table: long titles (two or three rows
    // to a page), forty segments and minutes per recording. Written through a repository that
    // is closed again, so the whole library is in the store file.
    void fillLibrary()
    {
        // A local repository instead of repo(), so that it is closed on return and no other
        // connection holds the file when the damage is done.
        RecordingRepositoryImpl store(storePath());
        for (int i = 0; i < kRecordings; ++i) {
            Recording r = makeRecording(
                QStringLiteral("Meeting %1 ").arg(i) + QString(1200, QLatin1Char('x')), at(9 + i));
            await(store.create(r));
            QList<TranscriptSegment> said;
            for (int s = 0; s < kSegmentsEach; ++s) {
                // The line and meeting numbers make the start of each text unique; the padding
                // only takes up space.
                said << segment(r.id, s * 2.0,
                                QStringLiteral("line %1 of meeting %2 ").arg(s).arg(i) +
                                    QString(200, QLatin1Char('y')));
            }
            await(store.saveTranscript(said, {}, r.id));
            await(store.saveSummary(SummaryDocument{
                r.id, QStringLiteral("overview %1").arg(i), {}, {}, {}, {}, at(20)}));
            m_ids << r.id;
        }
    }

    // Overwrites the middle leaf page of `table` with bytes no page has; returns the rows that
    // page held.
    int damageMiddleLeafOf(const QString& table)
    {
        // The dbstat table lists the pages of the file. Leaf pages hold the rows of a table, so
        // losing one loses just its own rows, while the pages around it can still be read.
        const QStringList pages =
            scalar(QStringLiteral("SELECT group_concat(pageno) FROM (SELECT pageno FROM dbstat"
                                  " WHERE name = ? AND pagetype = 'leaf' ORDER BY pageno)"),
                   {table})
                .toString()
                .split(QLatin1Char(','));
        EXPECT_GE(pages.size(), 3) << "the table should span several leaf pages";
        const int page = pages.at(pages.size() / 2).toInt();
        // Has to be asked before the page is overwritten. A leaf page has one cell per row, so
        // this is the number of rows about to be lost.
        const int cells =
            scalar(QStringLiteral("SELECT ncell FROM dbstat WHERE name = ? AND pageno = ?"),
                   {table, page})
                .toInt();
        const int pageSize = scalar(QStringLiteral("PRAGMA page_size")).toInt();
        closeRaw();
        QFile file(storePath());
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        // SQLite numbers its pages from 1: with pages of 4096 bytes, page 5 starts at byte 16384.
        file.seek(qint64(page - 1) * pageSize);
        file.write(QByteArray(pageSize, char(0xff)));
        return cells;
    }

    static QByteArray bytesOf(const QString& path)
    {
        // A missing file gives a marker instead of empty bytes, so it cannot pass for an empty one
        // in a comparison.
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }

    // The damaged store files set aside (each with its log and index beside it, if any).
    QStringList
    setAsideFiles(const QString& pattern = QStringLiteral("Store-damaged-*.sqlite")) const
    {
        return QDir(QFileInfo(storePath()).absolutePath())
            .entryList({pattern}, QDir::Files, QDir::Name);
    }

    QList<QUuid> m_ids;
};

} // namespace

TEST_F(StoreRepairTest, ADamagedStoreIsSetAsideWholeAndWhatStillReadsIsKept)
{
    const struct
    {
        const char* damaged;
        bool recordingsLost; // else segments
    } cases[] = {{"recordings", true}, {"segments", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damaged);
        // Clears what the previous case set aside, including any log files, so that the count of
        // one below belongs to this case alone.
        for (const QString& name : setAsideFiles(QStringLiteral("Store-damaged-*"))) {
            QFile::remove(QFileInfo(storePath()).absolutePath() + QLatin1Char('/') + name);
        }
        QFile::remove(storePath());
        m_ids.clear();
        fillLibrary();
        const int lost = damageMiddleLeafOf(QString::fromLatin1(c.damaged));
        ASSERT_GT(lost, 0);
        // Read before the repository opens, because opening puts a repaired store in the place of
        // this file.
        const QByteArray damagedBytes = bytesOf(storePath());

        RecordingRepositoryImpl repaired(storePath());
        ASSERT_TRUE(repaired.repairAtOpen().has_value());
        const datastore::StoreRepairReport& report = *repaired.repairAtOpen();

        // Set aside whole, beside the store, under a dated name; the file as it was.
        EXPECT_EQ(setAsideFiles().size(), 1);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("/Store-damaged-\\d{8}-\\d{6}\\.sqlite$"))
                        .match(report.setAsidePath)
                        .hasMatch())
            << report.setAsidePath.toStdString();
        EXPECT_EQ(bytesOf(report.setAsidePath), damagedBytes);

        const QList<RecordingStatusRow> rows =
            await(repaired.listWithStatus(std::nullopt, std::nullopt));
        // If the lost page held 3 recordings, 6 - 3 = 3 are expected. If it held segments, all 6
        // recordings stay.
        const int expectedRecordings = c.recordingsLost ? kRecordings - lost : kRecordings;
        EXPECT_EQ(report.recoveredRecordings, expectedRecordings);
        EXPECT_EQ(rows.size(), expectedRecordings);
        int segments = 0;
        for (const RecordingStatusRow& row : rows) {
            EXPECT_TRUE(m_ids.contains(row.recording.id));
            EXPECT_TRUE(row.hasSummary);
            segments += int(await(repaired.loadSegments(row.recording.id)).size());
        }
        // Only segments of listed recordings are counted. With 3 recordings left that is 3 * 40 =
        // 120; with a segment page of 13 rows lost it is 240 - 13 = 227.
        EXPECT_EQ(segments, c.recordingsLost ? expectedRecordings * kSegmentsEach
                                             : kRecordings * kSegmentsEach - lost);
        // The search index is rebuilt from the rows kept.
        const RecordingStatusRow& first = rows.first();
        // The line is read back and not assumed, since the recording's first segments may have
        // been on the lost page. Cut off before the padding, it names one line of one meeting, so
        // exactly one recording may match.
        const QString line = await(repaired.loadSegments(first.recording.id)).first().text;
        const QString oneLine = line.left(line.indexOf(QLatin1String("yy")));
        const QList<SearchHit> hits = await(repaired.search(oneLine));
        ASSERT_EQ(hits.size(), 1) << oneLine.toStdString();
        EXPECT_EQ(hits.first().recording.id, first.recording.id);
        EXPECT_EQ(scalar(QStringLiteral("PRAGMA quick_check")).toString(), QStringLiteral("ok"));
        // The check above opened the raw connection, and the next case removes the store file.
        closeRaw();
    }
}

TEST_F(StoreRepairTest, ASoundStoreIsNeitherRepairedNorSetAside)
{
    fillLibrary();
    closeRaw();
    const QByteArray before = bytesOf(storePath());
    RecordingRepositoryImpl store(storePath());
    EXPECT_FALSE(store.repairAtOpen().has_value());
    EXPECT_TRUE(setAsideFiles().isEmpty());
    EXPECT_EQ(await(store.list(std::nullopt, std::nullopt)).size(), kRecordings);
    // Compared while the repository is still open: neither opening a sound store nor listing it
    // may change a byte of the main file.
    EXPECT_EQ(bytesOf(storePath()), before);
}

TEST_F(StoreRepairTest, ARepairedStoreIsNotRepairedAgainAndTheDamagedFileStays)
{
    fillLibrary();
    damageMiddleLeafOf(QStringLiteral("recordings"));
    QString setAside;
    {
        RecordingRepositoryImpl repaired(storePath());
        ASSERT_TRUE(repaired.repairAtOpen().has_value());
        // Copied out because the report belongs to the repository, which ends with this block.
        setAside = repaired.repairAtOpen()->setAsidePath;
    }
    const QByteArray damaged = bytesOf(setAside);
    RecordingRepositoryImpl next(storePath());
    EXPECT_FALSE(next.repairAtOpen().has_value());
    // Still the one file from the first opening; a second repair would have added another.
    EXPECT_EQ(setAsideFiles().size(), 1);
    EXPECT_EQ(bytesOf(setAside), damaged);
}

TEST_F(StoreRepairTest, TheLogIsSetAsideWithTheFileAndWhatOnlyItHeldIsKept)
{
    fillLibrary();
    const int lost = damageMiddleLeafOf(QStringLiteral("recordings"));
    // A recording written to the log only: the program ended before any checkpoint. The log is
    // taken while the writer is open, and the file as it was before the writer's close copied
    // the log into it.
    const QByteArray damagedFile = bytesOf(storePath());
    const QUuid inLogOnly = QUuid::createUuid();
    // Turns off the automatic checkpoint, so the inserted row stays in the log while this
    // connection is open.
    exec(QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
    exec(QStringLiteral("INSERT INTO recordings (id, title, startedAt, endedAt, micRelativePath,"
                        " systemRelativePath, createdAt) VALUES (?, 'In the log only', 0, 0,"
                        " 'a/mic.m4a', 'a/system.m4a', 0)"),
         {inLogOnly.toString(QUuid::WithoutBraces).toUpper()});
    const QByteArray log = bytesOf(storePath() + QStringLiteral("-wal"));
    ASSERT_GT(log.size(), 0);
    closeRaw();
    const QString logPath = storePath() + QStringLiteral("-wal");
    // Closing the last connection moves the log into the file and deletes it. Writing both back
    // restores the state that a program ending abruptly leaves: the damaged file without the row,
    // and the log with it.
    for (const auto& [path, bytes] :
         {std::pair<QString, QByteArray>{storePath(), damagedFile}, {logPath, log}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    RecordingRepositoryImpl repaired(storePath());
    ASSERT_TRUE(repaired.repairAtOpen().has_value());
    const QString setAside = repaired.repairAtOpen()->setAsidePath;
    EXPECT_EQ(bytesOf(setAside), damagedFile);
    EXPECT_EQ(bytesOf(setAside + QStringLiteral("-wal")), log);
    // The new store may have a log of its own, so only one with the old bytes is an error. SQLite
    // would otherwise meet a log that belongs to another file.
    EXPECT_FALSE(QFile::exists(storePath() + QStringLiteral("-wal")) &&
                 bytesOf(storePath() + QStringLiteral("-wal")) == log)
        << "the old log is not left beside the new store";
    // The added one is the row from the log: with 2 recordings lost, 6 - 2 + 1 = 5 are recovered.
    EXPECT_EQ(repaired.repairAtOpen()->recoveredRecordings, kRecordings - lost + 1);
    EXPECT_TRUE(await(repaired.get(inLogOnly)).has_value());
}
