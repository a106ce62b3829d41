/*
 * Sends one prompt with its schema to a local engine and returns the object it generated. The
 * first respond() finds an engine and hands over to the second, which fills in the answer length,
 * builds the body, derives the time limits, posts the request and has the answer parsed. The
 * session itself is not changed by a request; what is remembered of the engine goes into the
 * shared model through Generating.
 */
#include "LanguageModelSession.h"

#include "GenerationError.h"
#include "LanguageModelLog.h"

#include <QElapsedTimer>

namespace ql::lm {

LanguageModelSession::LanguageModelSession(std::shared_ptr<const SystemLanguageModel> model,
                                           QString instructions)
    : m_model(std::move(model)), m_instructions(std::move(instructions))
{}

QJsonObject LanguageModelSession::respond(const QString& prompt, const GenerationSchema& schema,
                                          bool includeSchemaInPrompt,
                                          const GenerationOptions& options,
                                          const CancelCheck& cancelled)
{
    const std::optional<Engine> engine = m_model->findEngine(cancelled);
    if (!engine) {
        throw GenerationError(GenerationError::Kind::assetsUnavailable,
                              QStringLiteral("No local language engine answered with a model."));
    }
    return respond(*engine, prompt, schema, includeSchemaInPrompt, options, cancelled);
}

QJsonObject LanguageModelSession::respond(const Engine& engine, const QString& prompt,
                                          const GenerationSchema& schema,
                                          bool includeSchemaInPrompt,
                                          const GenerationOptions& options,
                                          const CancelCheck& cancelled)
{
    GenerationOptions sent = options;
    // The caller's options stay untouched; only the copy gets the default length, so an answer has
    // a limit even if none was asked for.
    if (!sent.maximumResponseTokens) {
        sent.maximumResponseTokens = m_model->options().defaultMaximumResponseTokens;
    }
    // Ollama's OpenAI-compatible endpoint ignores num_ctx; its own chat API carries it.
    const bool native = engine.family == EngineFamily::ollama;
    // `native` picks the body here and the path and the answer's reader below; the three must
    // agree, as the two APIs differ in format.
    const QByteArray body = native ? ollamaChatBody(engine.modelID, m_instructions, prompt, schema,
                                                    includeSchemaInPrompt, sent)
                                   : chatRequestBody(engine.family, engine.modelID, m_instructions,
                                                     prompt, schema, includeSchemaInPrompt, sent);
    HttpLimits limits;
    const SystemLanguageModel::Options& modelOptions = m_model->options();
    limits.stall = modelOptions.stallTimeout;
    // The limit grows with the prompt: 12000 characters add twelve times the per-thousand
    // allowance to the base. Instructions and schema do not count towards it.
    limits.total =
        modelOptions.generationTimeBase +
        std::chrono::duration_cast<std::chrono::milliseconds>(
            modelOptions.generationTimePerThousandChars * (double(prompt.size()) / 1000));
    qCInfo(lcLanguageModel).noquote()
        << "generating with" << engine.modelID << "on" << familyName(engine.family) << "at"
        << engine.endpoint.url({}).toString() << "(" << body.size() << "bytes of request)";
    QElapsedTimer clock;
    clock.start();
    // Lives from before the request until this function returns or throws, so that a probe made
    // meanwhile can see the address as in use.
    SystemLanguageModel::Generating generating(*m_model, engine);
    const HttpResponse response = loopback::sendToLoopback(
        engine.endpoint.url(native ? QStringLiteral("/api/chat")
                                   : QStringLiteral("/v1/chat/completions")),
        body, limits, cancelled);
    qCInfo(lcLanguageModel).noquote()
        << "engine answered" << response.status << "after" << clock.elapsed() << "ms";
    // Called for any HTTP status and before the body is parsed: an error answer still shows that
    // the engine is there. If the request throws, this is skipped and the last engine stays as it
    // was.
    generating.answered();
    return native ? ollamaGeneratedContent(response) : generatedContent(response);
}

} // namespace ql::lm
