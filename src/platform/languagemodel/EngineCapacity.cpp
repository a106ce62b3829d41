/*
 * Asks an engine over loopback HTTP how many tokens it reads at once and how many a text takes.
 * of() puts the question that fits the engine's family, then tries the /v1/models listing, then
 * takes the caller's `untold` value, and keeps the result in a plain value. countTokens() uses the
 * engine's tokenizer for the two llama.cpp families and falls back to estimateTokens(). Requests
 * go through askJson(), which turns a failed one into an empty optional, so each step can simply
 * try the next source.
 */
#include "EngineCapacity.h"

#include "LanguageModelLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ql::lm {
namespace {

// With a body this is a POST, without one a GET. A status other than 200, a body that is not a
// JSON object and a LoopbackError all give nullopt, so callers cannot tell them apart;
// cancellation still leaves as an exception.
std::optional<QJsonObject> askJson(const Engine& engine, const QString& path,
                                   const std::optional<QByteArray>& body,
                                   std::chrono::milliseconds timeout, const CancelCheck& cancelled)
{
    HttpLimits limits;
    limits.total = timeout;
    limits.maxBodyBytes = 4 * 1024 * 1024;
    try {
        const HttpResponse response =
            loopback::sendToLoopback(engine.endpoint.url(path), body, limits, cancelled);
        if (response.status != 200) {
            return std::nullopt;
        }
        const QJsonDocument document = QJsonDocument::fromJson(response.body);
        if (!document.isObject()) {
            return std::nullopt;
        }
        return document.object();
    } catch (const loopback::LoopbackError& error) {
        qCDebug(lcLanguageModel).noquote() << path << "unanswered:" << error.describe();
        return std::nullopt;
    }
}

// toInt(0) yields 0 for a missing, non-numeric or fractional value, so these end as nullopt
// together with zero and negative numbers.
std::optional<int> positive(const QJsonValue& value)
{
    const int number = value.toInt(0);
    return number > 0 ? std::optional<int>(number) : std::nullopt;
}

// llama.cpp's server: {"default_generation_settings":{"n_ctx":...}} (older: top-level n_ctx).
std::optional<int> llamaServerContext(const QJsonObject& props)
{
    // A missing nested object reads as an empty one, so the chain needs no checks: {"n_ctx":4096}
    // fails here and is found by the top-level lookup below.
    if (auto n = positive(props.value(QLatin1String("default_generation_settings"))
                              .toObject()
                              .value(QLatin1String("n_ctx")))) {
        return n;
    }
    return positive(props.value(QLatin1String("n_ctx")));
}

// Ollama's /api/show: model_info["<architecture>.context_length"].
std::optional<int> ollamaContext(const QJsonObject& show)
{
    const QJsonObject info = show.value(QLatin1String("model_info")).toObject();
    const QString architecture = info.value(QLatin1String("general.architecture")).toString();
    // With "general.architecture" set to "llama", the key read is "llama.context_length".
    if (!architecture.isEmpty()) {
        if (auto n = positive(info.value(architecture + QLatin1String(".context_length")))) {
            return n;
        }
    }
    // Without a usable architecture the first key with this suffix decides, even when its value is
    // not positive; later keys are not tried.
    for (auto it = info.constBegin(); it != info.constEnd(); ++it) {
        if (it.key().endsWith(QLatin1String(".context_length"))) {
            return positive(it.value());
        }
    }
    return std::nullopt;
}

// A model entry that carries its context: LM Studio's loaded or maximum context, llama.cpp's
// "meta", or a plain context_length.
std::optional<int> listedContext(const QJsonObject& model)
{
    // The order matters: a model loaded with 4096 tokens that could take 131072 must report 4096,
    // because that is what it can read now.
    for (const char* key : {"loaded_context_length", "context_length", "max_context_length"}) {
        if (auto n = positive(model.value(QLatin1String(key)))) {
            return n;
        }
    }
    return positive(model.value(QLatin1String("meta")).toObject().value(QLatin1String("n_ctx")));
}

std::optional<int> modelListContext(const Engine& engine, const QString& path,
                                    std::chrono::milliseconds timeout, const CancelCheck& cancelled)
{
    const auto listing = askJson(engine, path, std::nullopt, timeout, cancelled);
    if (!listing) {
        return std::nullopt;
    }
    for (const QJsonValue& value : listing->value(QLatin1String("data")).toArray()) {
        const QJsonObject model = value.toObject();
        // The id must match exactly, and the first match settles the answer even if that entry
        // carries no context.
        if (model.value(QLatin1String("id")).toString() == engine.modelID) {
            return listedContext(model);
        }
    }
    return std::nullopt;
}

} // namespace

