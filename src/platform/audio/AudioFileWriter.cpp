/*
 * Encodes PCM buffers into an ALAC .m4a or a PCM .wav file, chosen by the path's extension. The
 * constructor opens the encoder, then the container, whose stream copies the encoder's parameters.
 * Each write() converts its samples to the encoder's format and queues them in a FIFO; full-size
 * frames leave the queue for the encoder, and the resulting packets go straight to the muxer.
 * close() encodes the short remainder, flushes the encoder and writes the trailer, after which
 * write() throws. The destructor closes too, but logs a PlatformError instead of passing it on.
 */
#include "AudioFileWriter_p.h"

#include "contracts/QuorumError.h"
#include "FfmpegUtil_p.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace ql::detail {

namespace {

// Frames per encoder call when the encoder reports no fixed frame size of its own, as PCM encoders
// do.
constexpr int kWavChunkFrames = 4096;
// One fragment per second keeps a killed recording readable up to its last second.
constexpr const char* kFragmentDurationMicros = "1000000";

// sampleFormat is what the encoder is fed and bits is what the file stores; the two differ for
// 24-bit audio, which FFmpeg carries in 32-bit samples.
struct PcmCodec
{
    AVCodecID codec;
    AVSampleFormat sampleFormat;
    int bits;
};

// Maps the requested sample size to a little-endian PCM encoder. A bit depth of 0 means "as in the
// processing format" and then settings.isFloat is ignored too: float32 processing gives 32-bit
// float. Combinations without an entry, such as 16-bit float, fall through to the throw at the
// end.
PcmCodec wavCodec(const AudioFileSettings& settings, const AudioFormat& processing)
{
    int bits = settings.bitDepth;
    bool isFloat = settings.isFloat;
    if (bits == 0) {
        bits = processing.bytesPerSample() * 8;
        isFloat = processing.commonFormat() == SampleFormat::float32 ||
                  processing.commonFormat() == SampleFormat::float64;
    }
    if (isFloat) {
        if (bits == 32) {
            return {AV_CODEC_ID_PCM_F32LE, AV_SAMPLE_FMT_FLT, 32};
        }
        if (bits == 64) {
            return {AV_CODEC_ID_PCM_F64LE, AV_SAMPLE_FMT_DBL, 64};
        }
    } else {
        switch (bits) {
        case 16:
            return {AV_CODEC_ID_PCM_S16LE, AV_SAMPLE_FMT_S16, 16};
        // FFmpeg has no packed 24-bit sample format, so the encoder takes 32-bit samples and
        // stores their upper 24 bits.
        case 24:
            return {AV_CODEC_ID_PCM_S24LE, AV_SAMPLE_FMT_S32, 24};
        case 32:
            return {AV_CODEC_ID_PCM_S32LE, AV_SAMPLE_FMT_S32, 32};
        default:
            break;
        }
    }
    throw PlatformError(QStringLiteral("unsupported WAV sample size: %1-bit %2")
                            .arg(bits)
                            .arg(isFloat ? QStringLiteral("float") : QStringLiteral("integer")));
}

} // namespace

AudioFileWriter::AudioFileWriter(const QString& path, const AudioFileSettings& settingsIn,
                                 const AudioFormat& processingFormat)
    : m_path(path), m_processingFormat(processingFormat)
{
    AudioFileSettings settings = settingsIn;
    // A rate of 0 or less, or a channel count of 0, means "same as the processing format". Filling
    // these in first lets the comparison below treat defaults and explicit values alike.
    if (settings.sampleRate <= 0) {
        settings.sampleRate = processingFormat.sampleRate();
    }
    if (settings.channelCount == 0) {
        settings.channelCount = processingFormat.channelCount();
    }
    if (!processingFormat.isValid()) {
        throw PlatformError(QStringLiteral("invalid processing format: ") +
                            processingFormat.description());
    }
    // The converter set up later changes only the sample format, so rate and channel count have to
    // match here.
    if (settings.sampleRate != processingFormat.sampleRate() ||
        settings.channelCount != processingFormat.channelCount()) {
        throw PlatformError(
            QStringLiteral("file settings (%1 ch, %2 Hz) differ from the processing format (%3)")
                .arg(settings.channelCount)
                .arg(settings.sampleRate)
                .arg(processingFormat.description()));
    }
    // FFmpeg takes the rate as an int. A rate such as 44100.5 would be cut to 44100, no longer
    // equal to itself, and is refused.
    if (settings.sampleRate != double(int(settings.sampleRate))) {
        throw PlatformError(QStringLiteral("unsupported sample rate: %1").arg(settings.sampleRate));
    }
    // Only the last extension counts, in any case: "a.b.WAV" is a WAV file.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != QLatin1String("m4a") && suffix != QLatin1String("wav")) {
        throw PlatformError(
            QStringLiteral("unsupported container for file extension \"%1\"").arg(suffix));
    }
    const bool alac = suffix == QLatin1String("m4a");
    try {
        // The encoder has to be open first, because the container copies its parameters. It also
        // means that unsupported settings are refused before avio_open() creates or truncates the
        // file.
        openEncoder(settings, alac);
        openContainer(alac);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so whatever was
        // allocated so far is released here.
        release();
        throw;
    }
}

