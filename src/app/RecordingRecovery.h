#pragma once

#include "contracts/Recording.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace ql {

class PendingProcessing;
class RecordingRepository;

// Start-up recovery of recordings the process did not live to store (it died or was killed
// while capturing): a folder under the recordings root whose audio files are readable but which
// the store does not know is added to the library with its start time and length read from the
// files and a title that marks it as recovered, and queued for processing. A folder without
// readable audio is left alone and logged. A recording stored when its capture started (to be
// transcribed while it ran) whose end was never stored is completed the same way from its
// files, keeping its id, start and transcript. Nothing is deleted.
class RecordingRecovery
{
public:
    // " (復元)", appended to the title a recording gets by default.
    static const QString kTitleMark;

    // Recovers every such folder under `recordingsRoot` (a local directory path) into
    // `repository` and adds each to `pending`. Blocks on the repository: call it off the GUI
    // thread. Returns the recordings added; a repository that cannot list adds nothing.
    // While `captureRunning` answers true, a folder written to in the last kFreshSeconds may be
    // that capture's own (not stored before it stops) and is left for a later start. A folder
    // made at or after `ownSince` (this process's start) belongs to a capture of this process,
    // running, paused or being stored, and is never recovered. The store is asked again right
    // before each addition: a recording stored meanwhile is not added twice.
    static QList<Recording> recover(RecordingRepository& repository, const QString& recordingsRoot,
                                    PendingProcessing& pending,
                                    const std::function<bool()>& captureRunning = {},
                                    const QDateTime& ownSince = {});
    static constexpr int kFreshSeconds = 10;

    // The recording a folder holds, read from its "mic.m4a" and "system.m4a": nothing when
    // neither can be read. The id is the folder's name when that is a UUID. It started when the
    // first file was made (its birth time; a paused capture's files are shorter than the time
    // it ran), or, where the file system keeps no birth time, its length before the last write.
    static std::optional<Recording> recordingFromFolder(const QString& folder);
};

} // namespace ql
