#pragma once

#include "LoopbackHttp.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <mutex>
#include <optional>

namespace ql::lm {

// One place a local engine may listen: a loopback address and a port.
struct Endpoint
{
    QHostAddress address;
    quint16 port = 0;

    QUrl url(const QString& path) const;
    // "127.0.0.1:8080", "[::1]:8080".
    QString hostPort() const;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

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

// An engine that answered, with the model it will be asked to use.
struct Engine
{
    Endpoint endpoint;
    QString modelID;
    EngineFamily family = EngineFamily::openAICompatible;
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
        // A generation has no overall limit (a model on a CPU may take minutes), but one that
        // moves no byte for this long, counted from the request or its last byte, is abandoned.
        // Engines that stream nothing while they read the prompt (llama.cpp's server, Ollama)
        // stay silent while they read the longest prompt: 9,724 tokens took Gemma 3 270M 6
        // minutes on a two-core machine loaded by parallel builds. A stopped engine closes the
        // connection and is noticed at once; only a hung one waits this out.
        std::chrono::milliseconds stallTimeout{std::chrono::minutes(15)};
        // The answer's length when the caller sets none. Engines default to "until the context
        // is full", which a small model that never closes its JSON fills for half an hour on a
        // CPU; minutes take well under a thousand tokens.
        int defaultMaximumResponseTokens = 2048;
    };

    // 127.0.0.1 ports 8080 (llama.cpp), 11434 (Ollama) and 1234 (LM Studio), after the engine
    // that QL_LLM_ENGINE_URL names ("http://127.0.0.1:41234", the one the engine script
    // started); or only those that QL_LLM_ENDPOINTS lists ("127.0.0.1:8080,[::1]:9000").
    // Non-loopback entries are refused and logged.
    static Options defaultOptions();
    // "address:port" entries separated by commas or spaces; only literal loopback addresses are
    // kept, the other entries are returned in `refused`.
    static QList<Endpoint> parseEndpoints(const QString& text, QStringList* refused = nullptr);

    explicit SystemLanguageModel(Options options);

    const Options& options() const { return m_options; }

    // Probes the endpoints in order (GET /v1/models); the first that lists a model wins.
    std::optional<Engine> findEngine(const CancelCheck& cancelled = {}) const;
    // Available when an engine answers with a model, or while a generation of ours runs (some
    // engines answer no probe until it ends); otherwise unavailable(noEngine).
    ModelAvailability availability() const;
    // The engine of the latest generation that got an answer, if any.
    std::optional<Engine> lastEngine() const;
    // The engine a generation of ours is waiting for now, if any (the latest one asked).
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
    };

private:
    Options m_options;
    mutable std::mutex m_mutex;
    mutable int m_generating = 0;         // guarded by m_mutex
    mutable std::optional<Engine> m_last; // guarded by m_mutex
    mutable std::optional<Engine> m_busy; // guarded by m_mutex; none while m_generating is 0
};

} // namespace ql::lm
