#include "SystemLanguageModel.h"

#include "GenerationError.h"
#include "LanguageModelLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace ql::lm {

QUrl Endpoint::url(const QString& path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address.toString());
    url.setPort(port);
    url.setPath(path);
    return url;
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
    return options;
}

SystemLanguageModel::SystemLanguageModel(Options options) : m_options(std::move(options))
{
    m_options.endpoints.removeIf(
        [](const Endpoint& e) { return !e.address.isLoopback() || e.port == 0; });
}

namespace {

// The first model id of an OpenAI-style listing ({"data":[{"id":...}, ...]}); Ollama's own
// listing ({"models":[{"name":...}]}) is accepted too.
std::optional<QString> firstModel(const QByteArray& body)
{
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    for (const QJsonValue& model : root.value(QLatin1String("data")).toArray()) {
        const QString id = model.toObject().value(QLatin1String("id")).toString();
        if (!id.isEmpty()) {
            return id;
        }
    }
    for (const QJsonValue& model : root.value(QLatin1String("models")).toArray()) {
        const QString name = model.toObject().value(QLatin1String("name")).toString();
        if (!name.isEmpty()) {
            return name;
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
                return Engine{endpoint, *model};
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
    if (findEngine()) {
        return ModelAvailability{true, ModelAvailability::UnavailableReason::noEngine};
    }
    return ModelAvailability{false, ModelAvailability::UnavailableReason::noEngine};
}

} // namespace ql::lm
