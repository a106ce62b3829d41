#pragma once

#include "SpeechEngine.h"

#include "platform/loopback/LoopbackHttp.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace ql {

// One timed segment of a Whisper-class engine's answer, times in seconds from the start of the
// uploaded piece.
struct WhisperSegment
{
    double start = 0;
    double end = 0;
    QString text;
    double noSpeechProbability = 0; // 0 when the engine does not say
    double averageLogProbability = 0;

    // Whisper's own test for text made up over silence: a high no-speech probability, or a
    // moderately high one with a low confidence in the words.
    bool isLikelyHallucination() const;
};

// A client of the OpenAI audio transcription API as local Whisper-class engines serve it
// (faster-whisper servers and LocalAI at /v1/audio/transcriptions, whisper.cpp's server at
// /inference): one multipart upload of 16 kHz mono 16-bit WAV per piece, verbose_json answer.
//
// Threading: blocks the calling worker thread for the whole exchange; never on the GUI thread.
namespace WhisperClient {

// Polled while a request runs; true aborts it.
using CancelCheck = std::function<bool()>;

// Sends `samples` (16 kHz mono) with the language code ("ja"; empty lets the engine detect it)
// and returns the engine's segments in order. Throws PlatformError naming the engine when it
// cannot be reached, answers with an error status or sends something that is not a transcript,
// and CancellationError when `cancelled` turns true. The engine is marked in use (the registry
// of engines in use) while it works on the piece.
QList<WhisperSegment> transcribe(const WhisperEngine& engine, const std::vector<int16_t>& samples,
                                 const QString& language, const CancelCheck& cancelled);

// The sample rate of the pieces the engine is sent.
constexpr int kSampleRate = 16000;

// The multipart form of one piece: the WAV file of `samples`, the model, the language (when
// set) and the answer format.
struct Upload
{
    QList<loopback::FormField> fields;
};
Upload makeUpload(const std::vector<int16_t>& samples, const QString& language,
                  const QString& model);

// A 16-bit mono WAV file of `samples` at 16 kHz.
QByteArray encodeWav(const std::vector<int16_t>& samples);

// The segments of a verbose_json answer (or, from a plain json answer, one segment of
// `pieceSeconds` holding its text). Throws PlatformError when `body` is not such an answer.
QList<WhisperSegment> parseAnswer(const QByteArray& body, double pieceSeconds);

} // namespace WhisperClient
} // namespace ql
