/*
 * Writes audio files, builds recordings and drains segment streams for the transcription tests. A
 * drained stream becomes a Transcript that holds its segments together with the exception that
 * ended it, if one did, so a test can examine both after a failure.
 */
#include "TranscriptionFixtures.h"

#include <thread>

#include "platform/audio/AudioFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

namespace ql::test {

void writeAudioFile(const QString& path, const std::vector<int16_t>& interleaved, double rate,
                    uint32_t channels, std::chrono::microseconds pause)
{
    const AudioFormat format(SampleFormat::float32, rate, channels, false);
    auto file = AudioFile::openForWriting(QUrl::fromLocalFile(path),
                                          AudioFileSettings{rate, channels, 16, false}, format);
    const size_t frames = interleaved.size() / channels;
    // A tenth of a second per write, 1600 frames at 16 kHz, with a shorter last piece. With a
    // pause the file grows step by step, as during a capture. The rate must be at least 10, or the
    // step is 0 and the loop never advances.
    const size_t piece = size_t(rate / 10);
    for (size_t at = 0; at < frames; at += piece) {
        const size_t n = std::min(piece, frames - at);
        // Positions count frames while the vector holds samples, hence the factor: in stereo,
        // frame 1600 starts at sample 3200.
        std::vector<int16_t> part(interleaved.begin() + long(at * channels),
                                  interleaved.begin() + long((at + n) * channels));
        file->write(*toBuffer(part, format));
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
    }
    file->close();
}

Recording recordingWith(const QUrl& mic, const QUrl& system)
{
    Recording r;
    r.id = QUuid::createUuid();
    r.title = QStringLiteral("test");
    r.startedAt = QDateTime::currentDateTimeUtc();
    // A fixed minute, whatever the length of the audio files.
    r.endedAt = r.startedAt.addSecs(60);
    r.createdAt = r.startedAt;
    r.micAudioURL = mic;
    r.systemAudioURL = system;
    return r;
}

std::optional<TranscriptionError> Transcript::transcriptionError() const
{
    if (!error) {
        return std::nullopt;
    }
    // An exception_ptr can be inspected just by rethrowing it. Any other exception type gives
    // nullopt, as no error does, so error itself must be checked to tell them apart.
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<TranscriptSegment> Transcript::finals(TranscriptSegment::Source source) const
{
    std::vector<TranscriptSegment> out;
    for (const auto& s : segments) {
        if (s.source == source && s.isFinal) {
            out.push_back(s);
        }
    }
    return out;
}

QString Transcript::finalText(TranscriptSegment::Source source) const
{
    QStringList texts;
    for (const auto& s : finals(source)) {
        texts << s.text;
    }
    return texts.join(QLatin1Char(' '));
}

Transcript collect(AsyncStream<TranscriptSegment> stream, std::chrono::milliseconds timeout)
{
    // The stream is a parameter and not a capture, so it lives in the coroutine's own frame while
    // the task is suspended.
    auto drain = [](AsyncStream<TranscriptSegment> s) -> QCoro::Task<Transcript> {
        Transcript t;
        auto reader = s.reader();
        try {
            while (auto segment = co_await reader.nextAsync()) {
                t.segments.push_back(*segment);
            }
        } catch (...) {
            // Segments read before the failure are kept.
            t.error = std::current_exception();
        }
        co_return t;
    };
    return await(drain(std::move(stream)), timeout);
}

} // namespace ql::test
