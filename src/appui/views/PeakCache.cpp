/*
 * Keeps extracted audio peaks on disk so that a file need not be decoded again. peaksFor tries
 * load first, and on a miss extracts the peaks and hands them to store. Each entry carries a
 * format header and the audio file's size and modification time, which load compares with the file
 * as it is now. Any mismatch or read failure counts as a miss.
 */
#include "PeakCache.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace ql::views {
namespace {

constexpr quint32 kMagic = 0x514c504b; // "QLPK"
// load rejects entries with another number, so raise it when the fields or their order change; old
// entries are then computed again.
constexpr quint32 kFormat = 1;

struct FileStamp
{
    qint64 size = -1;
    qint64 modifiedMs = -1;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Gives nothing for a missing file or a folder, which makes load miss and store do nothing.
std::optional<FileStamp> stampOf(const QUrl& url)
{
    const QFileInfo info(url.toLocalFile());
    if (!info.isFile()) {
        return std::nullopt;
    }
    return FileStamp{info.size(), info.lastModified().toMSecsSinceEpoch()};
}

} // namespace

PeakCache::PeakCache(QString folder) : m_folder(std::move(folder))
{
    if (m_folder.isEmpty()) {
        m_folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
                   QStringLiteral("/peaks");
    }
}

// The name is 40 hex digits, a dash and the resolution, ending for example in "-200.peaks", so
// several resolutions of one file sit side by side.
QString PeakCache::entryPath(const QUrl& url, int resolution) const
{
    const QByteArray key = QFileInfo(url.toLocalFile()).absoluteFilePath().toUtf8();
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex();
    return m_folder + QLatin1Char('/') + QString::fromLatin1(hash) + QLatin1Char('-') +
           QString::number(resolution) + QStringLiteral(".peaks");
}

std::optional<PeakResult> PeakCache::load(const QUrl& url, int resolution) const
{
    const std::optional<FileStamp> stamp = stampOf(url);
    if (!stamp) {
        return std::nullopt;
    }
    QFile file(entryPath(url, resolution));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QDataStream in(&file);
    quint32 magic = 0, format = 0;
    qint32 storedResolution = 0;
    FileStamp stored;
    PeakResult result;
    in >> magic >> format >> stored.size >> stored.modifiedMs >> storedResolution >>
        result.maxPeak >> result.peaks;
    // The status check catches a truncated entry. The size check uses the same lower bound as
    // extractPeaks, so resolution 0 expects one peak.
    if (in.status() != QDataStream::Ok || magic != kMagic || format != kFormat ||
        stored != *stamp || storedResolution != resolution ||
        result.peaks.size() != std::max(resolution, 1)) {
        return std::nullopt;
    }
    return result;
}

void PeakCache::store(const QUrl& url, int resolution, const PeakResult& result) const
{
    const std::optional<FileStamp> stamp = stampOf(url);
    if (!stamp || !QDir().mkpath(m_folder)) {
        return;
    }
    QSaveFile file(entryPath(url, resolution));
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    QDataStream out(&file);
    // The order and widths must match the reads in load; qint32 fixes the width of the resolution.
    out << kMagic << kFormat << stamp->size << stamp->modifiedMs << qint32(resolution)
        << result.maxPeak << result.peaks;
    // Without commit() the temporary file is discarded and an earlier entry stays as it was.
    if (out.status() == QDataStream::Ok) {
        file.commit();
    }
}

PeakResult PeakCache::peaksFor(const QUrl& url, int resolution, std::stop_token stop) const
{
    if (std::optional<PeakResult> cached = load(url, resolution)) {
        return *cached;
    }
    const std::optional<FileStamp> before = stampOf(url);
    PeakResult result = extractPeaks(url, resolution, stop);
    // A file that changed while it was read (still being written) is not cached.
    if (!stop.stop_requested() && !result.peaks.isEmpty() && before && stampOf(url) == before) {
        store(url, resolution, result);
    }
    return result;
}

} // namespace ql::views
