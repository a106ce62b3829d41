#include "StoreRepair.h"

#include "StoreConnection.h"
#include "StoreSchema.h"

#include "contracts/QuorumError.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <limits>

namespace ql::datastore {

Q_DECLARE_LOGGING_CATEGORY(lcStore)

namespace {

// The tables the program reads, owners before the rows they own.
const char* const kTables[] = {"recordings",     "segments",        "summaries",
                               "transcriptGaps", "summaryEvidence", "actionItemsDone"};
// Rows read per statement while copying.
constexpr int kBatch = 256;

// SQLITE_CORRUPT and SQLITE_NOTADB, also in their extended forms.
bool isDamage(const QSqlError& error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    return ok && (code == 11 || code == 26);
}

// A plain connection for the repair's own reads, closed and unregistered on scope exit.
class RawConnection
{
public:
    // Read-only, a connection never writes the log into the file, not even when it closes.
    enum class Mode
    {
        readOnly,
        readWrite
    };
    RawConnection(const QString& path, const QString& name, Mode mode) : m_name(name)
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        m_db.setDatabaseName(path);
        m_db.setConnectOptions(
            mode == Mode::readOnly
                ? QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000;QSQLITE_OPEN_READONLY")
                : QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        m_opened = m_db.open();
    }
    ~RawConnection()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool opened() const { return m_opened; }
    QSqlDatabase& db() { return m_db; }

private:
    QString m_name;
    QSqlDatabase m_db;
    bool m_opened = false;
};

bool isDamaged(const QString& path, const QString& name)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.read(16) != QByteArray("SQLite format 3\0", 16)) {
        return false; // missing, empty or not a database: opening decides
    }
    file.close();
    // The file is looked at as it is: a damaged one is set aside exactly so.
    RawConnection raw(path, name, RawConnection::Mode::readOnly);
    if (!raw.opened()) {
        return isDamage(raw.db().lastError());
    }
    QSqlQuery q(raw.db());
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("PRAGMA user_version"))) {
        return isDamage(q.lastError());
    }
    if (q.next() && q.value(0).toInt() > StoreSchema::kCurrentVersion) {
        return false; // a newer program's store is refused untouched
    }
    q.finish();
    if (!q.exec(QStringLiteral("PRAGMA quick_check"))) {
        return isDamage(q.lastError());
    }
    QStringList problems;
    while (q.next()) {
        problems << q.value(0).toString();
    }
    if (q.lastError().isValid()) {
        return isDamage(q.lastError());
    }
    if (problems == QStringList{QStringLiteral("ok")}) {
        return false;
    }
    qCWarning(lcStore).noquote() << "the store is damaged:" << problems.mid(0, 5).join("; ");
    return true;
}

// Renames the store file, its log and its index to the first free dated name; returns the
// file's new path. The log and the index go first: a log left beside a new store would be
// replayed into it.
QString setAside(const QString& path)
{
    const QFileInfo info(path);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QStringList parts = {QStringLiteral("-wal"), QStringLiteral("-shm"), QString()};
    QString target;
    for (int n = 1;; ++n) {
        target = info.dir().filePath(QStringLiteral("%1-damaged-%2%3.%4")
                                         .arg(info.completeBaseName(), stamp,
                                              n > 1 ? QStringLiteral("-%1").arg(n) : QString(),
                                              info.suffix()));
        if (std::none_of(parts.begin(), parts.end(),
                         [&](const QString& part) { return QFile::exists(target + part); })) {
            break;
        }
    }
    QStringList moved;
    for (const QString& part : parts) {
        if (!QFile::exists(path + part)) {
            continue;
        }
        if (!QFile::rename(path + part, target + part)) {
            for (const QString& back : std::as_const(moved)) {
                QFile::rename(target + back, path + back);
            }
            throw PlatformError(QStringLiteral("The damaged store could not be set aside: ") +
                                QDir::toNativeSeparators(path + part));
        }
        moved << part;
    }
    return target;
}

