#pragma once

#include <QList>
#include <QUrl>

#include <stop_token>

namespace ql::views {

struct PeakResult
{
    QList<float> peaks; // `resolution` buckets (at least 1), or empty for a missing/empty file
    float maxPeak = 0;
};

// Frames read per block; one reused buffer, so memory stays flat however long the file is.
inline constexpr uint32_t kPeakReadFrames = 65536;

// Reduces an audio file to `resolution` peak values (the largest absolute sample over all
// channels per bucket) and the overall maximum. A missing file or one of zero frames gives an
// empty list and 0. Throws the reader's PlatformError when the file cannot be opened or read.
// Blocks on file I/O: call it off the GUI thread. Stops early (returning what it has) when stop
// is requested.
PeakResult extractPeaks(const QUrl& url, int resolution, std::stop_token stop = {});

} // namespace ql::views