AudioFileWriter::~AudioFileWriter()
{
    // An exception leaving a destructor would end the process, so a failed completion is only
    // logged. Callers that need to know call close() themselves first.
    try {
        close();
    } catch (const PlatformError& e) {
        qCWarning(lcPlatformAudio) << "completing" << m_path << "failed:" << e.message();
    }
    release();
}

// Picks codec and sample format, opens the encoder, then builds the converter and the FIFO to
// match it. May throw halfway; the constructor then releases the parts already made.
void AudioFileWriter::openEncoder(const AudioFileSettings& settings, bool alac)
{
    AVCodecID codecId = AV_CODEC_ID_ALAC;
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_S32P;
    if (alac) {
        int bits = settings.bitDepth;
        // Without a requested depth, int16 input stays at 16 bits and everything else, float32
        // included, becomes 24-bit.
        if (bits == 0) {
            bits = m_processingFormat.commonFormat() == SampleFormat::int16 ? 16 : 24;
        }
        if (bits != 16 && bits != 24) {
            throw PlatformError(QStringLiteral("unsupported ALAC sample size: %1-bit").arg(bits));
        }
        sampleFormat = bits == 16 ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S32P;
        m_bits = bits;
    } else {
        const PcmCodec pcm = wavCodec(settings, m_processingFormat);
        codecId = pcm.codec;
        sampleFormat = pcm.sampleFormat;
        m_bits = pcm.bits;
    }
    const AVCodec* codec = avcodec_find_encoder(codecId);
    if (!codec) {
        throw PlatformError(QStringLiteral("no encoder for ") +
                            QString::fromUtf8(avcodec_get_name(codecId)));
    }
    m_encoder = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_scratch = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_encoder || !m_frame || !m_scratch || !m_packet) {
        throw PlatformError(QStringLiteral("out of memory"));
    }
    const int rate = int(settings.sampleRate);
    m_encoder->sample_rate = rate;
    m_encoder->sample_fmt = sampleFormat;
    // Tells the encoder how many bits of each sample count, so that 24-bit audio in 32-bit samples
    // is not taken for 32-bit.
    m_encoder->bits_per_raw_sample = m_bits;
    // One tick is one frame, which lets timestamps be plain frame counts.
    m_encoder->time_base = AVRational{1, rate};
    m_encoder->ch_layout = defaultLayout(settings.channelCount);
    // Encoders with a fixed set of layouts (ALAC: mono, stereo, 3.0, ...) get the one with the
    // right channel count.
    for (const AVChannelLayout* l = codec->ch_layouts; l && l->nb_channels > 0; ++l) {
        if (l->nb_channels == int(settings.channelCount)) {
            av_channel_layout_uninit(&m_encoder->ch_layout);
            av_channel_layout_copy(&m_encoder->ch_layout, l);
            break;
        }
    }
    // Puts the codec configuration in the encoder's extradata instead of the packets; MPEG-4
    // stores it in the header. It must be set before avcodec_open2().
    m_encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int err = avcodec_open2(m_encoder, codec, nullptr); err < 0) {
        throwAvError(
            QStringLiteral("cannot open the %1 encoder").arg(QString::fromUtf8(codec->name)), err);
    }
    // Known only once the encoder is open. The FIFO hands out frames of this size, except for the
    // last one.
    m_frameSize = m_encoder->frame_size > 0 ? m_encoder->frame_size : kWavChunkFrames;
    m_fileFormat = fromAvSampleFormat(sampleFormat, settings.sampleRate, settings.channelCount);

    // Same layout on both sides: the channels pass through unmixed.
    AVChannelLayout* layout = &m_encoder->ch_layout;
    int err = swr_alloc_set_opts2(&m_swr, layout, sampleFormat, rate, layout,
                                  toAvSampleFormat(m_processingFormat), rate, 0, nullptr);
    if (err >= 0) {
        err = swr_init(m_swr);
    }
    if (err < 0) {
        throwAvError(QStringLiteral("cannot convert from ") + m_processingFormat.description(),
                     err);
    }
    // The size is only a starting capacity: av_audio_fifo_write() grows the FIFO when a larger
    // buffer arrives.
    m_fifo = av_audio_fifo_alloc(sampleFormat, int(settings.channelCount), m_frameSize * 2);
    if (!m_fifo) {
        throw PlatformError(QStringLiteral("out of memory"));
    }
}

