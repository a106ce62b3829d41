#include "WhisperEngineDiscovery.h"

#include "SpeechLog.h"

#include "contracts/QuorumError.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <mutex>
#include <thread>

namespace ql::WhisperEngineDiscovery {
namespace {

constexpr auto kRemembered = std::chrono::seconds(5);

bool servesTranscription(const QUrl& url, std::chrono::milliseconds timeout)
{
    const QByteArray boundary = "ql-probe";
    const QByteArray body = "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\n"
                            "verbose_json\r\n--" +
                            boundary + "--\r\n";
    lm::HttpLimits limits;
    limits.total = timeout;
    limits.maxBodyBytes = 64 * 1024;
    try {
        const lm::HttpResponse response =
            lm::postToLoopback(url, body, "multipart/form-data; boundary=" + boundary, limits);
        // LM Studio answers unknown routes with 200 and this complaint.
        const bool unknownRoute = response.status == 404 || response.status == 405 ||
                                  response.body.contains("Unexpected endpoint");
        return !unknownRoute;
    } catch (const PlatformError& e) {
        qCDebug(lcSpeech).noquote() << "speech engine probe:" << e.describe();
        return false;
    }
}

QString listedModel(const lm::Endpoint& endpoint, std::chrono::milliseconds timeout)
{
    lm::HttpLimits limits;
    limits.total = timeout;
    limits.maxBodyBytes = 1024 * 1024;
    try {
        const lm::HttpResponse response =
            lm::sendToLoopback(endpoint.url(QStringLiteral("/v1/models")), std::nullopt, limits);
        if (response.status != 200) {
            return {};
        }
        QString first;
        const QJsonArray models =
            QJsonDocument::fromJson(response.body).object().value(QLatin1String("data")).toArray();
        for (const QJsonValue& m : models) {
            const QString id = m.toObject().value(QLatin1String("id")).toString();
            if (id.contains(QLatin1String("whisper"), Qt::CaseInsensitive)) {
                return id;
            }
            if (first.isEmpty()) {
                first = id;
            }
        }
        return first;
    } catch (const PlatformError&) {
        return {};
    }
}

} // namespace

QList<lm::Endpoint> endpoints()
{
    const QString configured = qEnvironmentVariable("QL_SPEECH_ENDPOINTS");
    if (!configured.trimmed().isEmpty()) {
        QStringList refused;
        const QList<lm::Endpoint> list =
            lm::SystemLanguageModel::parseEndpoints(configured, &refused);
        for (const QString& item : refused) {
            qCWarning(lcSpeech).noquote()
                << "ignoring speech engine endpoint" << item << "(only loopback addresses)";
        }
        return list;
    }
    const QHostAddress local(QHostAddress::LocalHost);
    return {lm::Endpoint{local, 8000}, lm::Endpoint{local, 8080}};
}

bool isEnglishOnlyModel(const QString& modelID)
{
    static const QRegularExpression englishOnly(QStringLiteral("[._-]en(?![a-z])"),
                                                QRegularExpression::CaseInsensitiveOption);
    return englishOnly.match(modelID).hasMatch();
}

std::optional<WhisperEngine> probe(const QList<lm::Endpoint>& endpoints,
                                   std::chrono::milliseconds timeout)
{
    for (const lm::Endpoint& endpoint : endpoints) {
        for (const QString& path :
             {QStringLiteral("/v1/audio/transcriptions"), QStringLiteral("/inference")}) {
            const QUrl url = endpoint.url(path);
            if (!servesTranscription(url, timeout)) {
                continue;
            }
            WhisperEngine engine{url, listedModel(endpoint, timeout), false};
            engine.englishOnly = isEnglishOnlyModel(engine.modelID);
            return engine;
        }
    }
    return std::nullopt;
}

std::optional<WhisperEngine> reachable()
{
    static std::mutex mutex;
    static std::optional<std::chrono::steady_clock::time_point> probedAt;
    static QList<lm::Endpoint> probedEndpoints;
    static std::optional<WhisperEngine> remembered;

    std::lock_guard lock(mutex);
    const QList<lm::Endpoint> where = endpoints();
    const auto now = std::chrono::steady_clock::now();
    if (probedAt && now - *probedAt < kRemembered && where == probedEndpoints) {
        return remembered;
    }
    std::optional<WhisperEngine> found;
    const auto ask = [&] { found = probe(where, std::chrono::milliseconds(500)); };
    if (QCoreApplication::instance() &&
        QThread::currentThread() == QCoreApplication::instance()->thread()) {
        // The HTTP client turns an event loop of its own: never on the GUI thread's.
        std::thread(ask).join();
    } else {
        ask();
    }
    if (!probedAt || found != remembered) {
        if (found) {
            qCInfo(lcSpeech).noquote()
                << "speech engine: Whisper-class engine at" << found->transcriptionURL.toString()
                << "model"
                << (found->modelID.isEmpty() ? QStringLiteral("(not listed)") : found->modelID);
        } else {
            qCInfo(lcSpeech).noquote() << "speech engine: no Whisper-class engine answers on"
                                       << where.size() << "loopback endpoint(s)";
        }
    }
    remembered = found;
    probedEndpoints = where;
    probedAt = std::chrono::steady_clock::now();
    return remembered;
}

} // namespace ql::WhisperEngineDiscovery
