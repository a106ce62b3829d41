/*
 * Finds a language engine on the configured loopback endpoints and remembers which ones have
 * proved themselves. findEngine() probes the endpoints in order; probe() asks for the model list
 * and, failing that, for a one-token completion, and sorts the outcome through proven(), failed()
 * or rejected(). Proven engines are kept by address under m_mutex, so an engine too busy to answer
 * can still be recognised. The registry tells which addresses are in use, and Generating marks an
 * engine for the length of a request and records it as the last one that answered.
 */
#include "SystemLanguageModel.h"

#include "GenerationError.h"
#include "LanguageModelLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace ql::lm {

QString familyName(EngineFamily family)
{
    switch (family) {
    case EngineFamily::llamaCppServer:
        return QStringLiteral("llama.cpp server");
    case EngineFamily::llamaCppPython:
        return QStringLiteral("llama-cpp-python");
    case EngineFamily::ollama:
        return QStringLiteral("Ollama");
    case EngineFamily::lmStudio:
        return QStringLiteral("LM Studio");
    case EngineFamily::openAICompatible:
        // Shares the return below, which also covers a value outside the enumerators.
        break;
    }
    return QStringLiteral("OpenAI-compatible engine");
}

// The order of the endpoints is the order in which findEngine() tries them, so earlier ones are
// preferred.
SystemLanguageModel::Options SystemLanguageModel::defaultOptions()
{
    Options options;
    const QString configured = qEnvironmentVariable("QL_LLM_ENDPOINTS");
    // A set QL_LLM_ENDPOINTS replaces the default ports completely, even if none of its items is
    // accepted, and QL_LLM_ENGINE_URL is then not read.
    if (!configured.trimmed().isEmpty()) {
        QStringList refused;
        options.endpoints = loopback::parseEndpoints(configured, &refused);
        for (const QString& item : refused) {
            qCWarning(lcLanguageModel).noquote()
                << "ignoring language-model endpoint" << item << "(only loopback addresses)";
        }
        return options;
    }
    const QHostAddress local(QHostAddress::LocalHost);
    options.endpoints = {Endpoint{local, 8080}, Endpoint{local, 11434}, Endpoint{local, 1234}};
    const QString started = qEnvironmentVariable("QL_LLM_ENGINE_URL").trimmed();
    if (!started.isEmpty()) {
        const QUrl url(started);
        const QList<Endpoint> named =
            url.scheme() == QLatin1String("http") && url.port() > 0
                ? loopback::parseEndpoints(
                      QStringLiteral("[%1]:%2").arg(url.host()).arg(url.port()))
                : QList<Endpoint>{};
        if (named.isEmpty()) {
            qCWarning(lcLanguageModel).noquote()
                << "ignoring QL_LLM_ENGINE_URL" << started << "(only http on loopback addresses)";
        } else {
            options.endpoints.removeAll(named.first());
            options.endpoints.prepend(named.first());
            options.startedEngine = named.first();
            bool isNumber = false;
            const int context = qEnvironmentVariableIntValue("QL_LLM_ENGINE_CONTEXT", &isNumber);
            // Text that is no number, zero and negative values leave the context unset.
            if (isNumber && context > 0) {
                options.startedEngineContextTokens = context;
            }
        }
    }
    return options;
}

SystemLanguageModel::SystemLanguageModel(Options options, loopback::EnginesInUse& registry)
    : m_options(std::move(options)), m_registry(registry)
{
    // Applies to endpoints from any caller, not just those of defaultOptions(), so the probes
    // below only go to loopback addresses with a port.
    m_options.endpoints.removeIf(
        [](const Endpoint& e) { return !e.address.isLoopback() || e.port == 0; });
}

namespace {

// Each family names a different owner in its listing.
EngineFamily familyFromOwner(const QString& owner)
{
    // The comparison is exact; an unknown or missing owner ends as openAICompatible. The family
    // later decides which paths EngineCapacity asks and which chat API a session uses.
    if (owner == QLatin1String("llamacpp")) {
        return EngineFamily::llamaCppServer;
    }
    if (owner == QLatin1String("me")) {
        return EngineFamily::llamaCppPython;
    }
    if (owner == QLatin1String("organization_owner")) {
        return EngineFamily::lmStudio;
    }
    if (owner == QLatin1String("library") || owner == QLatin1String("ollama")) {
        return EngineFamily::ollama;
    }
    return EngineFamily::openAICompatible;
}

struct ListedModel
{
    QString id;
    EngineFamily family;
};

// The first model of an OpenAI-style listing ({"data":[{"id":...,"owned_by":...}, ...]});
// Ollama's own listing ({"models":[{"name":...}]}) is accepted too.
std::optional<ListedModel> firstModel(const QByteArray& body)
{
    // A body that is not JSON gives an empty object, so both loops find nothing and the result is
    // nullopt.
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    for (const QJsonValue& value : root.value(QLatin1String("data")).toArray()) {
        const QJsonObject model = value.toObject();
        const QString id = model.value(QLatin1String("id")).toString();
        // Entries without an id are passed over, since requests need a model name to send.
        if (!id.isEmpty()) {
            return ListedModel{id,
                               familyFromOwner(model.value(QLatin1String("owned_by")).toString())};
        }
    }
    for (const QJsonValue& model : root.value(QLatin1String("models")).toArray()) {
        const QString name = model.toObject().value(QLatin1String("name")).toString();
        if (!name.isEmpty()) {
            return ListedModel{name, EngineFamily::ollama};
        }
    }
    return std::nullopt;
}

} // namespace

