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

// Throws PlatformError unless the buffer can take frames in `processingFormat` (float32,
// non-interleaved unless mono, same rate and channel count).
void checkReadBuffer(const PcmBuffer& buffer, const AudioFormat& processingFormat);

// Lets a reader follow a fragmented MPEG-4 file that is still being written (see
// GrowingAudioFile).
class FileFollower
{
public:
    virtual ~FileFollower() = default;
    // Called before each packet is demuxed: waits until the file holds, after byte `position`
    // (where the demuxer stands), all the demuxer reads for it: the rest of the current fragment
    // or the next complete fragment. False to stop reading for now; the reader stays as it was
    // and may go on later.
    virtual bool waitForData(int64_t position) = 0;
    // FFmpeg's interrupt callback, asked before every read from the file and, at the end of the
    // file, every millisecond while it waits for more. True cuts the demuxer off wherever it is:
    // the reader fails (see failed()).
    virtual bool interruptRead() = 0;
};

// Decodes an audio file into float32 non-interleaved frames. See AudioFile for the contract.
class AudioFileReader
{
public:
    // Throws PlatformError.
    explicit AudioFileReader(const QString& path);
    // Follows a fragmented MPEG-4 file that is still being written, from its first frame. The
    // length is unknown (-1) and seeking is not possible; reads wait for data through `follower`,
    // which must outlive the reader. Throws PlatformError (also when the follower interrupts the
    // opening).
    AudioFileReader(const QString& path, FileFollower& follower);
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
    // Appends up to `frameCount` frames after the buffer's frameLength (as far as its capacity
    // allows) and returns how many. Fewer at the end of the file or, when following, when the
    // follower stops the wait or the reader fails.
    uint32_t append(PcmBuffer& buffer, uint32_t frameCount);

    // Following only: the demuxer was interrupted or failed, and the reader delivers nothing
    // more; failure() tells why.
    bool failed() const { return !m_failure.isEmpty(); }
    const QString& failure() const { return m_failure; }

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
    static int interruptCallback(void* follower);

    QString m_path;
    FileFollower* m_follower = nullptr;
    QString m_failure;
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
