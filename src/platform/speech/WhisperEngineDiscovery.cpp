#include "WhisperEngineDiscovery.h"

#include "SpeechLog.h"
#include "WhisperClient.h"

#include "platform/loopback/EnginesInUse.h"
#include "platform/loopback/LoopbackHttp.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <thread>

namespace ql::WhisperEngineDiscovery {
namespace {

using loopback::EngineFinding;
using loopback::LoopbackError;

constexpr auto kRemembered = std::chrono::seconds(5);
const QStringList kTranscriptionPaths{QStringLiteral("/v1/audio/transcriptions"),
                                      QStringLiteral("/inference")};

// Engines that proved themselves, by address: what a busy one is, when it cannot say.
class ProvenEngines
{
public:
    std::optional<WhisperEngine> at(const QString& address) const
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_engines.constFind(address);
        return it == m_engines.constEnd() ? std::nullopt : std::optional(*it);
    }
    void remember(const WhisperEngine& engine)
    {
        const std::lock_guard lock(m_mutex);
        m_engines.insert(engine.address(), engine);
    }
    void forget(const QString& address)
    {
        const std::lock_guard lock(m_mutex);
        m_engines.remove(address);
    }

private:
    mutable std::mutex m_mutex;
    QHash<QString, WhisperEngine> m_engines;
};

ProvenEngines& provenEngines()
{
    static ProvenEngines engines;
    return engines;
}

// The model a listing names: the first Whisper model, else the first model.
QString listedModel(const QByteArray& body)
{
    QString first;
    const QJsonArray models =
        QJsonDocument::fromJson(body).object().value(QLatin1String("data")).toArray();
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
}

Probe busy(WhisperEngine engine, const QString& reason)
{
    engine.busy = true;
    return Probe{EngineFinding::busyEngine, engine, reason};
}

Probe rejected(const QString& address, const QString& reason)
{
    provenEngines().forget(address);
    if (loopback::EnginesInUse::process().isNewRejection(address,
                                                         QStringLiteral("speech: ") + reason)) {
        qCInfo(lcSpeech).noquote() << "not a speech engine at" << address << "(" + reason + ")";
    }
    return Probe{EngineFinding::notAnEngine, std::nullopt, reason};
}

// Half a second of faint noise (about -60 dBFS), the same every time. Digital silence would do
// as well for proving, but it sets Whisper off repeating a made-up phrase to its token limit:
// 5 to 13 s on a loaded two-core machine against 2 s for this, which it answers with no text.
std::vector<int16_t> nearSilence()
{
    std::vector<int16_t> samples(WhisperClient::kSampleRate / 2);
    quint32 state = 0x9e3779b9u;
    for (int16_t& sample : samples) {
        int sum = 0;
        for (int i = 0; i < 4; ++i) {
            state = state * 1664525u + 1013904223u;
            sum += int(state >> 24) - 128;
        }
        sample = int16_t(sum / 5);
    }
    return samples;
}

// The form of the proof: fixed language and temperature, so that the engine neither detects the
// language nor retries at higher temperatures.
QList<loopback::FormField> proofForm(const QString& model)
{
    return {{"file", WhisperClient::encodeWav(nearSilence()), "probe.wav", "audio/wav"},
            {"model", model.isEmpty() ? "whisper-1" : model.toUtf8(), {}, {}},
            {"language", "en", {}, {}},
            {"temperature", "0", {}, {}},
            {"response_format", "json", {}, {}}};
}

// The transcription of half a second of near-silence, as an engine must answer it.
Probe prove(const loopback::Endpoint& endpoint, const QString& model,
            std::chrono::milliseconds timeout)
{
    const QString address = endpoint.hostPort();
    loopback::HttpLimits limits;
    limits.total = timeout;
    limits.maxBodyBytes = 256 * 1024;
    QStringList answers;
    bool timedOut = false;
    for (const QString& path : kTranscriptionPaths) {
        const QUrl url = endpoint.url(path);
        try {
            const loopback::HttpResponse response =
                loopback::postFormToLoopback(url, proofForm(model), limits);
            const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
            if (response.status == 200 && answer.contains(QLatin1String("text"))) {
                WhisperEngine engine{url, model, isEnglishOnlyModel(model), false};
                provenEngines().remember(engine);
                loopback::EnginesInUse::process().noteAnswered(address);
                return Probe{EngineFinding::engine, engine, {}};
            }
            answers << (response.status == 200
                            ? QStringLiteral("%1 answered 200 without a transcript").arg(path)
                            : QStringLiteral("%1 answered HTTP %2").arg(path).arg(response.status));
        } catch (const LoopbackError& error) {
            answers << QStringLiteral("%1: %2").arg(path, error.describe());
            timedOut = timedOut || error.kind() == LoopbackError::Kind::timedOut;
            if (error.kind() != LoopbackError::Kind::oversized) {
                break; // one that hangs or drops the upload does the same on its other path
            }
        }
    }
    // A server that lists a Whisper model at once but takes longer than the proof's limit to
    // transcribe is an engine slowed down by other work (its first transcription on a loaded
    // machine takes tens of seconds): a job waits for it under the client's stall rules. It is
    // proven only once it answers.
    if (timedOut && model.contains(QLatin1String("whisper"), Qt::CaseInsensitive)) {
        return busy(WhisperEngine{endpoint.url(kTranscriptionPaths.first()), model,
                                  isEnglishOnlyModel(model), false},
                    QStringLiteral("lists a Whisper model but transcribes nothing within %1 ms")
                        .arg(timeout.count()));
    }
    return rejected(address, QStringLiteral("a transcription of near-silence failed: ") +
                                 answers.join(QStringLiteral("; ")));
}

} // namespace

