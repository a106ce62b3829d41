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
        break;
    }
    return QStringLiteral("OpenAI-compatible engine");
}

QUrl Endpoint::url(const QString& path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address.toString());
    url.setPort(port);
    url.setPath(path);
    return url;
}

QString Endpoint::hostPort() const
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

QList<Endpoint> SystemLanguageModel::parseEndpoints(const QString& text, QStringList* refused)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    static const QRegularExpression entry(
        QStringLiteral("^(\\[[^\\]]+\\]|[^:\\[\\]]+):(\\d{1,5})$"));
    QList<Endpoint> endpoints;
    for (const QString& item : text.split(separators, Qt::SkipEmptyParts)) {
        const auto match = entry.match(item);
        const uint port = match.hasMatch() ? match.captured(2).toUInt() : 0;
        if (!match.hasMatch() || port == 0 || port > 65535 || !isLoopbackHost(match.captured(1))) {
            if (refused) {
                refused->append(item);
            }
            continue;
        }
        QString host = match.captured(1);
        if (host.startsWith(QLatin1Char('['))) {
            host = host.mid(1, host.size() - 2);
        }
        endpoints.append(Endpoint{QHostAddress(host), quint16(port)});
    }
    return endpoints;
}

SystemLanguageModel::Options SystemLanguageModel::defaultOptions()
{
    Options options;
    const QString configured = qEnvironmentVariable("QL_LLM_ENDPOINTS");
    if (!configured.trimmed().isEmpty()) {
        QStringList refused;
        options.endpoints = parseEndpoints(configured, &refused);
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
                ? parseEndpoints(QStringLiteral("[%1]:%2").arg(url.host()).arg(url.port()))
                : QList<Endpoint>{};
        if (named.isEmpty()) {
            qCWarning(lcLanguageModel).noquote()
                << "ignoring QL_LLM_ENGINE_URL" << started << "(only http on loopback addresses)";
        } else {
            options.endpoints.removeAll(named.first());
            options.endpoints.prepend(named.first());
        }
    }
    return options;
}

SystemLanguageModel::SystemLanguageModel(Options options) : m_options(std::move(options))
{
    m_options.endpoints.removeIf(
        [](const Endpoint& e) { return !e.address.isLoopback() || e.port == 0; });
}

namespace {

// Each family names a different owner in its listing.
EngineFamily familyFromOwner(const QString& owner)
{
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
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    for (const QJsonValue& value : root.value(QLatin1String("data")).toArray()) {
        const QJsonObject model = value.toObject();
        const QString id = model.value(QLatin1String("id")).toString();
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

std::optional<Engine> SystemLanguageModel::findEngine(const CancelCheck& cancelled) const
{
    HttpLimits limits;
    limits.total = m_options.probeTimeout;
    limits.maxBodyBytes = 1024 * 1024;
    for (const Endpoint& endpoint : m_options.endpoints) {
        try {
            const HttpResponse response = sendToLoopback(endpoint.url(QStringLiteral("/v1/models")),
                                                         std::nullopt, limits, cancelled);
            if (response.status != 200) {
                qCDebug(lcLanguageModel)
                    << "engine probe" << endpoint.url({}) << "answered" << response.status;
                continue;
            }
            if (auto model = firstModel(response.body)) {
                return Engine{endpoint, model->id, model->family};
            }
            qCDebug(lcLanguageModel) << "engine probe" << endpoint.url({}) << "lists no model";
        } catch (const CancellationError&) {
            throw;
        } catch (const PlatformError& error) {
            qCDebug(lcLanguageModel).noquote() << "engine probe:" << error.describe();
        }
    }
    return std::nullopt;
}

ModelAvailability SystemLanguageModel::availability() const
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_generating > 0) {
            return ModelAvailability{true, ModelAvailability::UnavailableReason::noEngine};
        }
    }
    if (findEngine()) {
        return ModelAvailability{true, ModelAvailability::UnavailableReason::noEngine};
    }
    return ModelAvailability{false, ModelAvailability::UnavailableReason::noEngine};
}

std::optional<Engine> SystemLanguageModel::lastEngine() const
{
    const std::lock_guard lock(m_mutex);
    return m_last;
}

std::optional<Engine> SystemLanguageModel::busyEngine() const
{
    const std::lock_guard lock(m_mutex);
    return m_busy;
}

SystemLanguageModel::Generating::Generating(const SystemLanguageModel& model, const Engine& engine)
    : m_model(model), m_engine(engine)
{
    const std::lock_guard lock(m_model.m_mutex);
    ++m_model.m_generating;
    m_model.m_busy = m_engine;
}

SystemLanguageModel::Generating::~Generating()
{
    const std::lock_guard lock(m_model.m_mutex);
    if (--m_model.m_generating == 0) {
        m_model.m_busy.reset();
    }
}

void SystemLanguageModel::Generating::answered()
{
    const std::lock_guard lock(m_model.m_mutex);
    m_model.m_last = m_engine;
}

} // namespace ql::lm
