#pragma once

#include "AudioFile.h"

#include <QString>

#include <cstdint>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace ql::detail {

// Decodes an audio file into float32 non-interleaved frames. See AudioFile for the contract.
class AudioFileReader
{
public:
    // Throws PlatformError.
    explicit AudioFileReader(const QString& path);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    const AudioFormat& processingFormat() const { return m_processingFormat; }
    const AudioFormat& fileFormat() const { return m_fileFormat; }
    int bitsPerStoredSample() const { return m_bits; }
    int64_t length() const { return m_length; }
    int64_t framePosition() const { return m_position; }

    void setFramePosition(int64_t frame);
    void read(PcmBuffer& buffer, uint32_t frameCount);

private:
    // Opens the container and picks the audio stream; returns its decoder.
    const AVCodec* openDemuxer();
    void openInput();
    // Puts the demuxer back at the first packet (reopening the file if it cannot seek).
    void rewindToStart();
    // Whether the length could be taken from the index of a completed file.
    bool lengthFromCompletedIndex();
    void countFrames();
    void seekTo(int64_t frame);
    // Decodes the next frame into m_pending; false at the end of the file.
    bool decodeMore();
    // Frames (at the file's rate) of a timestamp in the stream's time base, from the start.
    int64_t framesOf(int64_t timestamp) const;
    void release();

    QString m_path;
    AudioFormat m_processingFormat;
    AudioFormat m_fileFormat;
    int m_bits = 0;
    int64_t m_length = 0;
    int64_t m_position = 0;
    // Frames to drop from the decoded output before m_position is reached (after a seek);
    // -1 while the first decoded frame's timestamp has not told where decoding landed.
    int64_t m_skip = 0;
    int64_t m_seekTarget = 0;
    bool m_decoderDrained = false;
    bool m_inputEnded = false;

    std::vector<std::vector<float>> m_pending; // one per channel
    size_t m_pendingOffset = 0;
    size_t m_pendingFrames = 0;

    AVFormatContext* m_format = nullptr;
    int m_streamIndex = -1;
    int64_t m_startTime = 0;
    AVCodecContext* m_decoder = nullptr;
    SwrContext* m_swr = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

} // namespace ql::detail
