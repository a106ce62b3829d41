#include "RecordingRecovery.h"

#include "processing/PendingProcessing.h"

#include "audiocapture/AudioCaptureServiceImpl.h"
#include "contracts/AppPaths.h"
#include "contracts/QuorumError.h"
#include "contracts/RecordingRepository.h"
#include "platform/audio/AudioFile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QSet>

Q_LOGGING_CATEGORY(lcRecovery, "org.quorumledger.QuorumLedger.app", QtInfoMsg)

namespace ql {

const QString RecordingRecovery::kTitleMark = QStringLiteral(" (復元)");

namespace {

struct FileSpan
{
    double seconds = 0;
    QDateTime lastWritten;
    QDateTime born; // invalid where the file system keeps no birth time
};

std::optional<FileSpan> readSpan(const QString& path)
{
    if (!QFileInfo::exists(path)) {
        return std::nullopt;
    }
    try {
        auto file = AudioFile::openForReading(QUrl::fromLocalFile(path));
        const double rate = file->processingFormat().sampleRate();
        if (rate <= 0 || file->length() <= 0) {
            return std::nullopt;
        }
        const QFileInfo info(path);
        return FileSpan{double(file->length()) / rate, info.lastModified(), info.birthTime()};
    } catch (const QuorumError& e) {
        qCInfo(lcRecovery).noquote() << "recovery: cannot read" << path << ":" << e.describe();
        return std::nullopt;
    }
}

QString canonicalFolderOf(const QUrl& fileUrl)
{
    return QFileInfo(QFileInfo(AppPaths::pathOf(fileUrl)).absolutePath()).canonicalFilePath();
}

} // namespace

std::optional<Recording> RecordingRecovery::recordingFromFolder(const QString& folder)
{
    const QDir dir(folder);
    const QString micPath = dir.filePath(QStringLiteral("mic.m4a"));
    const QString systemPath = dir.filePath(QStringLiteral("system.m4a"));
    const auto mic = readSpan(micPath);
    const auto system = readSpan(systemPath);
    if (!mic && !system) {
        return std::nullopt;
    }
    // The files grow to the end of the capture (about a second per fragment): the later write
    // is its end, the longer file its length.
    double seconds = 0;
    QDateTime endedAt;
    QDateTime born;
    for (const auto& span : {mic, system}) {
        if (span) {
            seconds = std::max(seconds, span->seconds);
            if (!endedAt.isValid() || span->lastWritten > endedAt) {
                endedAt = span->lastWritten;
            }
            if (span->born.isValid() && (!born.isValid() || span->born < born)) {
                born = span->born;
            }
        }
    }
    Recording recording;
    const QUuid folderId = QUuid::fromString(dir.dirName());
    recording.id = folderId.isNull() ? QUuid::createUuid() : folderId;
    // A capture writes in real time, so its files were born at least their length before their
    // last write (more with pauses). A birth after the last write, or one too recent for the
    // audio the files hold, is a copy's or a conversion's, not the capture's.
    const qint64 heldMs = qint64(seconds * 1000);
    const bool bornByCapture = born.isValid() && born.msecsTo(endedAt) >= heldMs - 2000;
    recording.startedAt = bornByCapture ? born : endedAt.addMSecs(-heldMs);
    recording.endedAt = endedAt;
    recording.createdAt = QDateTime::currentDateTime();
    recording.title = AudioCaptureServiceImpl::defaultTitle(recording.startedAt) + kTitleMark;
    recording.micAudioURL = QUrl::fromLocalFile(micPath);
    recording.systemAudioURL = QUrl::fromLocalFile(systemPath);
    return recording;
}

QList<Recording> RecordingRecovery::recover(RecordingRepository& repository,
                                            const QString& recordingsRoot,
                                            PendingProcessing& pending,
                                            const std::function<bool()>& captureRunning,
                                            const QDateTime& ownSince)
{
    QList<Recording> added;
    const QDir root(recordingsRoot);
    const QStringList folders = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    if (folders.isEmpty()) {
        return added;
    }
    // The folders the store knows (nothing when it cannot be listed); with `unfinished`, also
    // the recordings stored when their capture started that never got their end (the capture
    // was cut off), by folder.
    const auto knownFolders =
        [&repository](QHash<QString, Recording>* unfinished) -> std::optional<QSet<QString>> {
        QSet<QString> known;
        try {
            auto stored = repository.list(std::nullopt, std::nullopt);
            stored.waitForFinished();
            for (const Recording& r : stored.result()) {
                known.insert(canonicalFolderOf(r.micAudioURL));
                known.insert(canonicalFolderOf(r.systemAudioURL));
                // Stored at the start of its capture, a recording ends where it starts until
                // its stop stores its end.
                if (unfinished && r.endedAt == r.startedAt) {
                    unfinished->insert(canonicalFolderOf(r.micAudioURL), r);
                }
            }
        } catch (const QuorumError& e) {
            qCInfo(lcRecovery).noquote()
                << "recovery skipped: the library cannot be listed:" << e.describe();
            return std::nullopt;
        }
        return known;
    };
    QHash<QString, Recording> unfinished;
    const auto known = knownFolders(&unfinished);
    if (!known) {
        return added;
    }
    for (const QString& name : folders) {
        const QString folder = root.filePath(name);
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (known->contains(canonical) && !unfinished.contains(canonical)) {
            continue;
        }
        if (ownSince.isValid()) {
            // Where no birth time is kept, the folder's last change of entries stands in.
            const QFileInfo info(folder);
            const QDateTime made =
                info.birthTime().isValid() ? info.birthTime() : info.metadataChangeTime();
            if (made.isValid() && made >= ownSince) {
                qCInfo(lcRecovery).noquote() << "recovery: left alone (a capture of this process):"
                                             << QDir::toNativeSeparators(folder);
                continue;
            }
        }
        auto recording = recordingFromFolder(folder);
        const auto stored = unfinished.constFind(canonical);
        if (recording && stored != unfinished.cend()) {
            // Stored when its capture started: it keeps its id, start and what was transcribed.
            const qint64 heldMs = std::max<qint64>(1, recording->duration() * 1000);
            recording->id = stored->id;
            recording->startedAt = stored->startedAt;
            recording->endedAt = std::max(recording->endedAt, stored->startedAt.addMSecs(heldMs));
            recording->title = stored->title + kTitleMark;
            recording->micAudioURL = stored->micAudioURL;
            recording->systemAudioURL = stored->systemAudioURL;
        }
        if (recording && recording->endedAt.secsTo(QDateTime::currentDateTime()) < kFreshSeconds &&
            captureRunning && captureRunning()) {
            qCInfo(lcRecovery).noquote()
                << "recovery: left for later (a capture is running and wrote here just now):"
                << QDir::toNativeSeparators(folder);
            continue;
        }
        if (!recording && stored != unfinished.cend()) {
            // Cut off before its first second reached the files: an entry of no length that
            // nothing can complete. The files stay where they are.
            try {
                auto removed = repository.deleteRecording(stored->id, false);
                removed.waitForFinished();
                pending.remove(stored->id);
                qCInfo(lcRecovery).noquote()
                    << "recovery: removed" << stored->title
                    << "from the library (cut off before any audio was written):"
                    << QDir::toNativeSeparators(folder);
            } catch (const QuorumError& e) {
                qCWarning(lcRecovery).noquote() << "recovery: could not remove the empty"
                                                << stored->title << ":" << e.describe();
            }
            continue;
        }
        if (!recording) {
            qCInfo(lcRecovery).noquote()
                << "recovery: left alone (no readable audio):" << QDir::toNativeSeparators(folder);
            continue;
        }
        // Stored meanwhile (a capture that stopped during the scan): not added twice.
        QHash<QString, Recording> unfinishedNow;
        const auto knownNow = knownFolders(&unfinishedNow);
        if (!knownNow || (knownNow->contains(canonical) && !unfinishedNow.contains(canonical))) {
            continue;
        }
        // Queued first: should the process die between the two steps, the next start finds
        // the folder unknown again and adds it then.
        pending.add(recording->id);
        try {
            auto created = repository.create(*recording);
            created.waitForFinished();
        } catch (const QuorumError& e) {
            pending.remove(recording->id);
            qCWarning(lcRecovery).noquote()
                << "recovery: could not store" << folder << ":" << e.describe();
            continue;
        }
        qCInfo(lcRecovery, "recovery: added %s (%.2f s) from %s", qUtf8Printable(recording->title),
               double(recording->startedAt.msecsTo(recording->endedAt)) / 1000,
               qUtf8Printable(folder));
        added.append(*recording);
    }
    return added;
}

} // namespace ql
