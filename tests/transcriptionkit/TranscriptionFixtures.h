#pragma once

#include "SpeechAudio.h"
#include "TestUtil.h"

#include "contracts/AsyncStream.h"
#include "contracts/Recording.h"
#include "contracts/TranscriptionError.h"
#include "contracts/TranscriptSegment.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <optional>
#include <vector>

namespace ql::test {

// Writes interleaved 16-bit samples as an audio file with the project's own writer (".m4a":
// ALAC; ".wav": PCM), in 100 ms pieces of 32-bit float non-interleaved frames, waiting `pause`
// after each piece (a capture writes as the audio comes).
void writeAudioFile(const QString& path, const std::vector<int16_t>& interleaved, double rate,
                    uint32_t channels, std::chrono::microseconds pause = {});

Recording recordingWith(const QUrl& mic, const QUrl& system);

// Everything a transcription stream delivered, and how it ended.
struct Transcript
{
    std::vector<TranscriptSegment> segments;
    std::exception_ptr error;

    std::optional<TranscriptionError> transcriptionError() const;
    // Final texts of one source, joined by spaces.
    QString finalText(TranscriptSegment::Source source) const;
    std::vector<TranscriptSegment> finals(TranscriptSegment::Source source) const;
};

// Reads the stream to its end through the GUI event loop (as the view model does).
Transcript collect(AsyncStream<TranscriptSegment> stream, std::chrono::milliseconds timeout);

} // namespace ql::test
