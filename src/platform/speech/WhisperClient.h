#pragma once

#include "SpeechEngine.h"

#include "platform/loopback/LoopbackHttp.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace ql {

// One word of a segment as the engine timed it, seconds from the start of the uploaded piece.
// Its text is the engine's own, leading space included ("Hello", " world"), so that a segment's
// words laid end to end give its text.
struct WhisperWord
{
    double start = 0;
    double end = 0;
    QString text;
};

// One timed segment of a Whisper-class engine's answer, times in seconds from the start of the
// uploaded piece. The scores are 0 when the engine does not give them; `words` is empty when it
// gives no word times.
struct WhisperSegment
{
    double start = 0;
    double end = 0;
    QString text;
    double noSpeechProbability = 0;
    double averageLogProbability = 0;
    double compressionRatio = 0;
    QList<WhisperWord> words;
};

// What the engine made of one piece: its segments in order, the language it says it heard (an
// ISO 639-1 code such as "ja"; empty when the answer does not say) and whether it timed the
// words (inside each segment, as whisper.cpp does, or beside the segments, as the OpenAI API
// does).
struct WhisperAnswer
{
    QList<WhisperSegment> segments;
    QString language;
    bool hasWordTimes = false;
};

// A client of the OpenAI audio transcription API as local Whisper-class engines serve it
// (faster-whisper servers and LocalAI at /v1/audio/transcriptions, whisper.cpp's server at
// /inference): one multipart upload of 16 kHz mono 16-bit WAV per piece, verbose_json answer.
//
// Threading: blocks the calling worker thread for the whole exchange; never on the GUI thread.
namespace WhisperClient {

// Polled while a request runs and while it waits to retry; true aborts at once.
using CancelCheck = std::function<bool()>;

// How long to wait for an engine and how often to try again.
struct Policy
{
    // One pause before each retry: a piece is tried once more per entry.
    std::vector<std::chrono::milliseconds> retryPauses{std::chrono::seconds(1),
                                                       std::chrono::seconds(3)};
    // The engine sends nothing until the whole piece is transcribed, so the limit counts from
    // the last byte sent and grows with the piece: a base model on a busy CPU runs at about real
    // time, and ten times that covers an engine shared with another transcription.
    std::chrono::milliseconds stallBase{std::chrono::seconds(60)};
    double stallPerPieceSecond = 10.0;

    std::chrono::milliseconds stallLimit(double pieceSeconds) const;
};

// Sends `samples` (16 kHz mono) with the language code ("ja"; empty lets the engine detect it)
// and returns the engine's answer. A transport failure, a stall, HTTP 408, 429 or 5xx, or an
// answer that is not a transcript is tried again after each of the policy's pauses; another
// status is final at once. Throws PlatformError naming the engine and its last failure when no
// attempt succeeded, and CancellationError (platform/speech) as soon as `cancelled` turns true,
// aborting the request in flight. The engine is marked in use (the registry of engines in use)
// while it works on the piece.
WhisperAnswer transcribe(const WhisperEngine& engine, const std::vector<int16_t>& samples,
                         const QString& language, const CancelCheck& cancelled,
                         const Policy& policy = {});

// The sample rate of the pieces the engine is sent.
constexpr int kSampleRate = 16000;

// The multipart form of one piece: the WAV file of `samples`, the model, the language (when
// set), the answer format and the times asked for (segments and words; an engine that cannot
// time words ignores the ask). No temperature is sent, so that the engine falls back to higher
// temperatures when a decoding loops or fails.
struct Upload
{
    QList<loopback::FormField> fields;
};
Upload makeUpload(const std::vector<int16_t>& samples, const QString& language,
                  const QString& model);

// A 16-bit mono WAV file of `samples` at 16 kHz.
QByteArray encodeWav(const std::vector<int16_t>& samples);

// The segments of a verbose_json answer (or, from a plain json answer, one segment of
// `pieceSeconds` holding its text), each with its words when the answer times them. Words given
// beside the segments go to the segment their middle lies in. Throws PlatformError when `body`
// is not such an answer.
WhisperAnswer parseAnswer(const QByteArray& body, double pieceSeconds);

// The ISO 639-1 code of a language as engines name it: "ja", "japanese", "Japanese", "ja-JP"
// all give "ja". A name it does not know comes back lower-cased.
QString languageCode(const QString& reported);

} // namespace WhisperClient
} // namespace ql