QList<loopback::Endpoint> endpoints()
{
    const QString configured = qEnvironmentVariable("QL_SPEECH_ENDPOINTS");
    if (!configured.trimmed().isEmpty()) {
        QStringList refused;
        const QList<loopback::Endpoint> list = loopback::parseEndpoints(configured, &refused);
        for (const QString& item : refused) {
            qCWarning(lcSpeech).noquote()
                << "ignoring speech engine endpoint" << item << "(only loopback addresses)";
        }
        return list;
    }
    const QHostAddress local(QHostAddress::LocalHost);
    return {loopback::Endpoint{local, 8000}, loopback::Endpoint{local, 8080}};
}

bool isEnglishOnlyModel(const QString& modelID)
{
    static const QRegularExpression englishOnly(QStringLiteral("[._-]en(?![a-z])"),
                                                QRegularExpression::CaseInsensitiveOption);
    return englishOnly.match(modelID).hasMatch();
}

Probe probeEndpoint(const loopback::Endpoint& endpoint, const Timeouts& timeouts)
{
    auto& registry = loopback::EnginesInUse::process();
    const QString address = endpoint.hostPort();
    const std::optional<WhisperEngine> known = provenEngines().at(address);
    if (known && registry.isInUse(address)) {
        return busy(*known, QStringLiteral("working for us"));
    }
    loopback::HttpLimits limits;
    limits.total = timeouts.probe;
    limits.maxBodyBytes = 1024 * 1024;
    QString model;
    try {
        const loopback::HttpResponse listing = loopback::sendToLoopback(
            endpoint.url(QStringLiteral("/v1/models")), std::nullopt, limits);
        if (listing.status == 200) {
            model = listedModel(listing.body);
        }
    } catch (const LoopbackError& error) {
        if (error.kind() == LoopbackError::Kind::timedOut) {
            if (known && registry.hasAnswered(address)) {
                return busy(*known, QStringLiteral("answers no probe"));
            }
            return rejected(address, QStringLiteral("accepts connections but answers nothing "
                                                    "within %1 ms")
                                         .arg(timeouts.probe.count()));
        }
        provenEngines().forget(address);
        registry.forget(address);
        qCDebug(lcSpeech).noquote() << "speech engine probe:" << error.describe();
        return Probe{EngineFinding::nothing, std::nullopt, error.describe()};
    }
    if (known && (model.isEmpty() || model == known->modelID)) {
        registry.noteAnswered(address);
        return Probe{EngineFinding::engine, known, {}};
    }
    return prove(endpoint, model, timeouts.proof);
}

std::optional<WhisperEngine> probe(const QList<loopback::Endpoint>& endpoints,
                                   const Timeouts& timeouts)
{
    for (const loopback::Endpoint& endpoint : endpoints) {
        if (Probe found = probeEndpoint(endpoint, timeouts); found.engine) {
            return found.engine;
        }
    }
    return std::nullopt;
}

std::optional<WhisperEngine> reachable()
{
    static std::mutex mutex;
    static std::optional<std::chrono::steady_clock::time_point> probedAt;
    static QList<loopback::Endpoint> probedEndpoints;
    static std::optional<WhisperEngine> remembered;

    std::lock_guard lock(mutex);
    const QList<loopback::Endpoint> where = endpoints();
    const auto now = std::chrono::steady_clock::now();
    const bool ourEngineAtWork = std::any_of(where.begin(), where.end(), [](const auto& e) {
        return loopback::EnginesInUse::process().isInUse(e.hostPort());
    });
    if (probedAt && now - *probedAt < kRemembered && where == probedEndpoints &&
        (remembered || !ourEngineAtWork)) {
        std::optional<WhisperEngine> engine = remembered;
        if (engine && loopback::EnginesInUse::process().isInUse(engine->address())) {
            engine->busy = true;
        }
        return engine;
    }
    std::optional<WhisperEngine> found;
    const auto ask = [&] { found = probe(where); };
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
                << (found->modelID.isEmpty() ? QStringLiteral("(not listed)") : found->modelID)
                << (found->busy ? "(busy)" : "");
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
