/*
 * Holds one AudioFile for the writer's lifetime. The constructor derives the file's settings from
 * the capture format and the container and opens it; write() and framesWritten() then go straight
 * to that file, so its errors and its frame count reach the caller as they are.
 */
#include "WAVFileWriter.h"

#include "AudioTapError.h"
#include "contracts/QuorumError.h"

namespace ql {

QString WAVFileWriter::fileExtension(Format format)
{
    return format == Format::alac ? QStringLiteral("m4a") : QStringLiteral("wav");
}

QString WAVFileWriter::name(Format format)
{
    return format == Format::alac ? QStringLiteral("alac") : QStringLiteral("wav");
}

AudioFileSettings WAVFileWriter::settingsFor(const AudioFormat& format, Format containerFormat)
{
    AudioFileSettings settings;
    settings.sampleRate = format.sampleRate();
    settings.channelCount = format.channelCount();
    // For alac both fields keep their defaults. For wav, 4-byte float32 samples give 32 bits and
    // isFloat true; 2-byte integer samples give 16 and false.
    if (containerFormat == Format::wav) {
        settings.bitDepth = format.bytesPerSample() * 8;
        settings.isFloat = format.commonFormat() == SampleFormat::float32 ||
                           format.commonFormat() == SampleFormat::float64;
    }
    return settings;
}

WAVFileWriter::WAVFileWriter(const QUrl& url, const AudioFormat& format, Format containerFormat)
    : m_format(format), m_containerFormat(containerFormat)
{
    try {
        m_file = AudioFile::openForWriting(url, settingsFor(format, containerFormat), format);
    } catch (const PlatformError& e) {
        // Only a PlatformError is reworded; another exception type passes through as it is.
        throw AudioTapError::fileCreationFailed(
            QStringLiteral("url=") + url.toLocalFile() + QStringLiteral(" container=") +
            name(containerFormat) + QStringLiteral(" err=") + e.message());
    }
}

WAVFileWriter::~WAVFileWriter() = default;

void WAVFileWriter::write(const PcmBuffer& buffer)
{
    m_file->write(buffer);
}

int64_t WAVFileWriter::framesWritten() const
{
    return m_file->length();
}

} // namespace ql
