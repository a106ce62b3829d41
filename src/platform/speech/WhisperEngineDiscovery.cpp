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
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ql::WhisperEngineDiscovery {
namespace {

using loopback::EngineFinding;
using loopback::LoopbackError;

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

// Nothing listens at `address` (any more).
Probe gone(const QString& address, const LoopbackError& error)
{
    provenEngines().forget(address);
    loopback::EnginesInUse::process().forget(address);
    qCDebug(lcSpeech).noquote() << "speech engine probe:" << error.describe();
    return Probe{EngineFinding::nothing, std::nullopt, error.describe()};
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
            switch (loopback::findingOf(error)) {
            case EngineFinding::busyEngine:
                // Its first transcription on a loaded machine takes tens of seconds: a job waits
                // for it under the client's stall rules. It is proven only once it answers.
                return busy(WhisperEngine{url, model, isEnglishOnlyModel(model), false},
                            QStringLiteral("lists its models but transcribes nothing within %1 ms")
                                .arg(timeout.count()));
            case EngineFinding::notAnEngine:
                answers << QStringLiteral("%1: %2").arg(path, error.describe());
                continue;
            default:
                return gone(address, error);
            }
        }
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
        switch (loopback::findingOf(error)) {
        case EngineFinding::busyEngine:
            if (known) {
                return busy(*known, QStringLiteral("answers no probe"));
            }
            // Never proven: perhaps an engine still starting or at work for someone else. A job
            // waits for it, and its failure to answer is retried as any engine's.
            return busy(WhisperEngine{endpoint.url(kTranscriptionPaths.first()), {}, false, false},
                        QStringLiteral("accepts connections but answers nothing within %1 ms")
                            .arg(timeouts.probe.count()));
        case EngineFinding::notAnEngine:
            return rejected(address,
                            QStringLiteral("its model listing failed: ") + error.describe());
        default:
            return gone(address, error);
        }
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
    std::optional<WhisperEngine> unproven;
    for (const loopback::Endpoint& endpoint : endpoints) {
        Probe found = probeEndpoint(endpoint, timeouts);
        if (!found.engine) {
            continue;
        }
        if (found.finding == EngineFinding::engine || provenEngines().at(endpoint.hostPort())) {
            return found.engine;
        }
        if (!unproven) {
            unproven = found.engine;
        }
    }
    return unproven;
}

namespace {

// The outcome of the latest probe of the endpoints, shared by every caller of reachable().
// The lock guards these fields only; the probe itself runs outside it.
struct Remembered
{
    std::mutex mutex;
    std::condition_variable probed;
    bool probing = false;
    std::optional<std::chrono::steady_clock::time_point> probedAt;
    QList<loopback::Endpoint> probedEndpoints;
    std::optional<WhisperEngine> engine;
};

bool ourEngineAtWork(const QList<loopback::Endpoint>& where)
{
    return std::any_of(where.begin(), where.end(), [](const loopback::Endpoint& e) {
        return loopback::EnginesInUse::process().isInUse(e.hostPort());
    });
}

std::optional<WhisperEngine> markedBusyIfInUse(std::optional<WhisperEngine> engine)
{
    if (engine && loopback::EnginesInUse::process().isInUse(engine->address())) {
        engine->busy = true;
    }
    return engine;
}

void logChange(const std::optional<WhisperEngine>& found, qsizetype endpointCount)
{
    if (found) {
        qCInfo(lcSpeech).noquote()
            << "speech engine: Whisper-class engine at" << found->transcriptionURL.toString()
            << "model"
            << (found->modelID.isEmpty() ? QStringLiteral("(not listed)") : found->modelID)
            << (found->busy ? "(busy)" : "");
    } else {
        qCInfo(lcSpeech).noquote() << "speech engine: no Whisper-class engine answers on"
                                   << endpointCount << "loopback endpoint(s)";
    }
}

} // namespace

std::optional<WhisperEngine> reachable()
{
    static Remembered memory;
    const QList<loopback::Endpoint> where = endpoints();

    std::unique_lock lock(memory.mutex);
    for (;;) {
        const bool usable = memory.probedAt && memory.probedEndpoints == where &&
                            (memory.engine || !ourEngineAtWork(where));
        const bool fresh =
            usable && std::chrono::steady_clock::now() - *memory.probedAt < kRememberedFor;
        // While another caller probes, the last outcome stands in for the one it will find:
        // waiting for it could take a proof's whole time limit.
        if (fresh || (usable && memory.probing)) {
            return markedBusyIfInUse(memory.engine);
        }
        if (!memory.probing) {
            break;
        }
        memory.probed.wait(lock); // nothing usable yet: the first caller's outcome is awaited
    }
    memory.probing = true;
    lock.unlock();

    std::optional<WhisperEngine> found;
    try {
        const auto ask = [&] { found = probe(where); };
        if (QCoreApplication::instance() &&
            QThread::currentThread() == QCoreApplication::instance()->thread()) {
            // The HTTP client turns an event loop of its own: never on the GUI thread's.
            std::thread(ask).join();
        } else {
            ask();
        }
    } catch (...) {
        lock.lock();
        memory.probing = false;
        memory.probed.notify_all();
        throw;
    }

    lock.lock();
    if (!memory.probedAt || found != memory.engine) {
        logChange(found, where.size());
    }
    memory.engine = found;
    memory.probedEndpoints = where;
    memory.probedAt = std::chrono::steady_clock::now();
    memory.probing = false;
    memory.probed.notify_all();
    return found;
}

} // namespace ql::WhisperEngineDiscovery
