#pragma once

#include "ChatCompletion.h"
#include "GenerationSchema.h"
#include "platform/loopback/LoopbackHttp.h"
#include "SystemLanguageModel.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace ql::lm {

// A conversation with the local model under fixed instructions.
//
// Every respond() sends the instructions and that one prompt, and nothing of earlier exchanges:
// a session reused for unrelated requests (one meeting after another) must not carry one
// request's text into the next answer. Not thread-safe: one owner thread (a service executor)
// calls it. respond() blocks that worker thread while the engine works.
class LanguageModelSession
{
public:
    LanguageModelSession(std::shared_ptr<const SystemLanguageModel> model, QString instructions);

    const QString& instructions() const { return m_instructions; }

    // Guided generation: finds the engine, sends the prompt with the schema as the structured
    // output format (and in the prompt when `includeSchemaInPrompt`), and returns the generated
    // object. Unset options are the engine's defaults, except the answer's length (the model's
    // defaultMaximumResponseTokens; an answer cut off there is incompleteAnswer).
    // Throws GenerationError (assetsUnavailable when no engine answers), PlatformError
    // for transport and HTTP failures, CancellationError when `cancelled` turns true.
    QJsonObject respond(const QString& prompt, const GenerationSchema& schema,
                        bool includeSchemaInPrompt, const GenerationOptions& options,
                        const CancelCheck& cancelled = {});
    // The same with the engine the caller found (one engine for all requests of a job).
    QJsonObject respond(const Engine& engine, const QString& prompt, const GenerationSchema& schema,
                        bool includeSchemaInPrompt, const GenerationOptions& options,
                        const CancelCheck& cancelled = {});

private:
    std::shared_ptr<const SystemLanguageModel> m_model;
    QString m_instructions;
};

} // namespace ql::lm
