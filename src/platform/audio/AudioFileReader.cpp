#include "AudioFileReader_p.h"

#include "contracts/QuorumError.h"
#include "FfmpegUtil_p.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>

namespace ql::detail {

AudioFileReader::AudioFileReader(const QString& path) : m_path(path)
{
    try {
        openInput();
        countFrames();
        seekTo(0);
    } catch (...) {
        release();
        throw;
    }
}

AudioFileReader::~AudioFileReader()
{
    release();
}

void AudioFileReader::openInput()
{
    const QByteArray path = m_path.toUtf8();
    if (int err = avformat_open_input(&m_format, path.constData(), nullptr, nullptr); err < 0) {
        throwAvError(QStringLiteral("cannot open the file"), err);
    }
    if (int err = avformat_find_stream_info(m_format, nullptr); err < 0) {
        throwAvError(QStringLiteral("cannot read the stream information"), err);
    }
    const AVCodec* codec = nullptr;
    m_streamIndex = av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (m_streamIndex < 0) {
        throwAvError(QStringLiteral("no decodable audio stream"), m_streamIndex);
    }
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        if (int(i) != m_streamIndex) {
            m_format->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    const AVStream* stream = m_format->streams[m_streamIndex];
    m_startTime = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    m_decoder = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_decoder || !m_frame || !m_packet) {
        throw PlatformError(QStringLiteral("out of memory"));
    }
    if (int err = avcodec_parameters_to_context(m_decoder, stream->codecpar); err < 0) {
        throwAvError(QStringLiteral("cannot set up the decoder"), err);
    }
    if (int err = avcodec_open2(m_decoder, codec, nullptr); err < 0) {
        throwAvError(
            QStringLiteral("cannot open the %1 decoder").arg(QString::fromUtf8(codec->name)), err);
    }
    const int channels = m_decoder->ch_layout.nb_channels;
    const int rate = m_decoder->sample_rate;
    if (channels < 1 || channels > 64 || rate <= 0 || m_decoder->sample_fmt == AV_SAMPLE_FMT_NONE) {
        throw PlatformError(QStringLiteral("unsupported audio stream (%1 channels, %2 Hz)")
                                .arg(channels)
                                .arg(rate));
    }
    m_processingFormat = AudioFormat(SampleFormat::float32, rate, uint32_t(channels), false);
    m_fileFormat = fromAvSampleFormat(m_decoder->sample_fmt, rate, uint32_t(channels));
    m_bits = m_decoder->bits_per_raw_sample > 0
                 ? m_decoder->bits_per_raw_sample
                 : av_get_bytes_per_sample(m_decoder->sample_fmt) * 8;
    if (stream->codecpar->bits_per_raw_sample > 0) {
        m_bits = stream->codecpar->bits_per_raw_sample;
    }

    AVChannelLayout inLayout{};
    if (av_channel_layout_check(&m_decoder->ch_layout) &&
        m_decoder->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_copy(&inLayout, &m_decoder->ch_layout);
    } else {
        inLayout = defaultLayout(uint32_t(channels));
    }
    // Same layout on both sides: the channels pass through unmixed.
    int err = swr_alloc_set_opts2(&m_swr, &inLayout, AV_SAMPLE_FMT_FLTP, rate, &inLayout,
                                  m_decoder->sample_fmt, rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (err >= 0) {
        err = swr_init(m_swr);
    }
    if (err < 0) {
        throwAvError(QStringLiteral("cannot convert the decoded samples"), err);
    }
    m_pending.resize(size_t(channels));
}

int64_t AudioFileReader::framesOf(int64_t timestamp) const
{
    const AVRational tb = m_format->streams[m_streamIndex]->time_base;
    return av_rescale_q(timestamp - m_startTime, tb, AVRational{1, m_decoder->sample_rate});
}

void AudioFileReader::countFrames()
{
    // The length is where the last packet actually present ends, not what a header claims: an
    // unfinished file (a recording whose process died) reports the frames it really holds.
    // Fragmented MPEG-4 gives packets no duration; the start of the next packet bounds each one,
    // and the last one is decoded to learn its size.
    const AVCodecParameters* par = m_format->streams[m_streamIndex]->codecpar;
    const AVRational tb = m_format->streams[m_streamIndex]->time_base;
    const AVRational frameTb{1, m_decoder->sample_rate};
    int64_t end = 0;
    int64_t lastStart = -1;
    AVPacket* last = av_packet_alloc();
    if (!last) {
        throw PlatformError(QStringLiteral("out of memory"));
    }
    for (;;) {
        const int err = av_read_frame(m_format, m_packet);
        if (err == AVERROR(EAGAIN)) {
            continue;
        }
        if (err < 0) {
            if (err != AVERROR_EOF) {
                qCWarning(lcPlatformAudio) << m_path << "ends early:" << avErrorText(err);
            }
            break;
        }
        if (m_packet->stream_index != m_streamIndex || (m_packet->flags & AV_PKT_FLAG_CORRUPT)) {
            av_packet_unref(m_packet);
            continue;
        }
        const int64_t start = m_packet->pts != AV_NOPTS_VALUE ? framesOf(m_packet->pts) : end;
        int64_t duration =
            m_packet->duration > 0 ? av_rescale_q(m_packet->duration, tb, frameTb) : 0;
        if (duration <= 0) {
            duration =
                av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(par), m_packet->size);
        }
        if (duration > 0) {
            end = std::max(end, start + duration);
            av_packet_unref(m_packet);
        } else if (start >= end) {
            end = start;
            lastStart = start;
            av_packet_unref(last);
            av_packet_move_ref(last, m_packet);
        } else {
            av_packet_unref(m_packet);
        }
    }
    if (lastStart >= 0 && lastStart == end) {
        // Decode the last packet to learn how many frames it holds.
        if (avcodec_send_packet(m_decoder, last) >= 0 &&
            avcodec_send_packet(m_decoder, nullptr) >= 0) {
            while (avcodec_receive_frame(m_decoder, m_frame) >= 0) {
                end += m_frame->nb_samples;
                av_frame_unref(m_frame);
            }
        }
        avcodec_flush_buffers(m_decoder);
    }
    av_packet_free(&last);
    m_length = end;
}

void AudioFileReader::seekTo(int64_t frame)
{
    const AVRational tb = m_format->streams[m_streamIndex]->time_base;
    const int64_t ts = m_startTime + av_rescale_q(frame, AVRational{1, m_decoder->sample_rate}, tb);
    int err = av_seek_frame(m_format, m_streamIndex, ts, AVSEEK_FLAG_BACKWARD);
    if (err < 0 && frame > 0) {
        // Fall back to decoding from the start and dropping frames up to the target.
        err = av_seek_frame(m_format, m_streamIndex, m_startTime, AVSEEK_FLAG_BACKWARD);
    }
    if (err < 0) {
        err = avformat_seek_file(m_format, m_streamIndex, INT64_MIN, m_startTime, m_startTime, 0);
    }
    if (err < 0) {
        throwAvError(QStringLiteral("cannot seek to frame %1").arg(frame), err);
    }
    avcodec_flush_buffers(m_decoder);
    swr_convert(m_swr, nullptr, 0, nullptr, 0);
    m_pendingFrames = 0;
    m_pendingOffset = 0;
    m_decoderDrained = false;
    m_inputEnded = false;
    m_position = frame;
    m_seekTarget = frame;
    m_skip = -1;
}

void AudioFileReader::setFramePosition(int64_t frame)
{
    frame = std::clamp<int64_t>(frame, 0, m_length);
    if (frame == m_position) {
        return;
    }
    seekTo(frame);
}

bool AudioFileReader::decodeMore()
{
    for (;;) {
        if (m_decoderDrained) {
            return false;
        }
        int err = avcodec_receive_frame(m_decoder, m_frame);
        if (err == AVERROR_EOF) {
            m_decoderDrained = true;
            return false;
        }
        if (err == AVERROR(EAGAIN)) {
            if (m_inputEnded) {
                // Already sent the drain request; nothing more will come.
                m_decoderDrained = true;
                return false;
            }
            err = av_read_frame(m_format, m_packet);
            if (err == AVERROR(EAGAIN)) {
                continue;
            }
            if (err < 0) {
                // End of file, or the cut-off end of an unfinished file (counted the same way
                // by countFrames()): drain the decoder.
                m_inputEnded = true;
                avcodec_send_packet(m_decoder, nullptr);
                continue;
            }
            if (m_packet->stream_index != m_streamIndex ||
                (m_packet->flags & AV_PKT_FLAG_CORRUPT)) {
                av_packet_unref(m_packet);
                continue;
            }
            err = avcodec_send_packet(m_decoder, m_packet);
            av_packet_unref(m_packet);
            if (err < 0 && err != AVERROR(EAGAIN)) {
                throwAvError(QStringLiteral("decoding failed"), err);
            }
            continue;
        }
        if (err < 0) {
            throwAvError(QStringLiteral("decoding failed"), err);
        }

        const int frames = m_frame->nb_samples;
        if (m_skip < 0) {
            // First frame after a seek: its timestamp says how far before the target it starts.
            const int64_t pts = m_frame->best_effort_timestamp != AV_NOPTS_VALUE
                                    ? m_frame->best_effort_timestamp
                                    : m_frame->pts;
            const int64_t at = pts == AV_NOPTS_VALUE ? 0 : framesOf(pts);
            if (at > m_seekTarget) {
                // Landed beyond the target: start again from the beginning.
                av_frame_unref(m_frame);
                const int64_t target = m_seekTarget;
                seekTo(0);
                m_position = target;
                m_seekTarget = target;
                m_skip = target;
                continue;
            }
            m_skip = m_seekTarget - at;
        }
        for (auto& channel : m_pending) {
            if (channel.size() < size_t(frames)) {
                channel.resize(size_t(frames));
            }
        }
        uint8_t* out[64] = {};
        for (size_t c = 0; c < m_pending.size(); ++c) {
            out[c] = reinterpret_cast<uint8_t*>(m_pending[c].data());
        }
        const int converted = swr_convert(
            m_swr, out, frames, const_cast<const uint8_t**>(m_frame->extended_data), frames);
        av_frame_unref(m_frame);
        if (converted < 0) {
            throwAvError(QStringLiteral("sample conversion failed"), converted);
        }
        m_pendingOffset = 0;
        m_pendingFrames = size_t(converted);
        if (m_skip > 0) {
            const int64_t drop = std::min<int64_t>(m_skip, converted);
            m_pendingOffset = size_t(drop);
            m_pendingFrames -= size_t(drop);
            m_skip -= drop;
        }
        if (m_pendingFrames > 0) {
            return true;
        }
    }
}

void AudioFileReader::read(PcmBuffer& buffer, uint32_t frameCount)
{
    const AudioFormat& f = buffer.format();
    if (f.commonFormat() != SampleFormat::float32 ||
        f.channelCount() != m_processingFormat.channelCount() ||
        (f.isInterleaved() && f.channelCount() > 1) ||
        f.sampleRate() != m_processingFormat.sampleRate()) {
        throw PlatformError(
            QStringLiteral("buffer format (%1) differs from the processing format (%2)")
                .arg(f.description(), m_processingFormat.description()));
    }
    const uint32_t want = std::min(frameCount, buffer.frameCapacity());
    uint32_t got = 0;
    buffer.setFrameLength(0);
    while (got < want) {
        if (m_pendingFrames == 0 && !decodeMore()) {
            break;
        }
        const uint32_t n = uint32_t(std::min<size_t>(m_pendingFrames, want - got));
        for (uint32_t c = 0; c < f.channelCount(); ++c) {
            std::memcpy(buffer.floatChannelData(c) + got, m_pending[c].data() + m_pendingOffset,
                        n * sizeof(float));
        }
        m_pendingOffset += n;
        m_pendingFrames -= n;
        got += n;
    }
    buffer.setFrameLength(got);
    m_position += got;
}

void AudioFileReader::release()
{
    avcodec_free_context(&m_decoder);
    swr_free(&m_swr);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    if (m_format) {
        avformat_close_input(&m_format);
    }
}

} // namespace ql::detail
