/*
 * Gives a reader and a writer one common face. Each factory creates exactly one of the two and
 * leaves the other null, and that choice is the object's mode for life. Queries go to whichever
 * exists, while seeking, reading and writing throw in the wrong mode.
 */
#include "AudioFile.h"

#include "AudioFileReader_p.h"
#include "AudioFileWriter_p.h"
#include "contracts/QuorumError.h"
#include "FfmpegUtil_p.h"

namespace ql {

namespace {

// Runs before the reader or writer is constructed, so a URL that is not local fails without
// touching any file.
QString localPath(const QUrl& url)
{
    if (!url.isLocalFile()) {
        throw PlatformError(QStringLiteral("not a local file: ") + url.toString());
    }
    return url.toLocalFile();
}

} // namespace

AudioFile::AudioFile(QUrl url, std::unique_ptr<detail::AudioFileReader> reader,
                     std::unique_ptr<detail::AudioFileWriter> writer)
    : m_url(std::move(url)), m_reader(std::move(reader)), m_writer(std::move(writer))
{}

// Defined here because destroying the unique_ptrs needs the complete reader and writer types,
// which the header only declares.
AudioFile::~AudioFile() = default;

// The reader's constructor does the opening and finds the length; if it throws, no AudioFile is
// created.
std::unique_ptr<AudioFile> AudioFile::openForReading(const QUrl& url)
{
    detail::installFfmpegLogging();
    auto reader = std::make_unique<detail::AudioFileReader>(localPath(url));
    return std::unique_ptr<AudioFile>(new AudioFile(url, std::move(reader), nullptr));
}

std::unique_ptr<AudioFile> AudioFile::openForWriting(const QUrl& url,
                                                     const AudioFileSettings& settings,
                                                     const AudioFormat& processingFormat)
{
    detail::installFfmpegLogging();
    auto writer =
        std::make_unique<detail::AudioFileWriter>(localPath(url), settings, processingFormat);
    return std::unique_ptr<AudioFile>(new AudioFile(url, nullptr, std::move(writer)));
}

// Dereferencing m_writer without a check relies on one of the two pointers being set, as do the
// getters below.
AudioFormat AudioFile::processingFormat() const
{
    return m_reader ? m_reader->processingFormat() : m_writer->processingFormat();
}

AudioFormat AudioFile::fileFormat() const
{
    return m_reader ? m_reader->fileFormat() : m_writer->fileFormat();
}

int AudioFile::bitsPerStoredSample() const
{
    return m_reader ? m_reader->bitsPerStoredSample() : m_writer->bitsPerStoredSample();
}

int64_t AudioFile::length() const
{
    return m_reader ? m_reader->length() : m_writer->length();
}

// Writes only append, so the position is the count of frames written.
int64_t AudioFile::framePosition() const
{
    return m_reader ? m_reader->framePosition() : m_writer->length();
}

void AudioFile::setFramePosition(int64_t frame)
{
    if (!m_reader) {
        throw PlatformError(QStringLiteral("cannot seek in a file being written"));
    }
    m_reader->setFramePosition(frame);
}

// Asks for the full capacity, whatever frameLength the buffer has now.
void AudioFile::read(PcmBuffer& buffer)
{
    read(buffer, buffer.frameCapacity());
}

void AudioFile::read(PcmBuffer& buffer, uint32_t frameCount)
{
    if (!m_reader) {
        throw PlatformError(QStringLiteral("cannot read from a file being written"));
    }
    // The reader caps frameCount at the buffer's capacity, so a larger count is harmless.
    m_reader->read(buffer, frameCount);
}

void AudioFile::write(const PcmBuffer& buffer)
{
    if (!m_writer) {
        throw PlatformError(QStringLiteral("cannot write to a file opened for reading"));
    }
    m_writer->write(buffer);
}

// The writer object is kept, so isWriting() stays true and the getters still have a target after
// closing.
void AudioFile::close()
{
    if (m_writer) {
        m_writer->close();
    }
}

} // namespace ql
