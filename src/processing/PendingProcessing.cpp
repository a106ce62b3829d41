/*
 * Keeps an ordered list of recording ids without duplicates in a text file, and holds no copy in
 * memory: a change reads the file, alters the list and replaces the whole file. One mutex spans
 * the read and the write, so two objects on the same path cannot lose each other's changes. It
 * does not exclude other processes.
 */
#include "processing/PendingProcessing.h"

#include "contracts/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

#include <mutex>

Q_LOGGING_CATEGORY(lcPending, "org.quorumledger.QuorumLedger.processing", QtInfoMsg)

namespace ql {

namespace {
std::mutex& fileMutex()
{
    static std::mutex mutex;
    return mutex;
}

QList<QUuid> readIds(const QString& path)
{
    QList<QUuid> ids;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return ids;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Blank or damaged lines parse to the null id and are skipped, so the next rewrite leaves
        // them out of the file.
        const QUuid id = QUuid::fromString(QString::fromUtf8(line.trimmed()));
        if (!id.isNull() && !ids.contains(id)) {
            ids.append(id);
        }
    }
    return ids;
}
} // namespace

PendingProcessing::PendingProcessing(QString filePath) : m_path(std::move(filePath))
{
    if (m_path.isEmpty()) {
        m_path = QDir(AppPaths::pathOf(AppPaths::appSupportRoot()))
                     .filePath(QStringLiteral("PendingProcessing"));
    }
}

QList<QUuid> PendingProcessing::ids() const
{
    std::lock_guard lock(fileMutex());
    return readIds(m_path);
}

void PendingProcessing::add(const QUuid& id)
{
    std::lock_guard lock(fileMutex());
    // Reads through readIds() and not ids(), which would lock the same non-recursive mutex again
    // and deadlock.
    QList<QUuid> ids = readIds(m_path);
    if (!ids.contains(id)) {
        ids.append(id);
        write(ids);
    }
}

void PendingProcessing::remove(const QUuid& id)
{
    std::lock_guard lock(fileMutex());
    QList<QUuid> ids = readIds(m_path);
    if (ids.removeAll(id) > 0) {
        write(ids);
    }
}

// The caller must hold fileMutex(); this method does not lock it.
void PendingProcessing::write(const QList<QUuid>& ids) const
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // QSaveFile writes to a temporary file that replaces the old one only in commit(), so a crash
    // or a failed write leaves the previous list intact.
    QSaveFile file(m_path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        for (const QUuid& id : ids) {
            file.write(id.toString(QUuid::WithoutBraces).toUpper().toUtf8() + '\n');
        }
        if (file.commit()) {
            return;
        }
    }
    qCWarning(lcPending).noquote() << "could not write" << m_path << ":" << file.errorString();
}

} // namespace ql
