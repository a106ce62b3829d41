#include "StoreConnection.h"

#include "StoreSchema.h"

#include "contracts/QuorumError.h"
#include "contracts/RepositoryError.h"

#include <QLoggingCategory>
#include <QSqlError>

namespace ql::datastore {

Q_LOGGING_CATEGORY(lcStore, "org.quorumledger.QuorumLedger.store")

namespace {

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
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!m_db.open()) {
        throw PlatformError(QStringLiteral("The store could not be opened: ") +
                            errorText(m_db.lastError()));
    }
    // The first statement is the one that finds out whether the file is a database at all.
    upgradeSchema();
    for (const QString& check : StoreSchema::columnChecks()) {
        openStep(m_db, check);
    }
    QSqlQuery mode = openStep(m_db, QStringLiteral("PRAGMA journal_mode = WAL"));
    if (mode.next() &&
        mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        qCInfo(lcStore).noquote() << "write-ahead logging unavailable; journal mode"
                                  << mode.value(0).toString();
    }
    openStep(m_db, QStringLiteral("PRAGMA foreign_keys = ON"));
    // The connection lives as long as the repository: a larger page cache and memory-mapped
    // reads keep the indexes of a large library warm between operations.
    openStep(m_db, QStringLiteral("PRAGMA cache_size = -16384"));
    openStep(m_db, QStringLiteral("PRAGMA mmap_size = 268435456"));
}

void StoreConnection::upgradeSchema()
{
    QSqlQuery versionQuery = openStep(m_db, QStringLiteral("PRAGMA user_version"));
    int version = versionQuery.next() ? versionQuery.value(0).toInt() : 0;
    versionQuery.finish();
    if (version > StoreSchema::kCurrentVersion) {
        throw PlatformError(
            QStringLiteral("The store was written by a newer version of the program "
                           "(schema version %1; this version reads up to %2).")
                .arg(version)
                .arg(StoreSchema::kCurrentVersion));
    }
    for (; version < StoreSchema::kCurrentVersion; ++version) {
        openStep(m_db, QStringLiteral("BEGIN IMMEDIATE"));
        try {
            for (const QString& statement : StoreSchema::upgradeStep(version)) {
                openStep(m_db, statement);
            }
            // PRAGMA takes no bound values; the number is our own constant.
            openStep(m_db, QStringLiteral("PRAGMA user_version = %1").arg(version + 1));
            openStep(m_db, QStringLiteral("COMMIT"));
        } catch (...) {
            QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
            throw;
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
