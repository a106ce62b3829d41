#pragma once

// Private helpers shared by the FFmpeg-backed audio classes.

#include "contracts/AudioFormat.h"
#include "contracts/PcmBuffer.h"

#include <QLoggingCategory>
#include <QString>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <array>
#include <cstdint>

Q_DECLARE_LOGGING_CATEGORY(lcPlatformAudio)

namespace ql::detail {

// Routes FFmpeg's own log lines into lcPlatformAudio (errors as warnings, warnings as debug,
// the rest dropped) instead of stderr. Idempotent; call before using FFmpeg.
void installFfmpegLogging();

// FFmpeg's message for an error code, e.g. "No such file or directory".
QString avErrorText(int code);

// Throws PlatformError("<what>: <FFmpeg message>").
[[noreturn]] void throwAvError(const QString& what, int code);

// The FFmpeg sample format of a PCM format (AV_SAMPLE_FMT_NONE for `other`).
AVSampleFormat toAvSampleFormat(const AudioFormat& format);

// The PCM format FFmpeg delivers in `fmt` (planar = non-interleaved).
AudioFormat fromAvSampleFormat(AVSampleFormat fmt, double sampleRate, uint32_t channelCount);

// The default layout for a channel count (mono, stereo, ...; unspecified order beyond that).
AVChannelLayout defaultLayout(uint32_t channelCount);

// Plane pointers of a buffer, offset to `frameOffset`; room for 64 channels.
using PlanePointers = std::array<uint8_t*, 64>;
PlanePointers planePointers(PcmBuffer& buffer, uint32_t frameOffset = 0);
std::array<const uint8_t*, 64> planePointers(const PcmBuffer& buffer, uint32_t frameOffset = 0);

} // namespace ql::detail