// Creates the file and writes its header. Needs the opened encoder, since the stream parameters,
// including the codec configuration, come from it.
void AudioFileWriter::openContainer(bool alac)
{
    const QByteArray path = m_path.toUtf8();
    int err =
        avformat_alloc_output_context2(&m_format, nullptr, alac ? "ipod" : "wav", path.constData());
    if (err < 0) {
        throwAvError(QStringLiteral("cannot set up the container"), err);
    }
    m_stream = avformat_new_stream(m_format, nullptr);
    if (!m_stream) {
        throw PlatformError(QStringLiteral("out of memory"));
    }
    m_stream->time_base = m_encoder->time_base;
    if (err = avcodec_parameters_from_context(m_stream->codecpar, m_encoder); err < 0) {
        throwAvError(QStringLiteral("cannot set up the stream"), err);
    }
    if (err = avio_open(&m_format->pb, path.constData(), AVIO_FLAG_WRITE); err < 0) {
        throwAvError(QStringLiteral("cannot create the file"), err);
    }
    // Every written packet goes to the kernel at once, so a killed process loses nothing that
    // the muxer has already handed over.
    m_format->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    // A second descriptor, used only for syncing, since syncing works on the file and not on the
    // descriptor that wrote it. If this open fails, m_syncFd is negative and the syncs are
    // skipped; recording goes on.
    m_syncFd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    AVDictionary* options = nullptr;
    if (alac) {
        // Writes the index header up front without samples, and lets each fragment describe its
        // own, so the file can be read without a trailer.
        av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
        av_dict_set(&options, "frag_duration", kFragmentDurationMicros, 0);
    }
    err = avformat_write_header(m_format, &options);
    // avformat_write_header() leaves the options it did not use in the dictionary, so it is freed
    // on success and failure alike.
    av_dict_free(&options);
    if (err < 0) {
        throwAvError(QStringLiteral("cannot write the file header"), err);
    }
    // From here on close() may write a trailer, which FFmpeg allows only after a successful
    // header.
    m_headerWritten = true;
}

