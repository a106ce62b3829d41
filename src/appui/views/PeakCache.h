#pragma once

#include "PeakExtraction.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <stop_token>

namespace ql::views {

// Peaks of recorded files, computed once per file and kept in the user's cache folder (one
// small entry per file and resolution, named by a hash of the file's absolute path). An entry
// holds the file's size and modification time and counts only while both still match, so a
// file that changed is read again. Entries are written whole to a temporary file and renamed,
// so a reader never sees half an entry. Callable from any thread; blocks on file I/O.
class PeakCache
{
public:
    // The folder is the application's cache location unless given.
    explicit PeakCache(QString folder = {});

    // The cached peaks of `url` at `resolution`, when an entry matches the file as it is now.
    std::optional<PeakResult> load(const QUrl& url, int resolution) const;
    // Keeps `result` as the peaks of `url` at `resolution` (for the file as it is now). Failing
    // to write is not an error: the peaks are computed again next time.
    void store(const QUrl& url, int resolution, const PeakResult& result) const;
    // The cached peaks, or extracts them (extractPeaks) and caches them. A missing file gives
    // empty peaks and caches nothing; an extraction stopped early is not cached. Throws what
    // extractPeaks throws.
    PeakResult peaksFor(const QUrl& url, int resolution, std::stop_token stop = {}) const;

    QString entryPath(const QUrl& url, int resolution) const;

private:
    QString m_folder;
};

} // namespace ql::views
