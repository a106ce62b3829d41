#include "WhisperClient.h"

#include "CancellationError.h"

#include "contracts/QuorumError.h"
#include "platform/loopback/EnginesInUse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <chrono>

namespace ql::WhisperClient {
namespace {

// The engine says nothing until a piece is transcribed; a 30 s piece takes seconds on a CPU,
// minutes only when the machine is swamped.
constexpr std::chrono::minutes kPieceLimit{5};

void appendLE16(QByteArray& out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void appendLE32(QByteArray& out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

double number(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toDouble(0.0);
}

} // namespace

QByteArray encodeWav(const std::vector<int16_t>& samples)
{
    const quint32 dataBytes = quint32(samples.size() * sizeof(int16_t));
    QByteArray out;
    out.reserve(int(44 + dataBytes));
    out += "RIFF";
    appendLE32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    appendLE32(out, 16);
    appendLE16(out, 1); // PCM
    appendLE16(out, 1); // mono
    appendLE32(out, kSampleRate);
    appendLE32(out, kSampleRate * 2);
    appendLE16(out, 2);
    appendLE16(out, 16);
    out += "data";
    appendLE32(out, dataBytes);
    for (int16_t s : samples) {
        appendLE16(out, quint16(s));
    }
    return out;
}

Upload makeUpload(const std::vector<int16_t>& samples, const QString& language,
                  const QString& model)
{
    Upload upload;
    upload.fields.append({"file", encodeWav(samples), "piece.wav", "audio/wav"});
    upload.fields.append({"model", model.isEmpty() ? "whisper-1" : model.toUtf8(), {}, {}});
    if (!language.isEmpty()) {
        upload.fields.append({"language", language.toUtf8(), {}, {}});
    }
    upload.fields.append({"response_format", "verbose_json", {}, {}});
    upload.fields.append({"temperature", "0", {}, {}});
    return upload;
}

QList<WhisperSegment> parseAnswer(const QByteArray& body, double pieceSeconds)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    const QJsonObject root = document.object();
    if (error.error != QJsonParseError::NoError || !document.isObject() ||
        !root.contains(QLatin1String("text"))) {
        throw PlatformError(QStringLiteral("The speech engine's answer is not a transcript: %1")
                                .arg(QString::fromUtf8(body.left(200))));
    }
    QList<WhisperSegment> segments;
    if (!root.contains(QLatin1String("segments"))) {
        const QString text = root.value(QLatin1String("text")).toString().trimmed();
        if (!text.isEmpty()) {
            segments.append(WhisperSegment{0.0, pieceSeconds, text, 0, 0});
        }
        return segments;
    }
    for (const QJsonValue& value : root.value(QLatin1String("segments")).toArray()) {
        const QJsonObject s = value.toObject();
        WhisperSegment segment;
        segment.start = number(s, "start");
        segment.end = number(s, "end");
        segment.text = s.value(QLatin1String("text")).toString().trimmed();
        segment.noSpeechProbability = number(s, "no_speech_prob");
        segment.averageLogProbability = number(s, "avg_logprob");
        segments.append(segment);
    }
    return segments;
}

QList<WhisperSegment> transcribe(const WhisperEngine& engine, const std::vector<int16_t>& samples,
                                 const QString& language, const CancelCheck& cancelled)
{
    const Upload upload = makeUpload(samples, language, engine.modelID);
    loopback::HttpLimits limits;
    limits.stall = kPieceLimit;
    loopback::HttpResponse response;
    try {
        loopback::EngineUse inUse(engine.address());
        response =
            loopback::postFormToLoopback(engine.transcriptionURL, upload.fields, limits, cancelled);
        inUse.answered();
    } catch (const PlatformError& e) {
        throw PlatformError(
            QStringLiteral("Speech engine at %1 failed: %2").arg(engine.address(), e.describe()));
    }
    if (response.status != 200) {
        throw PlatformError(QStringLiteral("Speech engine at %1 answered HTTP %2: %3")
                                .arg(engine.address())
                                .arg(response.status)
                                .arg(QString::fromUtf8(response.body.left(300))));
    }
    return parseAnswer(response.body, double(samples.size()) / kSampleRate);
}

} // namespace ql::WhisperClient

bool ql::WhisperSegment::isLikelyHallucination() const
{
    return noSpeechProbability >= 0.8 ||
           (noSpeechProbability > 0.6 && averageLogProbability < -1.0);
}