QStringList columnsOf(QSqlDatabase& db, const QString& table)
{
    QSqlQuery q(db);
    QStringList columns;
    // The table names are our own constants.
    if (q.exec(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table))) {
        while (q.next()) {
            columns << q.value(1).toString();
        }
    }
    return columns;
}

enum class Probe
{
    unreadable,
    row,
    end
};

// Whether the table can be entered at key `from` (the pages leading to it read); for a row,
// `key` receives the first key there.
Probe probe(QSqlDatabase& db, const QString& table, qint64 from, qint64* key = nullptr)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT pk FROM \"%1\" WHERE pk >= ? ORDER BY pk LIMIT 1").arg(table));
    q.addBindValue(from);
    if (!q.exec()) {
        return Probe::unreadable;
    }
    if (q.next()) {
        if (key) {
            *key = q.value(0).toLongLong();
        }
        return Probe::row;
    }
    return q.lastError().isValid() ? Probe::unreadable : Probe::end;
}

// The first key after `failedAt` from which the table reads again: the pages of an unreadable
// stretch of keys are stepped over (doubling, then halving back to its end). Nothing when no
// later key can be reached.
std::optional<qint64> readableAfter(QSqlDatabase& db, const QString& table, qint64 failedAt)
{
    qint64 bad = failedAt;
    qint64 step = 1;
    qint64 good = 0;
    for (;;) {
        if (bad > std::numeric_limits<qint64>::max() - step) {
            return std::nullopt;
        }
        good = bad + step;
        if (probe(db, table, good) != Probe::unreadable) {
            break;
        }
        bad = good;
        step = std::min(step * 2, std::numeric_limits<qint64>::max() / 2);
    }
    while (good - bad > 1) {
        const qint64 mid = bad + (good - bad) / 2;
        (probe(db, table, mid) == Probe::unreadable ? bad : good) = mid;
    }
    return good;
}

struct CopyCount
{
    int kept = 0;
    int refused = 0;
    int unreadableStretches = 0;
};

// Copies every row of `table` that reads from `source` into the new store, keeping its key so
// that the rows it owns still find it.
CopyCount copyTable(QSqlDatabase& source, StoreConnection& target, const QString& table)
{
    CopyCount count;
    const QStringList sourceColumns = columnsOf(source, table);
    QStringList columns;
    for (const QString& column : columnsOf(target.database(), table)) {
        if (sourceColumns.contains(column)) {
            columns << column;
        }
    }
    if (!columns.contains(QLatin1String("pk"))) {
        qCWarning(lcStore).noquote() << "repair: table" << table << "cannot be read";
        ++count.unreadableStretches;
        return count;
    }
    // Column names come from our own schema (those of the new store that the old one has too).
    const QString list =
        QLatin1Char('"') + columns.join(QStringLiteral("\", \"")) + QLatin1Char('"');
    const int keyColumn = int(columns.indexOf(QLatin1String("pk")));
    const int idColumn =
        table == QLatin1String("recordings") ? int(columns.indexOf(QLatin1String("id"))) : -1;
    QSqlQuery insert(target.database());
    insert.prepare(
        QStringLiteral("INSERT INTO \"%1\" (%2) VALUES (%3)")
            .arg(table, list, QStringList(columns.size(), QStringLiteral("?")).join(", ")));
    qint64 from = 0; // the keys the store gives are positive
    for (;;) {
        QSqlQuery read(source);
        read.setForwardOnly(true);
        read.prepare(QStringLiteral("SELECT %1 FROM \"%2\" WHERE pk >= ? ORDER BY pk LIMIT %3")
                         .arg(list, table)
                         .arg(kBatch));
        read.addBindValue(from);
        bool failed = !read.exec();
        int got = 0;
        qint64 last = from - 1;
        while (!failed && read.next()) {
            ++got;
            last = read.value(keyColumn).toLongLong();
            if (idColumn >= 0 && QUuid::fromString(read.value(idColumn).toString()).isNull()) {
                ++count.refused;
                continue;
            }
            for (int i = 0; i < columns.size(); ++i) {
                insert.bindValue(i, read.value(i));
            }
            // A row whose owner was lost breaks its foreign key and is left out.
            insert.exec() ? ++count.kept : ++count.refused;
        }
        failed = failed || read.lastError().isValid();
        if (!failed) {
            if (got < kBatch) {
                return count;
            }
            from = last + 1;
            continue;
        }
        ++count.unreadableStretches;
        // The next row's page reads but the row itself does not (its overflow): step over it.
        // Otherwise step over the unreadable pages.
        qint64 next = 0;
        if (probe(source, table, last + 1, &next) == Probe::row) {
            from = next + 1;
            continue;
        }
        const auto resume = readableAfter(source, table, last + 1);
        if (!resume) {
            return count;
        }
        from = *resume;
    }
}

