/*
 * Checks how the store file is created, refused, shared and flushed to disk. The refusal tests
 * craft a bad file, close the raw connection, try to open the store and compare the error text, in
 * two of them also the file's bytes. The later tests look at connections, at two threads opening
 * one new store, and at what has reached the main file rather than the write-ahead log. For that
 * they copy the main file alone and count the rows in the copy.
 */
#include "StoreFixture.h"

#include "datastore/DataStoreModule.h"
#include "datastore/StoreConnection.h"
#include "datastore/StoreSchema.h"

#include "contracts/QuorumError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

using namespace ql;
using ql::test::await;
using ql::test::StoreTest;

namespace {

// Helpers for looking at the store from outside the repository: its raw bytes, the error text of a
// failed open, the size of its log and the contents of a lone copy.
class StoreFileTest : public StoreTest
{
protected:
    QByteArray fileBytes()
    {
        QFile file(storePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    // Returns the description of the error, or "(opened)" on success. The new repository is
    // discarded at once, so a successful call leaves none open. Exceptions other than
    // PlatformError pass through and fail the test.
    static QString openError()
    {
        try {
            DataStoreModule::makeRepository();
        } catch (const PlatformError& e) {
            return e.describe();
        }
        return QStringLiteral("(opened)");
    }

    // What a copy of Store.sqlite taken alone (without its -wal, as a backup or a move to
    // another machine takes it) holds: "recordings/segments/summaries" row counts.
    QString countsInFileAlone()
    {
        // Each call gets a directory of its own, because QFile::copy does not overwrite an
        // existing file. Nothing lies beside the copy, so SQLite finds no log to read from.
        const QString dir = home() + QStringLiteral("/copy-%1").arg(++m_copies);
        EXPECT_TRUE(QDir().mkpath(dir));
        EXPECT_TRUE(QFile::copy(storePath(), dir + QStringLiteral("/Store.sqlite")));
        QString counts;
        {
            // The inner block ends the life of the query and the database handle before
            // removeDatabase; Qt requires that no handle to a connection is left when it is
            // removed.
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("copy"));
            db.setDatabaseName(dir + QStringLiteral("/Store.sqlite"));
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(QStringLiteral(
                "SELECT (SELECT count(*) FROM recordings) || '/' || (SELECT count(*) FROM"
                " segments) || '/' || (SELECT count(*) FROM summaries)")))
                << q.lastError().text().toStdString();
            counts = q.next() ? q.value(0).toString() : QStringLiteral("(unreadable)");
        }
        QSqlDatabase::removeDatabase(QStringLiteral("copy"));
        return counts;
    }
    // A missing file has size 0 in QFileInfo, so 0 means that the log is either empty or gone.
    qint64 logSize() const { return QFileInfo(storePath() + QStringLiteral("-wal")).size(); }

private:
    int m_copies = 0;
};

} // namespace