// Returns the first engine that answered now or had proved itself earlier. One that is merely busy
// and has no such record is held back: if 8080 times out and 11434 answers, 11434 is returned; if
// nothing else is found, 8080 is.
std::optional<Engine> SystemLanguageModel::findEngine(const CancelCheck& cancelled) const
{
    std::optional<Engine> unproven;
    for (const Endpoint& endpoint : m_options.endpoints) {
        const EngineProbe found = probe(endpoint, cancelled);
        if (!found.engine) {
            continue;
        }
        // A busy finding alone does not tell a known engine from an unknown listener, so the
        // record of proven engines is consulted as well.
        if (found.finding == loopback::EngineFinding::engine ||
            remembered(endpoint, true, {}).engine) {
            return found.engine;
        }
        if (!unproven) {
            unproven = found.engine;
        }
    }
    return unproven;
}

EngineProbe SystemLanguageModel::probe(const Endpoint& endpoint, const CancelCheck& cancelled) const
{
    using loopback::LoopbackError;
    const QString address = endpoint.hostPort();
    // An engine at work for this process may not answer within the probe's timeout, so its
    // remembered entry is returned without a request. An address in use that has no entry here is
    // probed as usual.
    if (m_registry.isInUse(address)) {
        if (EngineProbe busy = remembered(endpoint, true, QStringLiteral("working for us"));
            busy.engine) {
            return busy;
        }
    }
    HttpLimits limits;
    limits.total = m_options.probeTimeout;
    limits.maxBodyBytes = 1024 * 1024;
    try {
        const HttpResponse response = loopback::sendToLoopback(
            endpoint.url(QStringLiteral("/v1/models")), std::nullopt, limits, cancelled);
        if (response.status == 200) {
            // A 200 answer without a named model does not return here but goes on to the checks
            // below.
            if (auto model = firstModel(response.body)) {
                return proven(Engine{endpoint, model->id, model->family, false});
            }
        }
        // Answers, but lists nothing: an engine we proved by a completion is still there.
        if (EngineProbe known = remembered(endpoint, false, {}); known.engine) {
            return known;
        }
        return proveByCompletion(endpoint, cancelled);
    } catch (const LoopbackError& error) {
        // A timeout from an engine that proved itself before is read as busy and keeps its model
        // and family; without a record, failed() decides.
        if (loopback::findingOf(error) == loopback::EngineFinding::busyEngine) {
            if (EngineProbe busy = remembered(endpoint, true, QStringLiteral("answers no probe"));
                busy.engine) {
                return busy;
            }
        }
        return failed(endpoint, error,
                      QStringLiteral("accepts connections but answers nothing within %1 ms")
                          .arg(m_options.probeTimeout.count()));
    }
}

// The last resort for a server that lists no model. The request names none either, as none is
// known, and the answer's own "model" becomes the engine's modelID, which stays empty if the
// answer has none.
EngineProbe SystemLanguageModel::proveByCompletion(const Endpoint& endpoint,
                                                   const CancelCheck& cancelled) const
{
    const QJsonObject request{
        {QStringLiteral("messages"),
         QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                {QStringLiteral("content"), QStringLiteral("Hello")}}}},
        {QStringLiteral("max_tokens"), 1},
        {QStringLiteral("stream"), false}};
    HttpLimits limits;
    // Has its own limit, apart from the probe's, because the engine must run the model to answer.
    limits.total = m_options.completionProofTimeout;
    limits.maxBodyBytes = 1024 * 1024;
    try {
        const HttpResponse response = loopback::sendToLoopback(
            endpoint.url(QStringLiteral("/v1/chat/completions")),
            QJsonDocument(request).toJson(QJsonDocument::Compact), limits, cancelled);
        const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
        // A 200 status is not enough, since other servers may give it for any path; the "choices"
        // array is what marks a chat completion.
        if (response.status == 200 && answer.value(QLatin1String("choices")).isArray()) {
            return proven(Engine{endpoint, answer.value(QLatin1String("model")).toString(),
                                 EngineFamily::openAICompatible, false});
        }
        return rejected(endpoint, QStringLiteral("lists no model and answers HTTP %1 to a "
                                                 "one-token completion")
                                      .arg(response.status));
    } catch (const loopback::LoopbackError& error) {
        return failed(endpoint, error,
                      QStringLiteral("lists no model and completes nothing within %1 ms")
                          .arg(m_options.completionProofTimeout.count()));
    }
}

