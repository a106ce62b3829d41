#include "WhisperClient.h"

#include "CancellationError.h"

#include "contracts/QuorumError.h"
#include "platform/languagemodel/GenerationError.h"
#include "platform/languagemodel/LoopbackHttp.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>
#include <QUuid>

#include <chrono>

namespace ql::WhisperClient {
namespace {

constexpr int kSampleRate = 16000;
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

void appendField(QByteArray& body, const QByteArray& boundary, const char* name,
                 const QByteArray& value)
{
    body += "--" + boundary + "\r\n";
    body += QByteArray("Content-Disposition: form-data; name=\"") + name + "\"\r\n\r\n";
    body += value + "\r\n";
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
    const QByteArray boundary =
        "ql-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces).replace('-', "");
    QByteArray body;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"piece.wav\"\r\n";
    body += "Content-Type: audio/wav\r\n\r\n";
    body += encodeWav(samples);
    body += "\r\n";
    appendField(body, boundary, "model", model.isEmpty() ? "whisper-1" : model.toUtf8());
    if (!language.isEmpty()) {
        appendField(body, boundary, "language", language.toUtf8());
    }
    appendField(body, boundary, "response_format", "verbose_json");
    appendField(body, boundary, "temperature", "0");
    body += "--" + boundary + "--\r\n";
    return Upload{body, "multipart/form-data; boundary=" + boundary};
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
    lm::HttpLimits limits;
    limits.stall = kPieceLimit;
    lm::HttpResponse response;
    try {
        response = lm::postToLoopback(engine.transcriptionURL, upload.body, upload.contentType,
                                      limits, cancelled);
    } catch (const lm::CancellationError&) {
        throw CancellationError();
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