TEST_F(StoreFileTest, ANewStoreIsCreatedWithSchemaVersionAndWriteAheadLog)
{
    for (const bool emptyFileFirst : {false, true}) {
        SCOPED_TRACE(emptyFileFirst ? "from an empty file" : "from no file");
        // The scalar calls of the previous round leave the raw connection open on the file that is
        // about to be removed.
        closeRaw();
        QFile::remove(storePath());
        if (emptyFileFirst) {
            // SQLite takes a file of zero bytes as a new, empty database, so this case must end up
            // the same as having no file.
            writeFile(storePath(), QByteArray());
        }
        const std::unique_ptr<RecordingRepository> repository = DataStoreModule::makeRepository();
        EXPECT_TRUE(await(repository->list(std::nullopt, std::nullopt)).isEmpty());
        EXPECT_EQ(scalar(QStringLiteral("PRAGMA user_version")).toInt(),
                  datastore::StoreSchema::kCurrentVersion);
        EXPECT_EQ(scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    }
}

TEST_F(StoreFileTest, AFileThatIsNotADatabaseFailsToOpenAndIsLeftAlone)
{
    // 55 bytes repeated 40 times make 2200, well past SQLite's 100-byte file header, so the file
    // is judged by its content and not by being too short.
    writeFile(storePath(),
              QByteArray("this is not a database, just text that is long enough. ").repeated(40));
    const QByteArray before = fileBytes();
    EXPECT_TRUE(openError().startsWith(
        QStringLiteral("The store could not be opened: file is not a database")))
        << openError().toStdString();
    EXPECT_EQ(fileBytes(), before);
}

TEST_F(StoreFileTest, AStoreOfANewerSchemaVersionIsRefusedUntouched)
{
    exec(QStringLiteral("CREATE TABLE recordings (x)"));
    exec(QStringLiteral("PRAGMA user_version = %1")
             .arg(datastore::StoreSchema::kCurrentVersion + 1));
    // Closing first makes sure that the raw connection is done writing, so the bytes read next are
    // a fixed basis for the comparison.
    closeRaw();
    const QByteArray before = fileBytes();
    EXPECT_EQ(openError(), QStringLiteral("The store was written by a newer version of the program "
                                          "(schema version %1; this version reads up to %2).")
                               .arg(datastore::StoreSchema::kCurrentVersion + 1)
                               .arg(datastore::StoreSchema::kCurrentVersion));
    EXPECT_EQ(fileBytes(), before);
}

// In the first case the version number claims a finished schema that is not there. In the second
// the version is still 0, so the set-up runs and meets a table of the same name with other
// columns.
TEST_F(StoreFileTest, ADamagedSchemaFailsToOpen)
{
    const struct
    {
        const char* name;
        QString setup;
    } cases[] = {
        {"the current version without tables",
         QStringLiteral("PRAGMA user_version = %1").arg(datastore::StoreSchema::kCurrentVersion)},
        {"a foreign table in the way", QStringLiteral("CREATE TABLE segments (x)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(storePath());
        exec(c.setup);
        closeRaw();
        EXPECT_TRUE(openError().startsWith(QStringLiteral("The store could not be opened: ")))
            << openError().toStdString();
    }
}

TEST_F(StoreFileTest, AnUnusableSupportRootFailsToOpen)
{
    // The fixture points XDG_DATA_HOME at this path, so no directory for the store can be created
    // below it.
    writeFile(home() + QStringLiteral("/share"), "a file where the data home should be");
    EXPECT_NE(openError(), QStringLiteral("(opened)"));
}

// Connection names are registered for the whole process, so one left behind would stay in the list
// after its repository is gone. The listing inside the block makes sure the store has been used
// before the names are counted.
TEST_F(StoreFileTest, TheConnectionIsRemovedWithTheRepository)
{
    const QStringList before = QSqlDatabase::connectionNames();
    {
        RecordingRepositoryImpl repository;
        await(repository.list(std::nullopt, std::nullopt));
        EXPECT_EQ(QSqlDatabase::connectionNames().size(), before.size() + 1);
    }
    EXPECT_EQ(QSqlDatabase::connectionNames(), before);
}

TEST_F(StoreFileTest, TwoProgramsOpeningANewStoreAtOnceBothSucceed)
{
    closeRaw();
    // Several fresh stores, each opened from two threads released together, so that the
    // schema set-up of the two really overlaps on some of them.
    for (int round = 0; round < 8; ++round) {
        const QString path = home() + QStringLiteral("/race-%1.sqlite").arg(round);
        std::atomic<int> ready = 0;
        std::atomic<int> opened = 0;
        QStringList errors;
        std::mutex errorsLock;
        auto open = [&] {
            ++ready;
            // Each thread spins until both have arrived, so neither starts opening while the other
            // is still being created.
            while (ready.load() < 2) {
            }
            try {
                RecordingRepositoryImpl repository(path);
                repository.list(std::nullopt, std::nullopt).waitForFinished();
                // Reached only if both the opening and the first listing went through without an
                // exception.
                ++opened;
            } catch (const QuorumError& e) {
                const std::lock_guard lock(errorsLock);
                errors << e.describe();
            }
        };
        {
            // The threads are joined when this block ends, so the counter and the error list can
            // be read afterwards without the lock.
            std::jthread first(open);
            std::jthread second(open);
        }
        EXPECT_EQ(opened.load(), 2) << "round " << round << ": " << errors.join("; ").toStdString();
    }
}

TEST_F(StoreFileTest, TheStoreIsReadWithoutMemoryMapping)
{
    closeRaw();
    // Opens the connection class directly instead of going through a repository, because the
    // mapping size is a setting of each connection and the raw one would only show its own.
    datastore::StoreConnection connection(storePath(), QStringLiteral("mmap-probe"));
    QSqlQuery q = connection.fetch(QStringLiteral("PRAGMA mmap_size"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toLongLong(), 0)
        << "an I/O error in a mapped page would end the program with SIGBUS";
}

// The steps run in order on one recording and each builds on the last: the counts go from 1/0/0 to
// 1/2/0 with the two segments and to 1/2/1 with the minutes. Deleting the recording takes its
// segments and minutes along, which gives 0/0/0.
TEST_F(StoreFileTest, TheStoreFileAloneHoldsEveryStoredChange)
{
    closeRaw();
    const Recording meeting = makeRecording(QStringLiteral("Standup"), at(9));
    const struct
    {
        const char* change;
        // Held as a function so that building the table changes nothing; each change starts only
        // when the loop reaches it.
        std::function<QFuture<void>()> run;
        const char* counts;
    } steps[] = {
        {"create", [&] { return repo().create(meeting); }, "1/0/0"},
        {"saveTranscript",
         [&] {
             return repo().saveTranscript({segment(meeting.id, 1, QStringLiteral("hello")),
                                           segment(meeting.id, 4, QStringLiteral("we ship"))},
                                          {}, meeting.id);
         },
         "1/2/0"},
        {"saveSummary",
         [&] {
             return repo().saveSummary(
                 SummaryDocument{meeting.id, QStringLiteral("shipping"), {}, {}, {}, {}, at(10)});
         },
         "1/2/1"},
        {"deleteRecording", [&] { return repo().deleteRecording(meeting.id, false); }, "0/0/0"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        await(step.run());
        // The checkpoint runs right after the change, before any later operation.
        await(repo().list(std::nullopt, std::nullopt));
        EXPECT_EQ(countsInFileAlone(), QString::fromLatin1(step.counts));
        EXPECT_EQ(logSize(), 0) << "the write-ahead log is truncated";
    }
}

TEST_F(StoreFileTest, AGrowingTranscriptReachesTheFileAtTheQuitsCheckpointAndAtClose)
{
    closeRaw();
    const Recording meeting = makeRecording(QStringLiteral("Standup"), at(9));
    await(repo().create(meeting));
    // Appended while a capture runs: left in the log until something settles it.
    await(
        repo().appendTranscript({segment(meeting.id, 1, QStringLiteral("hello"))}, {}, meeting.id));
    // The recording has reached the file but the segment has not: it is in the log, which the next
    // line finds not empty.
    EXPECT_EQ(countsInFileAlone(), QStringLiteral("1/0/0"));
    EXPECT_GT(logSize(), 0);

    await(repo().checkpoint());
    EXPECT_EQ(countsInFileAlone(), QStringLiteral("1/1/0"));
    EXPECT_EQ(logSize(), 0);

    await(
        repo().appendTranscript({segment(meeting.id, 2, QStringLiteral("again"))}, {}, meeting.id));
    // Closing the repository (the end of the program) settles it too.
    reopen();
    EXPECT_EQ(countsInFileAlone(), QStringLiteral("1/2/0"));
}
