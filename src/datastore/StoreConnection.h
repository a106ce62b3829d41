#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <initializer_list>

namespace ql::datastore {

// One SQLite connection to the store file. Threading: created, used and destroyed on one
// thread only (the repository's executor); Qt SQL connections must not cross threads.
//
// Opening creates the file when missing, brings its schema up to StoreSchema::kCurrentVersion
// one step per version (each step one transaction), switches the file to write-ahead logging
// and this connection to enforced foreign keys. A file that is not an SQLite database, a
// damaged schema or a store written by a newer program fails with PlatformError and leaves
// the file as it was.
class StoreConnection
{
public:
    // `connectionName` must be unique in the process. Throws PlatformError.
    StoreConnection(const QString& path, const QString& connectionName);
    // Closes the connection and removes it from Qt's connection registry.
    ~StoreConnection();
    StoreConnection(const StoreConnection&) = delete;
    StoreConnection& operator=(const StoreConnection&) = delete;

    // Runs a read statement with bound values; a failure throws
    // RepositoryError::ioFailed("fetch failed: " + SQLite's message).
    QSqlQuery fetch(const QString& sql, std::initializer_list<QVariant> values = {});
    // Runs a row-changing statement; a failure throws
    // RepositoryError::ioFailed("save failed: " + SQLite's message).
    QSqlQuery write(const QString& sql, std::initializer_list<QVariant> values = {});
    // A statement prepared once and run many times (bulk inserts); failures as write().
    QSqlQuery prepareWrite(const QString& sql);
    static void execPrepared(QSqlQuery& query, std::initializer_list<QVariant> values);

    // Copies the write-ahead log into the store file and truncates the log, so that the file
    // alone holds every committed change. Never throws: a reader of another connection holding
    // an older snapshot leaves the log in place (logged), and the next checkpoint catches up.
    // Returns whether the log was emptied.
    bool checkpoint();

    QSqlDatabase& database() { return m_db; }

private:
    void open(const QString& path);
    void upgradeSchema();

    QString m_name;
    QSqlDatabase m_db;
};

// One write transaction (BEGIN IMMEDIATE) that rolls back on scope exit unless committed.
// Failures throw RepositoryError::ioFailed("save failed: ...").
class Transaction
{
public:
    explicit Transaction(StoreConnection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    StoreConnection& m_connection;
    bool m_open = false;
};

// SQLite's own message of the query's last error.
QString sqlErrorText(const QSqlQuery& query);

} // namespace ql::datastore
