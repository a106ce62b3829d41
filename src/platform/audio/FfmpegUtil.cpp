#include "FfmpegUtil_p.h"

#include "contracts/QuorumError.h"

extern "C" {
#include <libavutil/error.h>
}

Q_LOGGING_CATEGORY(lcPlatformAudio, "org.quorumledger.QuorumLedger.platform.audio")

namespace ql::detail {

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
    const size_t offset = size_t(frameOffset) * size_t(buffer.format().bytesPerFrame());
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
