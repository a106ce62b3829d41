/*
 * Translates between FFmpeg's C interface and the program's Qt and PCM types: log lines reach a Qt
 * logging category, error codes become text or exceptions, and sample formats, channel layouts and
 * plane pointers take the shape the other side expects. The conversion helpers are independent of
 * each other and keep nothing between calls. Only the log callback has state, held separately for
 * each thread.
 */
#include "FfmpegUtil_p.h"

#include "contracts/QuorumError.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>

Q_LOGGING_CATEGORY(lcPlatformAudio, "org.quorumledger.QuorumLedger.platform.audio")

namespace ql::detail {

namespace {

void forwardLog(void* object, int level, const char* format, va_list args)
{
    // FFmpeg's level numbers fall as severity rises, so this drops info, verbose and debug output
    // before any formatting is done.
    if (level > AV_LOG_WARNING || !lcPlatformAudio().isWarningEnabled()) {
        return;
    }
    // FFmpeg may log one line in several calls: collect until the newline.
    thread_local QByteArray pending;
    // FFmpeg clears or sets this flag depending on whether the last part ended its line, so it
    // must outlive the call, as `pending` does. Being per thread, both keep lines logged at the
    // same time from mixing.
    thread_local int printPrefix = 1;
    char part[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(object, level, format, copy, part, sizeof part, &printPrefix);
    va_end(copy);
    pending += part;
    if (!pending.endsWith('\n')) {
        return;
    }
    const QString text = QString::fromUtf8(pending).trimmed();
    pending.clear();
    // The level of the part that completes the line decides for the whole line.
    if (level <= AV_LOG_ERROR) {
        qCWarning(lcPlatformAudio).noquote() << "FFmpeg:" << text;
    } else {
        qCDebug(lcPlatformAudio).noquote() << "FFmpeg:" << text;
    }
}

} // namespace

void installFfmpegLogging()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&forwardLog); });
}

QString avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

void throwAvError(const QString& what, int code)
{
    throw PlatformError(what + QStringLiteral(": ") + avErrorText(code));
}

AVSampleFormat toAvSampleFormat(const AudioFormat& format)
{
    // With one channel both layouts are the same in memory, so mono counts as packed:
    // non-interleaved float32 gives FLT for one channel and FLTP for two.
    const bool planar = !format.isInterleaved() && format.channelCount() > 1;
    switch (format.commonFormat()) {
    case SampleFormat::float32:
        return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    case SampleFormat::float64:
        return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    case SampleFormat::int16:
        return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case SampleFormat::int32:
        return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    case SampleFormat::other:
        break;
    }
    return AV_SAMPLE_FMT_NONE;
}

AudioFormat fromAvSampleFormat(AVSampleFormat fmt, double sampleRate, uint32_t channelCount)
{
    const bool interleaved = !av_sample_fmt_is_planar(fmt);
    SampleFormat common = SampleFormat::other;
    // Reducing to the packed variant lets each case cover both layouts, for example FLTP and FLT.
    // Formats without a case, such as 8-bit samples, stay `other`.
    switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_FLT:
        common = SampleFormat::float32;
        break;
    case AV_SAMPLE_FMT_DBL:
        common = SampleFormat::float64;
        break;
    case AV_SAMPLE_FMT_S16:
        common = SampleFormat::int16;
        break;
    case AV_SAMPLE_FMT_S32:
        common = SampleFormat::int32;
        break;
    default:
        break;
    }
    return AudioFormat(common, sampleRate, channelCount, interleaved);
}

AVChannelLayout defaultLayout(uint32_t channelCount)
{
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, int(channelCount));
    return layout;
}

PlanePointers planePointers(PcmBuffer& buffer, uint32_t frameOffset)
{
    PlanePointers out{};
    // The same byte offset applies to each plane: at 4 bytes per frame, frame 100 starts 400 bytes
    // in.
    const size_t offset = size_t(frameOffset) * size_t(buffer.format().bytesPerFrame());
    // Entries without a plane stay null, and planes beyond the array's 64 are left out.
    for (uint32_t p = 0; p < buffer.planeCount() && p < out.size(); ++p) {
        out[p] = reinterpret_cast<uint8_t*>(buffer.plane(p)) + offset;
    }
    return out;
}

std::array<const uint8_t*, 64> planePointers(const PcmBuffer& buffer, uint32_t frameOffset)
{
    std::array<const uint8_t*, 64> out{};
    const size_t offset = size_t(frameOffset) * size_t(buffer.format().bytesPerFrame());
    for (uint32_t p = 0; p < buffer.planeCount() && p < out.size(); ++p) {
        out[p] = reinterpret_cast<const uint8_t*>(buffer.plane(p)) + offset;
    }
    return out;
}

} // namespace ql::detail
