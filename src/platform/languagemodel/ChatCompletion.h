#pragma once

#include "GenerationSchema.h"
#include "platform/loopback/LoopbackHttp.h"
#include "SystemLanguageModel.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace ql::lm {

// Sampling settings; an unset value leaves the engine's default.
struct GenerationOptions
{
    std::optional<double> temperature;
    std::optional<int> maximumResponseTokens;
    // The context the request needs (prompt and answer), claimed from engines whose context is
    // sized per request (Ollama's num_ctx); others read with the context they were started with.
    std::optional<int> contextTokens;
};

// The text placed between a prompt and the schema when the schema is included in the prompt.
extern const QString kSchemaInPromptLead;

// The body of POST /v1/chat/completions: the instructions as the system message, the prompt
// (followed by the schema when `includeSchemaInPrompt`) as the one user message, the schema as
// the structured-output format in the form the engine family honours, a streamed answer, and
// only the options that are set.
QByteArray chatRequestBody(EngineFamily family, const QString& modelID, const QString& instructions,
                           const QString& prompt, const GenerationSchema& schema,
                           bool includeSchemaInPrompt, const GenerationOptions& options);

// The body of Ollama's native POST /api/chat: the same messages, the schema as "format", a
// single answer, and the options as Ollama's (num_ctx, num_predict, temperature). Its
// OpenAI-compatible endpoint cannot carry num_ctx, and without it Ollama silently drops the
// start of a prompt longer than its small default context.
QByteArray ollamaChatBody(const QString& modelID, const QString& instructions,
                          const QString& prompt, const GenerationSchema& schema,
                          bool includeSchemaInPrompt, const GenerationOptions& options);

// The generated object of an Ollama /api/chat answer; errors as generatedContent's.
QJsonObject ollamaGeneratedContent(const HttpResponse& response);

// The generated object of an engine's answer (a JSON body or an event stream). Throws
// GenerationError for what the engine reported (context full, rate limited, model missing or
// loading, refusal, content filter) and for an answer that is not one JSON object
// (decodingFailure); PlatformError for any other HTTP failure.
QJsonObject generatedContent(const HttpResponse& response);

} // namespace ql::lm
