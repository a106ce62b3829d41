/*
 * Deletes the files named by a recording's stored paths, then the folders this leaves empty, and
 * refuses whatever resolves outside the recordings folder. The files go first, since several can
 * share a folder, and their parent folders are collected on the way. The first failure throws and
 * ends the run: files already deleted stay deleted, but as missing files are passed over, a
 * repeated call can go on with the rest.
 */
#include "RecordingFileRemover.h"

#include "contracts/AppPaths.h"
#include "contracts/QuorumError.h"
#include "contracts/RepositoryError.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace ql::datastore {

Q_DECLARE_LOGGING_CATEGORY(lcStore)

namespace {

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The added "/" keeps a sibling out: with root /a/rec, /a/rec2/x does not match, and neither does
// /a/rec itself. This compares text only, so both paths must be canonical.
bool isInside(const QString& path, const QString& root)
{
    return path.startsWith(root + QLatin1Char('/'));
}

bool isInsideOrAt(const QString& path, const QString& root)
{
    return path == root || isInside(path, root);
}

// Keeps the root in two forms: m_root, with links resolved, for the comparisons, and m_rootPath
// for completing relative stored paths.
class Remover
{
public:
    explicit Remover(const QString& canonicalRoot, const QString& rootPath)
        : m_root(canonicalRoot), m_rootPath(rootPath)
    {}

    void removeFile(const QString& stored)
    {
        if (stored.isEmpty()) {
            return; // a recording stored without this file
        }
        // The raw path keeps ".." so that it is resolved against the real directories.
        const QString raw =
            stored.startsWith(QLatin1Char('/')) ? stored : m_rootPath + QLatin1Char('/') + stored;
        // The cleaned path serves the error reports alone; the checks and the deletion work from
        // `raw`.
        const QUrl url = QUrl::fromLocalFile(QDir::cleanPath(raw));
        const QFileInfo info(raw);
        const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
        // Noted before the existence check, so a folder whose file is already gone is still tidied
        // up. isInside() leaves out the root, which must not be removed itself.
        if (!parent.isEmpty() && isInside(parent, m_root) && !m_folders.contains(parent)) {
            m_folders.append(parent);
        }
        if (!info.exists()) {
            return; // nothing there (a dangling link counts as nothing)
        }
        const QString target = info.canonicalFilePath();
        // Both the entry's folder and what it resolves to must lie within the root, so a link is
        // refused if either end is outside. The folder may be the root itself, for a file directly
        // in it.
        if (!isInside(target, m_root) || parent.isEmpty() || !isInsideOrAt(parent, m_root)) {
            qCWarning(lcStore).noquote() << "refused to remove" << raw << "resolving to" << target
                                         << "outside the recordings folder" << m_root;
            throw RepositoryError::fileDeletionFailed(
                url, QStringLiteral("refused: the file lies outside the recordings folder"));
        }
        if (info.isDir()) {
            throw RepositoryError::fileDeletionFailed(url, systemMessage(EISDIR));
        }
        // Unlink the entry itself (a link inside the root goes, not what it points to).
        const QByteArray entry = QFile::encodeName(parent + QLatin1Char('/') + info.fileName());
        if (::unlink(entry.constData()) != 0) {
            throw RepositoryError::fileDeletionFailed(url, systemMessage(errno));
        }
    }

    // Only the folders that held the files are tried, not those above them: for a/b/mic.wav, b can
    // go but a stays.
    void removeEmptyFolders()
    {
        for (const QString& folder : std::as_const(m_folders)) {
            const QDir dir(folder);
            if (!dir.exists()) {
                continue;
            }
            // Hidden and system entries count as content, so a folder holding just a dot file is
            // kept.
            if (!dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                             QDir::System)) {
                continue;
            }
            // rmdir() takes only an empty directory, so a file that appears after the check makes
            // this fail and is not lost.
            if (::rmdir(QFile::encodeName(folder).constData()) != 0) {
                throw RepositoryError::fileDeletionFailed(AppPaths::directoryURL(folder),
                                                          systemMessage(errno));
            }
        }
    }

private:
    QString m_root;
    QString m_rootPath;
    QStringList m_folders;
};

} // namespace

void RecordingFileRemover::removeRecordingFiles(const QStringList& storedPaths)
{
    QString rootPath;
    try {
        rootPath = AppPaths::pathOf(AppPaths::recordingsRoot());
    } catch (const QuorumError& error) {
        throw RepositoryError::ioFailed(QStringLiteral("resolve path failed: ") + error.describe());
    }
    const QString canonicalRoot = QFileInfo(rootPath).canonicalFilePath();
    // canonicalFilePath() is empty for a missing folder. Going on with an empty root would make
    // isInside() accept every absolute path, since it would compare with "/" alone.
    if (canonicalRoot.isEmpty()) {
        throw RepositoryError::ioFailed(
            QStringLiteral("resolve path failed: the recordings folder ") + rootPath +
            QStringLiteral(" does not exist"));
    }
    Remover remover(canonicalRoot, rootPath);
    for (const QString& stored : storedPaths) {
        remover.removeFile(stored);
    }
    remover.removeEmptyFolders();
}

} // namespace ql::datastore
