#pragma once

#include "SystemLanguageModel.h"

#include <QString>

#include <chrono>
#include <optional>

namespace ql::lm {

// How much an engine reads at once, and how many of its tokens a text takes.
//
// Asked of the engine itself where its family tells it: llama.cpp's server (GET /props), Ollama
// (POST /api/show: the model's trained context, which a request may claim with num_ctx), LM
// Studio (its model listing) and any engine whose /v1/models entry carries a context length.
// Tokens are counted by the engine where it offers it (llama.cpp's POST /tokenize,
// llama-cpp-python's POST /extras/tokenize/count), else estimated. Plain value; its calls block
// the (worker) thread while they ask the engine.
class EngineCapacity
{
public:
    // Asks `engine`, each request bounded by `timeout`; an engine that tells nothing has the
    // context `untold` (none when absent). Throws only CancellationError.
    static EngineCapacity of(const Engine& engine, const CancelCheck& cancelled = {},
                             std::optional<int> untold = std::nullopt,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // For tests and callers that know the engine's context already.
    EngineCapacity(Engine engine, std::optional<int> contextTokens, bool sizedPerRequest,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The tokens the engine reads at once (prompt and answer together), when it tells.
    std::optional<int> contextTokens() const { return m_contextTokens; }
    // The context is claimed per request (Ollama's num_ctx) up to contextTokens(); a request
    // that does not claim it gets the engine's small default.
    bool sizedPerRequest() const { return m_sizedPerRequest; }

    // The engine's count of `text`'s tokens, or estimateTokens() when it counts none.
    int countTokens(const QString& text, const CancelCheck& cancelled = {}) const;

    // A conservative estimate without the engine: a token per character of the scripts written
    // without spaces (Han, kana, Hangul, full-width forms), a token per three characters of
    // other text, rounded up.
    static int estimateTokens(const QString& text);

private:
    Engine m_engine;
    std::optional<int> m_contextTokens;
    bool m_sizedPerRequest = false;
    std::chrono::milliseconds m_timeout;
};

} // namespace ql::lm
