#pragma once

#include "contracts/AudioFormat.h"
#include "contracts/PcmBuffer.h"

#include <QUrl>

#include <cstdint>
#include <memory>

namespace ql {

// How a file opened for writing stores its samples.
struct AudioFileSettings
{
    double sampleRate = 0;
    uint32_t channelCount = 0;
    // Stored bits per sample. 0 = the container's default: for ALAC 16 when the processing format
    // holds 16-bit integers and 24 otherwise; for WAV the processing format's own sample size.
    // ALAC accepts 16 or 24; WAV accepts 16, 24 or 32 integer, 32 or 64 float.
    int bitDepth = 0;
    // WAV only: store IEEE float samples (bitDepth 32 or 64). Ignored for ALAC.
    bool isFloat = false;
};

namespace detail {
class AudioFileReader;
class AudioFileWriter;
} // namespace detail

// One audio file, opened either for reading or for writing, over FFmpeg.
//
// Containers follow the file name extension: ".m4a" holds Apple Lossless (ALAC) in fragmented
// MPEG-4 (about one fragment per second, so a process that dies mid-recording leaves a file that
// reads up to its last fragment); ".wav" holds linear PCM.
//
// Reads deliver 32-bit float, non-interleaved frames at the file's rate and channel count (the
// processing format). Writes take frames in the processing format given at opening and convert
// them to the encoder's sample format inside.
//
// Threading: not safe for concurrent use; one thread at a time may call any member. Every call
// may block on file I/O. Failures throw PlatformError carrying FFmpeg's (or the OS's) message.
class AudioFile
{
public:
    // Opens an existing file and reads its header and packet index (the length is counted from
    // the packets actually present, so an unfinished file reports what it really holds).
    // Throws PlatformError when the file cannot be opened or holds no decodable audio stream.
    static std::unique_ptr<AudioFile> openForReading(const QUrl& url);

    // Creates or replaces the file in the container that the extension names (".m4a" or
    // ".wav"). `processingFormat` is the format of the buffers write() will receive; its rate and
    // channel count must equal the settings'. Throws PlatformError when the file cannot be
    // created or the formats are not supported.
    static std::unique_ptr<AudioFile> openForWriting(const QUrl& url,
                                                     const AudioFileSettings& settings,
                                                     const AudioFormat& processingFormat);

    // Completes a file being written (errors are logged, not thrown).
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    bool isWriting() const { return m_writer != nullptr; }

    // Reading: float32 non-interleaved at the file's rate and channels. Writing: the format given.
    AudioFormat processingFormat() const;
    // The stored sample format as PCM (ALAC decodes to 16- or 32-bit planar integers; WAV keeps
    // its interleaved samples). Rate and channel count are the file's.
    AudioFormat fileFormat() const;
    // Bits of each stored sample (16, 24, 32 or 64).
    int bitsPerStoredSample() const;
    // Frames in the file (reading) or frames written so far (writing).
    int64_t length() const;
    // Reading: the frame the next read starts at. Writing: the same as length().
    int64_t framePosition() const;
    // Reading only: moves the next read to `frame` (clamped to 0...length). Throws PlatformError
    // when seeking fails or the file is being written.
    void setFramePosition(int64_t frame);
    QUrl url() const { return m_url; }

    // Reads up to the buffer's capacity (or `frameCount`, whichever is smaller) frames from the
    // current position and sets the buffer's frameLength (0 at the end of the file). The buffer
    // must be in processingFormat(). Throws PlatformError on a decode failure or a wrong buffer.
    void read(PcmBuffer& buffer);
    void read(PcmBuffer& buffer, uint32_t frameCount);

    // Appends the buffer's frameLength frames. The buffer must be in processingFormat().
    // Throws PlatformError; after a failure the file stays usable and later writes may succeed.
    void write(const PcmBuffer& buffer);

    // Completes the file: encodes what is still pending and writes the trailer. Idempotent;
    // also done by the destructor. Throws PlatformError when the trailer cannot be written.
    // Does nothing for a file being read.
    void close();

private:
    AudioFile(QUrl url, std::unique_ptr<detail::AudioFileReader> reader,
              std::unique_ptr<detail::AudioFileWriter> writer);

    QUrl m_url;
    std::unique_ptr<detail::AudioFileReader> m_reader;
    std::unique_ptr<detail::AudioFileWriter> m_writer;
};

} // namespace ql
