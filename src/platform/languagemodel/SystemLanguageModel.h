#pragma once

#include "LoopbackHttp.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace ql::lm {

// One place a local engine may listen: a loopback address and a port.
struct Endpoint
{
    QHostAddress address;
    quint16 port = 0;

    QUrl url(const QString& path) const;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// An engine that answered, with the model it will be asked to use.
struct Engine
{
    Endpoint endpoint;
    QString modelID;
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
// Immutable after construction; its calls may run on several worker threads at once. Every call
// that talks to an engine blocks its (worker) thread and must never run on the GUI thread.
class SystemLanguageModel
{
public:
    struct Options
    {
        QList<Endpoint> endpoints;
        // Per endpoint, for the model listing.
        std::chrono::milliseconds probeTimeout{300};
        // A generation has no overall limit (a model on a CPU may take minutes), but one that
        // moves no byte for this long is abandoned.
        std::chrono::milliseconds stallTimeout{std::chrono::minutes(5)};
    };

    // 127.0.0.1 ports 8080 (llama.cpp), 11434 (Ollama) and 1234 (LM Studio), unless the
    // environment variable QL_LLM_ENDPOINTS lists others ("127.0.0.1:8080,[::1]:9000");
    // non-loopback entries in it are refused and logged.
    static Options defaultOptions();
    // "address:port" entries separated by commas or spaces; only literal loopback addresses are
    // kept, the other entries are returned in `refused`.
    static QList<Endpoint> parseEndpoints(const QString& text, QStringList* refused = nullptr);

    explicit SystemLanguageModel(Options options);

    const Options& options() const { return m_options; }

    // Probes the endpoints in order (GET /v1/models); the first that lists a model wins.
    std::optional<Engine> findEngine(const CancelCheck& cancelled = {}) const;
    // Available when an engine answers with a model; otherwise unavailable(noEngine).
    ModelAvailability availability() const;

private:
    Options m_options;
};

} // namespace ql::lm
