/*
 * Gives each test a private data home and two ways into the store there: the repository under test
 * and a raw SQL connection. Both are opened on first use, so a test can craft or replace the file
 * before anything reads it. The raw connection stays open between calls until closeRaw, which a
 * test must call before it replaces the file or compares its bytes.
 */
#include "StoreFixture.h"

#include "contracts/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>

namespace ql::test {

void StoreTest::SetUp()
{
    ASSERT_TRUE(m_home.isValid());
    m_savedDataHome = qgetenv("XDG_DATA_HOME");
    // Must come before any path is asked for, since the store and the recordings are looked up
    // below this directory.
    qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/share")).toUtf8());
}

void StoreTest::TearDown()
{
    // Both users of the store are closed before the variable changes back and the temporary
    // directory is deleted.
    m_repo.reset();
    closeRaw();
    qputenv("XDG_DATA_HOME", m_savedDataHome);
}

RecordingRepositoryImpl& StoreTest::repo()
{
    if (!m_repo) {
        m_repo = std::make_unique<RecordingRepositoryImpl>();
    }
    return *m_repo;
}

void StoreTest::reopen()
{
    // Destroys the old repository before the new one is built. Assigning alone would build the new
    // one first, and both would have the store open for a moment.
    m_repo.reset();
    m_repo = std::make_unique<RecordingRepositoryImpl>();
}

void StoreTest::closeRaw()
{
    if (!m_rawName.isEmpty()) {
        // Passing false keeps Qt from opening the connection just to close it. The handle is a
        // temporary, so none is left when the name is removed.
        QSqlDatabase::database(m_rawName, false).close();
        QSqlDatabase::removeDatabase(m_rawName);
        m_rawName.clear();
    }
}

QString StoreTest::rootPath() const
{
    return AppPaths::pathOf(AppPaths::recordingsRoot());
}

QString StoreTest::storePath() const
{
    return AppPaths::storeURL().toLocalFile();
}

Recording StoreTest::makeRecording(const QString& title, const QDateTime& startedAt)
{
    // The directory is named after a UUID of its own, not after the recording's id, so the files
    // are found only through the stored URLs.
    const QString dir = AppPaths::pathOf(AppPaths::recordingDirectory(QUuid::createUuid()));
    const QString mic = dir + QStringLiteral("/mic.m4a");
    const QString system = dir + QStringLiteral("/system.m4a");
    writeFile(mic);
    writeFile(system);
    return Recording{QUuid::createUuid(),
                     title,
                     startedAt,
                     startedAt.addSecs(600),
                     QUrl::fromLocalFile(mic),
                     QUrl::fromLocalFile(system),
                     startedAt.addSecs(601)};
}

QDateTime StoreTest::at(int hour, int minute, int msec)
{
    return QDateTime(QDate(2026, 3, 2), QTime(hour, minute, 0, msec), QTimeZone::utc());
}

TranscriptSegment StoreTest::segment(const QUuid& recordingID, double startSec, const QString& text,
                                     TranscriptSegment::Source source)
{
    return TranscriptSegment{QUuid::createUuid(), recordingID, source, startSec,
                             startSec + 1.5,      text,        true};
}

QSqlDatabase StoreTest::raw()
{
    if (m_rawName.isEmpty()) {
        // The address of the fixture keeps the name apart from the other connections in the
        // process.
        m_rawName = QStringLiteral("raw-%1").arg(quintptr(this));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_rawName);
        db.setDatabaseName(storePath());
        // Waits up to five seconds for a lock held by the repository instead of failing at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        // SQLite applies foreign keys per connection, so this one has to ask for them itself.
        QSqlQuery(db).exec(QStringLiteral("PRAGMA foreign_keys = ON"));
        return db;
    }
    return QSqlDatabase::database(m_rawName, false);
}

QVariant StoreTest::scalar(const QString& sql, std::initializer_list<QVariant> values)
{
    QSqlQuery q(raw());
    EXPECT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString();
    for (const QVariant& v : values) {
        q.addBindValue(v);
    }
    EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
    // A query without rows gives an invalid QVariant, whose toInt is 0.
    return q.next() ? q.value(0) : QVariant();
}

void StoreTest::exec(const QString& sql, std::initializer_list<QVariant> values)
{
    QSqlQuery q(raw());
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString();
    for (const QVariant& v : values) {
        q.addBindValue(v);
    }
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
}

void StoreTest::writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

} // namespace ql::test
