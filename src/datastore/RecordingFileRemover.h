#pragma once

#include <QString>
#include <QStringList>

namespace ql::datastore {

// Removes a recording's audio files, named by the path texts stored in its row, and then the
// folder that held them when it is left empty. Runs on the repository's executor; blocks on
// the file system.
//
// The stored paths come from a file anyone can edit, so nothing outside the recordings root
// is ever removed: a path is resolved ("..", symbolic links) and refused with
// RepositoryError::fileDeletionFailed naming the file unless the file and the directory entry
// that names it both lie inside the root. A directory is never removed as a file. A path that
// names nothing (already gone, dangling link) is skipped without error.
class RecordingFileRemover
{
public:
    // Removes the files in order, stopping at the first error, then each emptied folder
    // (strictly inside the root) that held one of them.
    // Throws RepositoryError::ioFailed("resolve path failed: ...") when the recordings root
    // cannot be found, RepositoryError::fileDeletionFailed(url, message) when a file or folder
    // cannot or may not be removed.
    static void removeRecordingFiles(const QStringList& storedPaths);
};

} // namespace ql::datastore
