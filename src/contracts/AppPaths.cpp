/*
 * Builds the local paths of the app's data as nested folders, each function starting from the
 * folder above it. Asking for a folder also creates it, so these calls touch the disk and can
 * throw PlatformError.
 */
#include "AppPaths.h"

#include "QuorumError.h"

#include <QDir>
#include <QStandardPaths>

#include <filesystem>
#include <system_error>

namespace ql::AppPaths {
namespace {

// The error names the operating system's reason (no space, read-only, not a folder, ...).
QString ensureDirectory(const QString& path)
{
    QDir dir(path);
    const std::filesystem::path native(QDir::toNativeSeparators(dir.absolutePath()).toStdString());
    std::error_code error;
    std::filesystem::create_directories(native, error);
    // An existing folder is no error here. The last test runs after is_directory(), so a failure
    // of that check keeps its own reason.
    if (!error && !std::filesystem::is_directory(native, error) && !error) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
        throw PlatformError(
            QStringLiteral("The folder \"%1\" could not be created: %2")
                .arg(QDir::toNativeSeparators(path), QString::fromStdString(error.message())));
    }
    return QDir::cleanPath(dir.absolutePath());
}

} // namespace

QString pathOf(const QUrl& url)
{
    QString path = QDir::cleanPath(url.toLocalFile());
    return path;
}

QUrl directoryURL(const QString& path)
{
    QString clean = QDir::cleanPath(path);
    // cleanPath() drops a trailing slash except for the root "/". With the slash, QUrl::resolved()
    // adds names below the folder instead of replacing its last part.
    if (!clean.endsWith(QLatin1Char('/'))) {
        clean += QLatin1Char('/');
    }
    return QUrl::fromLocalFile(clean);
}

QUrl appSupportRoot()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) {
        throw PlatformError(QStringLiteral("The user data directory could not be located."));
    }
    // Created separately so that a failure here names the base folder.
    ensureDirectory(base);
    return directoryURL(
        ensureDirectory(base + QLatin1Char('/') + QLatin1String(kSupportDirectoryName)));
}

QUrl recordingsRoot()
{
    const QString root = pathOf(appSupportRoot());
    return directoryURL(
        ensureDirectory(root + QLatin1Char('/') + QLatin1String(kRecordingsDirectoryName)));
}

QUrl recordingDirectory(const QUuid& id)
{
    const QString root = pathOf(recordingsRoot());
    // On a case-sensitive file system another letter case would be a different folder.
    const QString name = id.toString(QUuid::WithoutBraces).toUpper();
    return directoryURL(ensureDirectory(root + QLatin1Char('/') + name));
}

QUrl storeURL()
{
    return QUrl::fromLocalFile(pathOf(appSupportRoot()) + QLatin1Char('/') +
                               QLatin1String(kStoreFileName));
}

std::optional<QString> relativePath(const QUrl& of, const QUrl& base)
{
    const QString ofPath = pathOf(of);
    const QString basePath = pathOf(base);
    if (ofPath == basePath) {
        return QString();
    }
    // The slash keeps "/a/bc" from counting as inside "/a/b", while "/a/b/c" gives "c". Equal
    // paths gave an empty string above, distinct from nullopt for outside.
    const QString prefix =
        basePath.endsWith(QLatin1Char('/')) ? basePath : basePath + QLatin1Char('/');
    if (ofPath.startsWith(prefix)) {
        return ofPath.mid(prefix.size());
    }
    return std::nullopt;
}

QUrl resolveRecordingURL(const QString& relative)
{
    // Reverses relativePath() taken against recordingsRoot(); the result itself is not created or
    // checked.
    return QUrl::fromLocalFile(pathOf(recordingsRoot()) + QLatin1Char('/') + relative);
}

} // namespace ql::AppPaths
