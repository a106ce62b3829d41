#pragma once

#include "platform/loopback/Endpoint.h"
#include "platform/loopback/EngineFinding.h"
#include "platform/loopback/EnginesInUse.h"
#include "platform/loopback/LoopbackHttp.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <mutex>
#include <optional>

namespace ql::lm {

// The layer's requests go through the loopback client; its types are part of this layer's API.
using loopback::CancelCheck;
using loopback::Endpoint;
using loopback::HttpLimits;
using loopback::HttpResponse;

// Engine families differ in how a JSON schema is given to constrain the answer: llama.cpp's
// servers take it inside a "json_object" response format, the others in OpenAI's "json_schema"
// form.
enum class EngineFamily
{
    llamaCppServer, // llama.cpp's llama-server
    llamaCppPython, // llama-cpp-python's server
    ollama,
    lmStudio,
    openAICompatible, // any other engine speaking the OpenAI chat API
};

// "llama.cpp server", "llama-cpp-python", "Ollama", "LM Studio", "OpenAI-compatible engine".
QString familyName(EngineFamily family);

// An engine that proved itself, with the model it will be asked to use.
struct Engine
{
    Endpoint endpoint;
    QString modelID; // empty when the engine lists none (it answered a completion instead)
    EngineFamily family = EngineFamily::openAICompatible;
    // Working now (for us, or for someone else after it answered us): it answers no probe
    // until it is done, but it is there, and a generation waits for it.
    bool busy = false;

    friend bool operator==(const Engine&, const Engine&) = default;
};

// What one endpoint turned out to be, and why (for the log).
struct EngineProbe
{
    loopback::EngineFinding finding = loopback::EngineFinding::nothing;
    std::optional<Engine> engine; // set for engine and busyEngine
    QString reason;
};

struct ModelAvailability
{
    enum class UnavailableReason
    {
        deviceNotEligible,
        appleIntelligenceNotEnabled,
        modelNotReady,
        noEngine
    };

    bool available = false;
    UnavailableReason reason = UnavailableReason::noEngine; // meaningful only when unavailable
};

// The local language model: whichever OpenAI-compatible engine (llama.cpp's server, Ollama,
// LM Studio) answers first on the probed loopback endpoints, with the first model it lists.
// Thread-safe: its calls may run on several worker threads at once. Every call that talks to an
// engine blocks its (worker) thread and must never run on the GUI thread.
class SystemLanguageModel
{
public:
    struct Options
    {
        QList<Endpoint> endpoints;
        // Per endpoint, for the model listing.
        std::chrono::milliseconds probeTimeout{300};
        // For the one-token completion that proves an engine which lists no model.
        std::chrono::milliseconds completionProofTimeout{std::chrono::seconds(10)};
        // A generation has no overall limit (a model on a CPU may take minutes), but one that
        // moves no byte for this long, counted from the request or its last byte, is abandoned.
        // Engines that stream nothing while they read the prompt (llama.cpp's server, Ollama)
        // stay silent while they read the longest prompt: 9,724 tokens took Gemma 3 270M 6
        // minutes on a two-core machine loaded by parallel builds. A stopped engine closes the
        // connection and is noticed at once; only a hung one waits this out.
        std::chrono::milliseconds stallTimeout{std::chrono::minutes(15)};
        // A generation as a whole ends within this much, plus generationTimePerThousandChars
        // for each thousand characters of its prompt, or fails: an engine that keeps sending
        // yet never finishes is given up visibly. Reading a prompt and writing the minutes took
        // Gemma 3 270M about 6 minutes for 9,700 tokens on a loaded two-core machine: 15 minutes
        // for such a prompt, 5.6 for a two-minute meeting's.
        std::chrono::milliseconds generationTimeBase{std::chrono::minutes(5)};
        std::chrono::milliseconds generationTimePerThousandChars{std::chrono::minutes(1)};
        // The answer's length when the caller sets none. Engines default to "until the context
        // is full", which a small model that never closes its JSON fills for half an hour on a
        // CPU; minutes take well under a thousand tokens.
        int defaultMaximumResponseTokens = 2048;
        // The context an engine was started with, for an engine that does not tell it
        // (llama-cpp-python's server): the engine script's, from QL_LLM_ENGINE_CONTEXT.
        std::optional<Endpoint> startedEngine;
        std::optional<int> startedEngineContextTokens;
    };

    // 127.0.0.1 ports 8080 (llama.cpp), 11434 (Ollama) and 1234 (LM Studio), after the engine
    // that QL_LLM_ENGINE_URL names ("http://127.0.0.1:41234", the one the engine script
    // started, whose context QL_LLM_ENGINE_CONTEXT may give in tokens); or only those that
    // QL_LLM_ENDPOINTS lists ("127.0.0.1:8080,[::1]:9000"). Non-loopback entries are refused and
    // logged.
    static Options defaultOptions();
    // Keeps its engines in use in `registry` (the process's one unless told otherwise).
    explicit SystemLanguageModel(
        Options options, loopback::EnginesInUse& registry = loopback::EnginesInUse::process());

    const Options& options() const { return m_options; }

    // Probes the endpoints in order; the first engine that proved itself wins, busy or not (a
    // generation waits for a busy one rather than giving up); failing that, the first that only
    // timed out.
    std::optional<Engine> findEngine(const CancelCheck& cancelled = {}) const;
    // What is at `endpoint`: an engine proves itself by listing a model (GET /v1/models) or, when
    // it lists none, by answering a one-token completion. One that this process is using now is
    // busy without being asked. A question that times out finds a busy engine, proven before or
    // not (a new one with no model named): a generation waits for it. A refused connection is
    // nothing; anything that answers otherwise than an engine is not an engine, logged once per
    // address and reason. Holds no lock while it waits for an answer.
    EngineProbe probe(const Endpoint& endpoint, const CancelCheck& cancelled = {}) const;
    // Available when an engine answers or is busy; otherwise unavailable(noEngine).
    ModelAvailability availability() const;
    // The engine of the latest generation that got an answer, if any.
    std::optional<Engine> lastEngine() const;
    // The first engine of ours that a generation is waiting for now, if any.
    std::optional<Engine> busyEngine() const;

    // Held by a generation while it waits for its engine.
    class Generating
    {
    public:
        Generating(const SystemLanguageModel& model, const Engine& engine);
        ~Generating();
        Generating(const Generating&) = delete;
        Generating& operator=(const Generating&) = delete;
        // The engine answered.
        void answered();

    private:
        const SystemLanguageModel& m_model;
        Engine m_engine;
        loopback::EngineUse m_use;
    };

private:
    EngineProbe proveByCompletion(const Endpoint& endpoint, const CancelCheck& cancelled) const;
    EngineProbe remembered(const Endpoint& endpoint, bool busy, const QString& reason) const;
    EngineProbe proven(const Engine& engine) const;
    EngineProbe rejected(const Endpoint& endpoint, const QString& reason) const;
    // What a question that failed in transport found (the rule both engine kinds follow).
    EngineProbe failed(const Endpoint& endpoint, const loopback::LoopbackError& error,
                       const QString& busyReason) const;

    Options m_options;
    loopback::EnginesInUse& m_registry;
    mutable std::mutex m_mutex;
    mutable std::optional<Engine> m_last;           // guarded by m_mutex
    mutable QHash<QString, Engine> m_provenEngines; // by address; guarded by m_mutex
};

} // namespace ql::lm