// Sorts a transport failure into three outcomes: a listener that may be a busy engine, something
// that is no engine, or nothing there. `busyReason` is used only for the first.
EngineProbe SystemLanguageModel::failed(const Endpoint& endpoint,
                                        const loopback::LoopbackError& error,
                                        const QString& busyReason) const
{
    switch (loopback::findingOf(error)) {
    case loopback::EngineFinding::busyEngine:
        // Never proven: perhaps an engine still starting, or at work for someone else. A
        // generation waits for it, and its failure to answer is retried as any engine's.
        return EngineProbe{loopback::EngineFinding::busyEngine,
                           Engine{endpoint, {}, EngineFamily::openAICompatible, true}, busyReason};
    case loopback::EngineFinding::notAnEngine:
        return rejected(endpoint, error.describe());
    default:
        break;
    }
    // Nothing usable is at the address, so the registry drops it. The entry in m_provenEngines
    // stays, unlike in rejected().
    m_registry.forget(endpoint.hostPort());
    qCDebug(lcLanguageModel).noquote() << "engine probe:" << error.describe();
    return EngineProbe{loopback::EngineFinding::nothing, std::nullopt, error.describe()};
}

// Gives an empty probe for an address that has not proved itself, so callers test `.engine`. The
// busy flag is set on a copy and the stored engine is unchanged. It locks m_mutex itself and is
// called without it held.
EngineProbe SystemLanguageModel::remembered(const Endpoint& endpoint, bool busy,
                                            const QString& reason) const
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_provenEngines.constFind(endpoint.hostPort());
    if (it == m_provenEngines.constEnd()) {
        return {};
    }
    Engine engine = *it;
    engine.busy = busy;
    return EngineProbe{busy ? loopback::EngineFinding::busyEngine : loopback::EngineFinding::engine,
                       engine, reason};
}

EngineProbe SystemLanguageModel::proven(const Engine& engine) const
{
    m_registry.noteAnswered(engine.endpoint.hostPort());
    const std::lock_guard lock(m_mutex);
    // insert() replaces the earlier entry for the address, so an engine restarted with another
    // model is remembered with the new one.
    m_provenEngines.insert(engine.endpoint.hostPort(), engine);
    return EngineProbe{loopback::EngineFinding::engine, engine, {}};
}

EngineProbe SystemLanguageModel::rejected(const Endpoint& endpoint, const QString& reason) const
{
    // The registry's memory of the address stays: the other engine layer may know it.
    const QString address = endpoint.hostPort();
    {
        // The inner block releases the mutex before the registry is called and the log is written.
        const std::lock_guard lock(m_mutex);
        m_provenEngines.remove(address);
    }
    // Probes repeat, so the message is logged only when the registry reports the rejection as new.
    // The prefix tells this layer's reasons from others in the shared registry.
    if (m_registry.isNewRejection(address, QStringLiteral("language model: ") + reason)) {
        qCInfo(lcLanguageModel).noquote()
            << "not a language-model engine at" << address << "(" + reason + ")";
    }
    return EngineProbe{loopback::EngineFinding::notAnEngine, std::nullopt, reason};
}

ModelAvailability SystemLanguageModel::availability() const
{
    // busyEngine() comes first because it sends no request, which gives a quick answer during a
    // generation; findEngine() may block for the probe timeouts. An engine that is only presumed
    // busy also counts as available.
    if (busyEngine() || findEngine()) {
        // The reason is only a filler here and means nothing while the flag is true.
        return ModelAvailability{true, ModelAvailability::UnavailableReason::noEngine};
    }
    return ModelAvailability{false, ModelAvailability::UnavailableReason::noEngine};
}

std::optional<Engine> SystemLanguageModel::lastEngine() const
{
    const std::lock_guard lock(m_mutex);
    // Returned as a copy made under the lock; empty until a generation has been answered.
    return m_last;
}

// Looks only at the registry and the proven engines, without network traffic. An address in use
// that this model has not proved is skipped.
std::optional<Engine> SystemLanguageModel::busyEngine() const
{
    for (const Endpoint& endpoint : m_options.endpoints) {
        if (m_registry.isInUse(endpoint.hostPort())) {
            if (EngineProbe busy = remembered(endpoint, true, {}); busy.engine) {
                return busy.engine;
            }
        }
    }
    return std::nullopt;
}

// Keeps its own copy of the engine but refers to the model, which must outlive it.
SystemLanguageModel::Generating::Generating(const SystemLanguageModel& model, const Engine& engine)
    : m_model(model), m_engine(engine), m_use(engine.endpoint, model.m_registry)
{}

SystemLanguageModel::Generating::~Generating() = default;

void SystemLanguageModel::Generating::answered()
{
    m_use.answered();
    // The engine may have been handed in as busy; its answer settles that, so lastEngine() reports
    // it as free. m_provenEngines is not touched here.
    m_engine.busy = false;
    const std::lock_guard lock(m_model.m_mutex);
    m_model.m_last = m_engine;
}

} // namespace ql::lm