EngineCapacity::EngineCapacity(Engine engine, std::optional<int> contextTokens,
                               bool sizedPerRequest, std::chrono::milliseconds timeout)
    : m_engine(std::move(engine)), m_contextTokens(contextTokens),
      m_sizedPerRequest(sizedPerRequest), m_timeout(timeout)
{}

EngineCapacity EngineCapacity::of(const Engine& engine, const CancelCheck& cancelled,
                                  std::optional<int> untold, std::chrono::milliseconds timeout)
{
    std::optional<int> context;
    bool perRequest = false;
    switch (engine.family) {
    case EngineFamily::ollama:
        if (const auto show =
                askJson(engine, QStringLiteral("/api/show"),
                        QJsonDocument(QJsonObject{{QStringLiteral("model"), engine.modelID}})
                            .toJson(QJsonDocument::Compact),
                        timeout, cancelled)) {
            context = ollamaContext(*show);
        }
        // Set even when /api/show gave nothing, since the context is still sized by the request.
        perRequest = true;
        break;
    case EngineFamily::llamaCppServer:
    case EngineFamily::openAICompatible:
        // openAICompatible is also the family of engines whose owner was not recognised, so /props
        // is worth a try; an engine without it leaves the context empty.
        if (const auto props =
                askJson(engine, QStringLiteral("/props"), std::nullopt, timeout, cancelled)) {
            context = llamaServerContext(*props);
        }
        break;
    case EngineFamily::lmStudio:
        context = modelListContext(engine, QStringLiteral("/api/v0/models"), timeout, cancelled);
        break;
    case EngineFamily::llamaCppPython:
        break;
    }
    // This second request has its own timeout, so with the default of 5 seconds an engine that
    // answers neither can hold the thread for about 10.
    if (!context) {
        context = modelListContext(engine, QStringLiteral("/v1/models"), timeout, cancelled);
    }
    if (!context) {
        context = untold;
    }
    qCInfo(lcLanguageModel).noquote()
        << familyName(engine.family) << engine.modelID << "context:"
        << (context ? QString::number(*context) + QStringLiteral(" tokens")
                    : QStringLiteral("not told"))
        << (perRequest ? "(claimed per request)" : "");
    return EngineCapacity(engine, context, perRequest, timeout);
}

int EngineCapacity::countTokens(const QString& text, const CancelCheck& cancelled) const
{
    std::optional<QJsonObject> answer;
    switch (m_engine.family) {
    case EngineFamily::llamaCppServer:
        answer = askJson(m_engine, QStringLiteral("/tokenize"),
                         QJsonDocument(QJsonObject{{QStringLiteral("content"), text}})
                             .toJson(QJsonDocument::Compact),
                         m_timeout, cancelled);
        // An empty array is a valid count of 0; an answer without the array goes on to the
        // estimate.
        if (answer && answer->value(QLatin1String("tokens")).isArray()) {
            return int(answer->value(QLatin1String("tokens")).toArray().size());
        }
        break;
    case EngineFamily::llamaCppPython:
        answer = askJson(m_engine, QStringLiteral("/extras/tokenize/count"),
                         QJsonDocument(QJsonObject{{QStringLiteral("input"), text},
                                                   {QStringLiteral("model"), m_engine.modelID}})
                             .toJson(QJsonDocument::Compact),
                         m_timeout, cancelled);
        if (answer) {
            // A count of 0 is dropped by positive() and the text is estimated instead, which also
            // gives 0 for empty text.
            if (auto n = positive(answer->value(QLatin1String("count")))) {
                return *n;
            }
        }
        break;
    case EngineFamily::ollama:
    case EngineFamily::lmStudio:
    case EngineFamily::openAICompatible:
        break;
    }
    return estimateTokens(text);
}

// For "Hello, 世界" there are 7 other characters and 2 dense ones: 2 + (7 + 2) / 3 = 5 tokens.
int EngineCapacity::estimateTokens(const QString& text)
{
    qsizetype dense = 0;
    qsizetype other = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t code = text.at(i).unicode();
        // A surrogate pair is joined so that it counts as one character and can reach the 0x20000
        // test; taken singly, its halves would both count as other text. An emoji such as U+1F600
        // lies below that bound and counts as other text.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size()) {
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        const bool withoutSpaces = (code >= 0x2E80 && code <= 0x9FFF) || // CJK, kana
                                   (code >= 0xAC00 && code <= 0xD7AF) || // Hangul
                                   (code >= 0xF900 && code <= 0xFAFF) || // compatibility Han
                                   (code >= 0xFF00 && code <= 0xFFEF) || // full-width forms
                                   code >= 0x20000;                      // Han extensions
        ++(withoutSpaces ? dense : other);
    }
    // Adding 2 before the division rounds up: 1 to 3 other characters cost one token, 4 cost two,
    // and none cost nothing.
    return int(dense + (other + 2) / 3);
}

} // namespace ql::lm
