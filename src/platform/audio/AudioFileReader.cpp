#include "AudioFileReader_p.h"

#include "contracts/QuorumError.h"
#include "FfmpegUtil_p.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <QFile>

#include <algorithm>
#include <cstring>

namespace ql::detail {

AudioFileReader::AudioFileReader(const QString& path) : m_path(path)
{
    try {
        openInput();
        if (!lengthFromCompletedIndex()) {
            countFrames();
            seekTo(0);
        }
    } catch (...) {
        release();
        throw;
    }
}

AudioFileReader::AudioFileReader(const QString& path, FileFollower& follower)
    : m_path(path), m_follower(&follower)
{
    try {
        openInput();
    } catch (...) {
        release();
        throw;
    }
    m_length = -1;
}

AudioFileReader::~AudioFileReader()
{
    release();
}

int AudioFileReader::interruptCallback(void* follower)
{
    return static_cast<FileFollower*>(follower)->interruptRead() ? 1 : 0;
}

const AVCodec* AudioFileReader::openDemuxer()
{
    const QByteArray path = m_path.toUtf8();
    const AVInputFormat* format = nullptr;
    AVDictionary* options = nullptr;
    if (m_follower) {
        m_format = avformat_alloc_context();
        if (!m_format) {
            throw PlatformError(QStringLiteral("out of memory"));
        }
        m_format->interrupt_callback =
            AVIOInterruptCB{&AudioFileReader::interruptCallback, m_follower};
        // An unseekable input makes the demuxer read the fragments one after the other; a
        // seekable one is taken as complete, its top-level boxes walked up to the end of the file
        // at opening (only the first fragment is seen when the file ends there). waitForData()
        // keeps the demuxer within complete fragments; should it still read beyond the end,
        // "follow" makes FFmpeg wait for the writer instead of ending. No probing: the first
        // fragment may be shorter than the probe wants.
        av_dict_set(&options, "follow", "1", 0);
        av_dict_set(&options, "seekable", "0", 0);
        format = av_find_input_format("mp4");
    }
    const int err = avformat_open_input(&m_format, path.constData(), format, &options);
    if (const AVDictionaryEntry* unused = av_dict_get(options, "", nullptr, AV_DICT_IGNORE_SUFFIX);
        unused && err >= 0) {
        qCWarning(lcPlatformAudio) << "FFmpeg ignored the option" << unused->key << "for" << m_path;
    }
    av_dict_free(&options);
    if (err < 0) {
        throwAvError(QStringLiteral("cannot open the file"), err);
    }
    // The header of a file being written holds all the decoder needs; looking further would
    // read (and wait for) packets.
    if (!m_follower) {
        if (int e = avformat_find_stream_info(m_format, nullptr); e < 0) {
            throwAvError(QStringLiteral("cannot read the stream information"), e);
        }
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
    return codec;
}

void AudioFileReader::openInput()
{
    const AVCodec* codec = openDemuxer();
    const AVStream* stream = m_format->streams[m_streamIndex];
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

bool AudioFileReader::lengthFromCompletedIndex()
{
    // A fragmented MPEG-4 file that was completed ends with its fragment index ('mfra', closed
    // by a 16-byte 'mfro' box); its stream duration is then exact and the packets need not be
    // counted. An unfinished one lacks the index and is counted.
    const AVStream* stream = m_format->streams[m_streamIndex];
    if (std::strcmp(m_format->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0 ||
        stream->duration <= 0) {
        return false;
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 16 || !file.seek(file.size() - 16)) {
        return false;
    }
    const QByteArray tail = file.read(16);
    if (tail.size() != 16 || tail.mid(4, 4) != "mfro" || quint8(tail[3]) != 16 || tail[0] ||
        tail[1] || tail[2]) {
        return false;
    }
    m_length =
        av_rescale_q(stream->duration, stream->time_base, AVRational{1, m_decoder->sample_rate});
    return true;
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

void AudioFileReader::rewindToStart()
{
    if (av_seek_frame(m_format, m_streamIndex, m_startTime, AVSEEK_FLAG_BACKWARD) >= 0 ||
        avformat_seek_file(m_format, m_streamIndex, INT64_MIN, m_startTime, m_startTime, 0) >= 0) {
        return;
    }
    // Some files cannot seek at all (an unfinished recording without a single fragment):
    // open the file again.
    const int streamIndex = m_streamIndex;
    avformat_close_input(&m_format);
    openDemuxer();
    if (m_streamIndex != streamIndex) {
        throw PlatformError(QStringLiteral("the file changed while it was read"));
    }
}

void AudioFileReader::seekTo(int64_t frame)
{
    const AVRational tb = m_format->streams[m_streamIndex]->time_base;
    const int64_t ts = m_startTime + av_rescale_q(frame, AVRational{1, m_decoder->sample_rate}, tb);
    const bool seeked =
        frame > 0 && av_seek_frame(m_format, m_streamIndex, ts, AVSEEK_FLAG_BACKWARD) >= 0;
    if (!seeked) {
        // Decode from the start and drop the frames before the target.
        rewindToStart();
    }
    avcodec_flush_buffers(m_decoder);
    swr_convert(m_swr, nullptr, 0, nullptr, 0);
    m_pendingFrames = 0;
    m_pendingOffset = 0;
    m_decoderDrained = false;
    m_inputEnded = false;
    m_position = frame;
    m_seekTarget = frame;
    // After a seek the first decoded frame's timestamp tells how much to drop.
    m_skip = seeked ? -1 : frame;
}

void AudioFileReader::setFramePosition(int64_t frame)
{
    if (m_follower) {
        throw PlatformError(QStringLiteral("cannot seek in a file being written"));
    }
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
            if (m_follower && (failed() || !m_follower->waitForData(avio_tell(m_format->pb)))) {
                return false;
            }
            err = av_read_frame(m_format, m_packet);
            if (err == AVERROR(EAGAIN)) {
                continue;
            }
            if (m_follower && (err < 0 || (m_packet->flags & AV_PKT_FLAG_CORRUPT))) {
                // A followed file has no end: the read was interrupted (or the data is
                // damaged), perhaps in the middle of a packet or a fragment's header, and
                // nothing after it can be trusted.
                m_failure = err < 0 ? avErrorText(err) : QStringLiteral("incomplete packet");
                av_packet_unref(m_packet);
                return false;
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

void checkReadBuffer(const PcmBuffer& buffer, const AudioFormat& processingFormat)
{
    const AudioFormat& f = buffer.format();
    if (f.commonFormat() != SampleFormat::float32 ||
        f.channelCount() != processingFormat.channelCount() ||
        (f.isInterleaved() && f.channelCount() > 1) ||
        f.sampleRate() != processingFormat.sampleRate()) {
        throw PlatformError(
            QStringLiteral("buffer format (%1) differs from the processing format (%2)")
                .arg(f.description(), processingFormat.description()));
    }
}

void AudioFileReader::read(PcmBuffer& buffer, uint32_t frameCount)
{
    checkReadBuffer(buffer, m_processingFormat);
    buffer.setFrameLength(0);
    append(buffer, frameCount);
}

uint32_t AudioFileReader::append(PcmBuffer& buffer, uint32_t frameCount)
{
    checkReadBuffer(buffer, m_processingFormat);
    const AudioFormat& f = buffer.format();
    const uint32_t start = buffer.frameLength();
    const uint32_t want = std::min(frameCount, buffer.frameCapacity() - start);
    uint32_t got = 0;
    while (got < want) {
        if (m_pendingFrames == 0 && !decodeMore()) {
            break;
        }
        const uint32_t n = uint32_t(std::min<size_t>(m_pendingFrames, want - got));
        for (uint32_t c = 0; c < f.channelCount(); ++c) {
            std::memcpy(buffer.floatChannelData(c) + start + got,
                        m_pending[c].data() + m_pendingOffset, n * sizeof(float));
        }
        m_pendingOffset += n;
        m_pendingFrames -= n;
        got += n;
    }
    buffer.setFrameLength(start + got);
    m_position += got;
    return got;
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