// Builds a new store at `rebuiltPath` from what reads in `damagedCopy`; returns the number of
// recordings kept.
int rebuild(const QString& damagedCopy, const QString& rebuiltPath, const QString& name)
{
    RawConnection source(damagedCopy, name + QStringLiteral("-damaged"),
                         RawConnection::Mode::readWrite);
    if (!source.opened()) {
        throw PlatformError(QStringLiteral("The damaged store cannot be read: ") +
                            source.db().lastError().databaseText());
    }
    StoreConnection target(rebuiltPath, name + QStringLiteral("-rebuilt"));
    int recordings = 0;
    {
        Transaction transaction(target);
        for (const char* table : kTables) {
            const CopyCount count = copyTable(source.db(), target, QString::fromLatin1(table));
            qCInfo(lcStore).noquote()
                << "repair:" << table << count.kept << "row(s) kept," << count.refused
                << "left out (owner lost or unreadable id)," << count.unreadableStretches
                << "unreadable stretch(es) stepped over";
            if (table == QLatin1String("recordings")) {
                recordings = count.kept;
            }
        }
        transaction.commit();
    }
    target.checkpoint();
    return recordings;
}

} // namespace

std::optional<StoreRepairReport> StoreRepair::repairIfDamaged(const QString& path,
                                                              const QString& connectionName)
{
    if (!isDamaged(path, connectionName + QStringLiteral("-integrity"))) {
        return std::nullopt;
    }
    StoreRepairReport report;
    report.setAsidePath = setAside(path);
    qCWarning(lcStore).noquote() << "the damaged store was set aside as"
                                 << QDir::toNativeSeparators(report.setAsidePath);
    try {
        // Read from a copy: opening the set-aside file itself could write its log into it.
        QTemporaryDir scratch(QFileInfo(path).dir().filePath(QStringLiteral("repair-XXXXXX")));
        const QString copy = scratch.filePath(QStringLiteral("damaged.sqlite"));
        if (!scratch.isValid() || !QFile::copy(report.setAsidePath, copy) ||
            (QFile::exists(report.setAsidePath + QStringLiteral("-wal")) &&
             !QFile::copy(report.setAsidePath + QStringLiteral("-wal"),
                          copy + QStringLiteral("-wal")))) {
            throw PlatformError(QStringLiteral("the damaged store could not be copied to ") +
                                QDir::toNativeSeparators(scratch.path()));
        }
        const QString rebuilt = scratch.filePath(QStringLiteral("rebuilt.sqlite"));
        const int recordings = rebuild(copy, rebuilt, connectionName);
        if (!QFile::rename(rebuilt, path)) {
            throw PlatformError(QStringLiteral("the rebuilt store could not be moved to ") +
                                QDir::toNativeSeparators(path));
        }
        report.recoveredRecordings = recordings;
    } catch (const QuorumError& e) {
        qCWarning(lcStore).noquote()
            << "repair: nothing recovered from the damaged store:" << e.describe();
    }
    qCWarning(lcStore).noquote() << "repair:" << report.recoveredRecordings
                                 << "recording(s) recovered from the damaged store";
    return report;
}

} // namespace ql::datastore
