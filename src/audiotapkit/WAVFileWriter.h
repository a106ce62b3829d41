#pragma once

#include "contracts/AudioFormat.h"
#include "contracts/PcmBuffer.h"
#include "platform/audio/AudioFile.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>

namespace ql {

// Writes one audio file of a capture source from a stream of PCM buffers.
//
// Despite its name it writes two containers: Apple Lossless in MPEG-4 (`alac`, ".m4a", what the
// capture service uses) or linear PCM in WAVE in the capture format's own sample type (`wav`).
// The buffers are handed over in the capture format; encoding happens inside the audio file.
// An .m4a being written is readable up to its last fragment (about a second) at any moment; the
// file is completed when the writer is destroyed.
//
// Threading: not safe for concurrent use. Its owner (WriterSink) calls write() from one thread
// and holds a reference for the duration of each write, so the writer never dies mid-write.
class WAVFileWriter
{
public:
    enum class Format
    {
        alac,
        wav
    };

    // "m4a" or "wav": callers name files with it.
    static QString fileExtension(Format format);
    // The textual form, used in error messages: "alac" or "wav".
    static QString name(Format format);
    // What the file is opened with: for `alac` the rate and channel count only (the encoder's
    // default sample size); for `wav` also the format's own sample size and float-ness.
    static AudioFileSettings settingsFor(const AudioFormat& format, Format containerFormat);

    // Creates (or replaces) the file at once. Throws AudioTapError::fileCreationFailed with
    // "url=<path> container=<alac|wav> err=<reason>".
    WAVFileWriter(const QUrl& url, const AudioFormat& format, Format containerFormat);
    // Completes the file; a failure to complete it is logged.
    ~WAVFileWriter();
    WAVFileWriter(const WAVFileWriter&) = delete;
    WAVFileWriter& operator=(const WAVFileWriter&) = delete;

    // Appends the buffer's frameLength frames; the buffer must be in format(). A failure throws
    // the PlatformError unchanged; the writer stays usable and later writes may succeed.
    void write(const PcmBuffer& buffer);

    // Frames written so far.
    int64_t framesWritten() const;
    const AudioFormat& format() const { return m_format; }
    Format containerFormat() const { return m_containerFormat; }
    QUrl url() const { return m_file->url(); }

    // Does no work: owners end a file by letting go of the writer.
    void close() {}

private:
    std::unique_ptr<AudioFile> m_file;
    AudioFormat m_format;
    Format m_containerFormat;
};

} // namespace ql