void AudioFileWriter::write(const PcmBuffer& buffer)
{
    if (m_closed) {
        throw PlatformError(QStringLiteral("the file is already completed"));
    }
    if (!(buffer.format() == m_processingFormat)) {
        throw PlatformError(
            QStringLiteral("buffer format (%1) differs from the processing format (%2)")
                .arg(buffer.format().description(), m_processingFormat.description()));
    }
    const int frames = int(buffer.frameLength());
    if (frames == 0) {
        return;
    }
    // The scratch frame is kept between calls and replaced only by a larger one, so nb_samples is
    // its capacity, not the number of valid samples. After a 4096-frame buffer, one of 1024 reuses
    // it.
    if (m_scratch->nb_samples < frames || !m_scratch->data[0]) {
        av_frame_unref(m_scratch);
        m_scratch->format = m_encoder->sample_fmt;
        m_scratch->nb_samples = frames;
        av_channel_layout_copy(&m_scratch->ch_layout, &m_encoder->ch_layout);
        if (int err = av_frame_get_buffer(m_scratch, 0); err < 0) {
            throwAvError(QStringLiteral("cannot allocate a frame"), err);
        }
    }
    auto in = planePointers(buffer);
    // Both sides run at the same rate, so nothing is resampled and room for as many frames as came
    // in is enough.
    const int converted = swr_convert(m_swr, m_scratch->extended_data, frames, in.data(), frames);
    if (converted < 0) {
        throwAvError(QStringLiteral("sample conversion failed"), converted);
    }
    if (int err = av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(m_scratch->extended_data),
                                      converted);
        err < 0) {
        throwAvError(QStringLiteral("cannot queue samples"), err);
    }
    m_framesWritten += frames;
    encodeFromFifo(false);
    // Counted from the last sync: at 48000 Hz with 1024-frame buffers, the 47th write (48128
    // frames) is the first to pass the mark.
    if (m_syncFd >= 0 && m_framesWritten - m_framesAtLastSync >= int64_t(m_encoder->sample_rate)) {
        // About once a second, start writing the fragments out to the disk without waiting for
        // it, so that a power loss, not only a crash, leaves them in the file.
        m_framesAtLastSync = m_framesWritten;
        ::sync_file_range(m_syncFd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

// Moves whole frames from the FIFO to the encoder; with `all`, the short rest as well. With a
// frame size of 4096, 10000 queued frames give two frames and leave 1808 for later writes or for
// close(). A short frame may only come last, as encoders with a fixed frame size accept no other
// after it.
void AudioFileWriter::encodeFromFifo(bool all)
{
    while (av_audio_fifo_size(m_fifo) >= m_frameSize || (all && av_audio_fifo_size(m_fifo) > 0)) {
        const int frames = std::min(av_audio_fifo_size(m_fifo), m_frameSize);
        // The encoder may still hold a reference to the previous samples, so each round gets a new
        // buffer instead of overwriting the old one.
        av_frame_unref(m_frame);
        m_frame->format = m_encoder->sample_fmt;
        m_frame->nb_samples = frames;
        m_frame->sample_rate = m_encoder->sample_rate;
        av_channel_layout_copy(&m_frame->ch_layout, &m_encoder->ch_layout);
        if (int err = av_frame_get_buffer(m_frame, 0); err < 0) {
            throwAvError(QStringLiteral("cannot allocate a frame"), err);
        }
        if (int err = av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(m_frame->extended_data),
                                         frames);
            err < 0) {
            throwAvError(QStringLiteral("cannot take queued samples"), err);
        }
        m_frame->pts = m_nextPts;
        m_nextPts += frames;
        sendFrame(m_frame);
    }
}

// Sends one frame, or null to flush, then writes out every packet the encoder has ready. Emptying
// it each time leaves it able to accept the next frame.
void AudioFileWriter::sendFrame(const AVFrame* frame)
{
    int err = avcodec_send_frame(m_encoder, frame);
    if (err < 0 && err != AVERROR_EOF) {
        throwAvError(QStringLiteral("encoding failed"), err);
    }
    for (;;) {
        err = avcodec_receive_packet(m_encoder, m_packet);
        // EAGAIN means the encoder wants more input, EOF that it is fully flushed; both end the
        // loop normally.
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) {
            return;
        }
        if (err < 0) {
            throwAvError(QStringLiteral("encoding failed"), err);
        }
        m_packet->stream_index = m_stream->index;
        // The muxer may have changed the stream's time base while writing the header, so the two
        // can differ here.
        av_packet_rescale_ts(m_packet, m_encoder->time_base, m_stream->time_base);
        err = av_write_frame(m_format, m_packet);
        // av_write_frame() leaves the packet with the caller; it is released before the error
        // check so that a throw does not keep its data.
        av_packet_unref(m_packet);
        if (err < 0) {
            throwAvError(QStringLiteral("writing to the file failed"), err);
        }
    }
}

void AudioFileWriter::close()
{
    if (m_closed) {
        return;
    }
    // Set before the work starts, so that if completing fails, the destructor's call returns at
    // once instead of trying again on a half-finished file.
    m_closed = true;
    if (!m_headerWritten) {
        return;
    }
    // The order matters: queued samples first, then the null frame that flushes the encoder, then
    // the trailer, which needs all packets written.
    encodeFromFifo(true);
    sendFrame(nullptr);
    int err = av_write_trailer(m_format);
    // Closes the file even if the trailer failed, and before the fsync below, since it hands
    // buffered bytes to the kernel. The trailer's error takes precedence.
    const int closeErr = avio_closep(&m_format->pb);
    if (err >= 0) {
        err = closeErr;
    }
    if (err < 0) {
        throwAvError(QStringLiteral("cannot complete the file"), err);
    }
    // Make the completed file durable before anyone records its location.
    if (m_syncFd >= 0) {
        ::fsync(m_syncFd);
    }
}

// Works on a partly built object: unset members are skipped or accepted as null by the FFmpeg free
// functions. It writes no trailer.
void AudioFileWriter::release()
{
    if (m_syncFd >= 0) {
        ::close(m_syncFd);
        m_syncFd = -1;
    }
    if (m_format) {
        // Freeing the format context does not close its file. After close() has finished the file,
        // pb is already null.
        if (m_format->pb) {
            avio_closep(&m_format->pb);
        }
        avformat_free_context(m_format);
        m_format = nullptr;
    }
    avcodec_free_context(&m_encoder);
    swr_free(&m_swr);
    if (m_fifo) {
        av_audio_fifo_free(m_fifo);
        m_fifo = nullptr;
    }
    av_frame_free(&m_frame);
    av_frame_free(&m_scratch);
    av_packet_free(&m_packet);
}

} // namespace ql::detail
