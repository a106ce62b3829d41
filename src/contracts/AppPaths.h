#pragma once

#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace ql {

// Where the program keeps its data: $XDG_DATA_HOME/quorumLedger (the support root) with the
// store file "Store.sqlite" and one directory per recording under "Recordings". Every function
// recomputes its result on each call. Directory URLs end with a slash. The creating functions
// throw PlatformError when a directory cannot be located or created; they are idempotent.
namespace AppPaths {

inline constexpr const char* kSupportDirectoryName = "quorumLedger";
inline constexpr const char* kRecordingsDirectoryName = "Recordings";
inline constexpr const char* kStoreFileName = "Store.sqlite";

QUrl appSupportRoot();
QUrl recordingsRoot();
// recordingsRoot()/<UUID in upper case>/, created.
QUrl recordingDirectory(const QUuid& id);
// appSupportRoot()/Store.sqlite; creates the support root, not the file.
QUrl storeURL();

// The path of `of` relative to `base` on their standardised forms ("." and ".." resolved,
// symbolic links not): "" when equal, the remainder when `of` lies below `base`, absent
// otherwise (component boundaries respected: /x/Recent/a.wav is not below /x/Rec).
std::optional<QString> relativePath(const QUrl& of, const QUrl& base);

// recordingsRoot() with the relative path appended; the file is neither looked at nor created.
QUrl resolveRecordingURL(const QString& relativePath);

// Local path of a file URL without a trailing slash ("/" stays "/").
QString pathOf(const QUrl& url);
// File URL of a directory path, ending with a slash.
QUrl directoryURL(const QString& path);

} // namespace AppPaths
} // namespace ql
