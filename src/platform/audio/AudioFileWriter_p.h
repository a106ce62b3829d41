#pragma once

#include "AudioFile.h"

#include <QString>

#include <cstdint>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;

namespace ql::detail {

// Encodes PCM buffers into an ALAC/.m4a or PCM/.wav file. See AudioFile for the contract.
class AudioFileWriter
{
public:
    // Throws PlatformError.
    AudioFileWriter(const QString& path, const AudioFileSettings& settings,
                    const AudioFormat& processingFormat);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    const AudioFormat& processingFormat() const { return m_processingFormat; }
    const AudioFormat& fileFormat() const { return m_fileFormat; }
    int bitsPerStoredSample() const { return m_bits; }
    int64_t length() const { return m_framesWritten; }

    void write(const PcmBuffer& buffer);
    void close();

private:
    void openEncoder(const AudioFileSettings& settings, bool alac);
    void openContainer(bool alac);
    // Encodes whole encoder frames from the FIFO; with `all` also the remainder.
    void encodeFromFifo(bool all);
    void sendFrame(const AVFrame* frame);
    void release();

    QString m_path;
    AudioFormat m_processingFormat;
    AudioFormat m_fileFormat;
    int m_bits = 0;
    int m_frameSize = 0;
    int64_t m_framesWritten = 0;
    int64_t m_nextPts = 0;
    int64_t m_framesAtLastSync = 0;
    // A second descriptor of the file, to push written data to the disk (see write()).
    int m_syncFd = -1;
    bool m_headerWritten = false;
    bool m_closed = false;

    AVFormatContext* m_format = nullptr;
    AVStream* m_stream = nullptr;
    AVCodecContext* m_encoder = nullptr;
    SwrContext* m_swr = nullptr;
    AVAudioFifo* m_fifo = nullptr;
    AVFrame* m_frame = nullptr;
    AVFrame* m_scratch = nullptr;
    AVPacket* m_packet = nullptr;
};

} // namespace ql::detail
