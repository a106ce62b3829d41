#include "StoreConnection.h"

#include "StoreSchema.h"

#include "contracts/QuorumError.h"
#include "contracts/RepositoryError.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSqlError>
#include <QThread>

namespace ql::datastore {

Q_LOGGING_CATEGORY(lcStore, "org.quorumledger.QuorumLedger.store")

namespace {

// How long a statement waits for another connection that holds the store locked.
constexpr int kBusyTimeoutMs = 5000;

QString errorText(const QSqlError& error)
{
    const QString text = error.databaseText().isEmpty() ? error.driverText() : error.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

enum class Phase
{
    fetch,
    save
};

[[noreturn]] void failQuery(Phase phase, const QSqlQuery& query)
{
    const QString text = sqlErrorText(query);
    qCWarning(lcStore).noquote() << (phase == Phase::fetch ? "fetch" : "save") << "failed:" << text;
    throw RepositoryError::ioFailed((phase == Phase::fetch ? QStringLiteral("fetch failed: ")
                                                           : QStringLiteral("save failed: ")) +
                                    text);
}

QSqlQuery run(QSqlDatabase& db, Phase phase, const QString& sql,
              std::initializer_list<QVariant> values)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        failQuery(phase, query);
    }
    for (const QVariant& v : values) {
        query.addBindValue(v);
    }
    if (!query.exec()) {
        failQuery(phase, query);
    }
    return query;
}

// Runs a statement while opening; a failure means the store cannot be used.
QSqlQuery openStep(QSqlDatabase& db, const QString& sql)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(sql)) {
        throw PlatformError(QStringLiteral("The store could not be opened: ") +
                            sqlErrorText(query));
    }
    return query;
}

// Switching to write-ahead logging needs the file to itself for a moment, and SQLite reports a
// busy file at once here rather than waiting as its busy timeout does elsewhere: another
// program opening the same store at the same moment is waited for, up to the busy timeout.
QSqlQuery switchToWriteAheadLog(QSqlDatabase& db)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (query.exec(QStringLiteral("PRAGMA journal_mode = WAL"))) {
            return query;
        }
        const bool busy = query.lastError().nativeErrorCode() == QLatin1String("5");
        if (!busy || waited.elapsed() > kBusyTimeoutMs) {
            throw PlatformError(QStringLiteral("The store could not be opened: ") +
                                sqlErrorText(query));
        }
        QThread::msleep(10);
    }
}

} // namespace

QString sqlErrorText(const QSqlQuery& query)
{
    return errorText(query.lastError());
}

StoreConnection::StoreConnection(const QString& path, const QString& connectionName)
    : m_name(connectionName)
{
    try {
        open(path);
    } catch (...) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
        throw;
    }
}

StoreConnection::~StoreConnection()
{
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
}

void StoreConnection::open(const QString& path)
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        throw PlatformError(
            QStringLiteral("The store could not be opened: the Qt SQLite driver is missing."));
    }
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    m_db.setDatabaseName(path);
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    if (!m_db.open()) {
        throw PlatformError(QStringLiteral("The store could not be opened: ") +
                            errorText(m_db.lastError()));
    }
    // The first statement is the one that finds out whether the file is a database at all.
    upgradeSchema();
    for (const QString& check : StoreSchema::columnChecks()) {
        openStep(m_db, check);
    }
    QSqlQuery mode = switchToWriteAheadLog(m_db);
    if (mode.next() &&
        mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        qCInfo(lcStore).noquote() << "write-ahead logging unavailable; journal mode"
                                  << mode.value(0).toString();
    }
    openStep(m_db, QStringLiteral("PRAGMA foreign_keys = ON"));
    // The connection lives as long as the repository: a larger page cache keeps the indexes of
    // a large library warm between operations. The file is read, never memory-mapped: an I/O
    // error in a mapped page arrives as SIGBUS and ends the program, where a read fails with
    // an error the repository reports.
    openStep(m_db, QStringLiteral("PRAGMA cache_size = -16384"));
    openStep(m_db, QStringLiteral("PRAGMA mmap_size = 0"));
}

// Each step reads the version inside its own write transaction: another process opening the
// same new store at the same moment waits for the lock and then finds the step done, instead of
// running it a second time on a version it read before the other one wrote.
void StoreConnection::upgradeSchema()
{
    for (;;) {
        openStep(m_db, QStringLiteral("BEGIN IMMEDIATE"));
        int version = 0;
        try {
            QSqlQuery versionQuery = openStep(m_db, QStringLiteral("PRAGMA user_version"));
            version = versionQuery.next() ? versionQuery.value(0).toInt() : 0;
            versionQuery.finish();
            if (version > StoreSchema::kCurrentVersion) {
                throw PlatformError(
                    QStringLiteral("The store was written by a newer version of the program "
                                   "(schema version %1; this version reads up to %2).")
                        .arg(version)
                        .arg(StoreSchema::kCurrentVersion));
            }
            if (version < StoreSchema::kCurrentVersion) {
                for (const QString& statement : StoreSchema::upgradeStep(version)) {
                    openStep(m_db, statement);
                }
                // PRAGMA takes no bound values; the number is our own constant.
                openStep(m_db, QStringLiteral("PRAGMA user_version = %1").arg(version + 1));
            }
            openStep(m_db, QStringLiteral("COMMIT"));
        } catch (...) {
            QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
            throw;
        }
        if (version >= StoreSchema::kCurrentVersion) {
            return;
        }
        qCInfo(lcStore) << "store schema upgraded to version" << version + 1;
    }
}

QSqlQuery StoreConnection::fetch(const QString& sql, std::initializer_list<QVariant> values)
{
    return run(m_db, Phase::fetch, sql, values);
}

QSqlQuery StoreConnection::write(const QString& sql, std::initializer_list<QVariant> values)
{
    return run(m_db, Phase::save, sql, values);
}

QSqlQuery StoreConnection::prepareWrite(const QString& sql)
{
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        failQuery(Phase::save, query);
    }
    return query;
}

void StoreConnection::execPrepared(QSqlQuery& query, std::initializer_list<QVariant> values)
{
    int index = 0;
    for (const QVariant& v : values) {
        query.bindValue(index++, v);
    }
    if (!query.exec()) {
        failQuery(Phase::save, query);
    }
}

bool StoreConnection::checkpoint()
{
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"))) {
        qCWarning(lcStore).noquote() << "checkpoint failed:" << sqlErrorText(query);
        return false;
    }
    // One row: busy (1 when another connection kept the log from being emptied), frames in
    // the log, frames copied.
    if (query.next() && query.value(0).toInt() != 0) {
        qCInfo(lcStore) << "checkpoint left" << query.value(1).toInt() - query.value(2).toInt()
                        << "frame(s) in the write-ahead log: another connection is reading";
        return false;
    }
    return true;
}

Transaction::Transaction(StoreConnection& connection) : m_connection(connection)
{
    m_connection.write(QStringLiteral("BEGIN IMMEDIATE"));
    m_open = true;
}

Transaction::~Transaction()
{
    if (m_open) {
        QSqlQuery rollback(m_connection.database());
        if (!rollback.exec(QStringLiteral("ROLLBACK"))) {
            qCWarning(lcStore).noquote() << "rollback failed:" << sqlErrorText(rollback);
        }
    }
}

void Transaction::commit()
{
    m_connection.write(QStringLiteral("COMMIT"));
    m_open = false;
}

} // namespace ql::datastore
