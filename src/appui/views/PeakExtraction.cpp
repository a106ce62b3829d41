/*
 * Reads an audio file block by block and reduces it to a fixed number of peaks, each the loudest
 * absolute sample in its share of the frames, plus the loudest of all. A missing or empty file
 * gives an empty result; a file that is too long or has an unusable format throws.
 */
#include "PeakExtraction.h"

#include "platform/audio/AudioFile.h"

#include "contracts/QuorumError.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ql::views {

PeakResult extractPeaks(const QUrl& url, int resolution, std::stop_token stop)
{
    PeakResult result;
    if (!QFileInfo::exists(url.toLocalFile())) {
        return result;
    }
    std::unique_ptr<AudioFile> file = AudioFile::openForReading(url);
    const int64_t length = file->length();
    if (length <= 0) {
        return result;
    }
    // The total and the read position are 32-bit, so a longer file could not be counted.
    if (length > int64_t(std::numeric_limits<uint32_t>::max())) {
        throw PlatformError(QStringLiteral("the file is longer than 4294967295 frames"));
    }
    const uint32_t total = uint32_t(length);
    auto buffer = PcmBuffer::make(file->processingFormat(), kPeakReadFrames);
    if (!buffer) {
        throw PlatformError(QStringLiteral("cannot read audio in ") +
                            file->processingFormat().description());
    }
    const int buckets = std::max(resolution, 1);
    // Buckets start at zero, so a stop or a short read leaves the unread tail at 0.
    result.peaks = QList<float>(buckets, 0.0f);
    // 1000 frames in 400 buckets give 2.5 frames each: frame 7 lands in bucket 2 (2.8 truncated).
    const double framesPerBucket = double(total) / double(buckets);
    const uint32_t channels = buffer->format().channelCount();
    uint32_t position = 0;
    while (position < total) {
        if (stop.stop_requested()) {
            break;
        }
        // Reset so that a read that delivers nothing leaves the length at 0 and ends the loop.
        buffer->setFrameLength(0);
        file->read(*buffer);
        const uint32_t k = buffer->frameLength();
        if (k == 0 || buffer->floatChannelData(0) == nullptr) {
            break;
        }
        for (uint32_t j = 0; j < k; ++j) {
            // The sum is widened to 64 bits so it cannot wrap, and min keeps a rounded-up quotient
            // inside the last bucket.
            const int bucket = std::min(
                buckets - 1, int(std::trunc(double(uint64_t(position) + j) / framesPerBucket)));
            float s = 0;
            // Channels are merged by their loudest value: -0.8 and 0.3 give 0.8.
            for (uint32_t c = 0; c < channels; ++c) {
                s = std::max(s, std::fabs(buffer->floatChannelData(c)[j]));
            }
            if (s > result.peaks[bucket]) {
                result.peaks[bucket] = s;
            }
            if (s > result.maxPeak) {
                result.maxPeak = s;
            }
        }
        position += k;
    }
    return result;
}

} // namespace ql::views
