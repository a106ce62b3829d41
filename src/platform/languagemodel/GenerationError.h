#pragma once

#include "contracts/QuorumError.h"
// A cancelled generation ends with the loopback client's CancellationError.
#include "platform/loopback/CancellationError.h"

namespace ql::lm {

// An error of guided generation, reported by the engine or found in its answer. The context's
// debug description is the engine's own message (or ours, for an answer we could not use).
class GenerationError final : public PlatformError
{
public:
    enum class Kind
    {
        exceededContextWindowSize,
        assetsUnavailable,
        guardrailViolation,
        unsupportedGuide,
        unsupportedLanguageOrLocale,
        decodingFailure,
        rateLimited,
        concurrentRequests,
        refusal,
        // The answer stopped at its length limit before it was complete.
        incompleteAnswer,
    };

    GenerationError(Kind kind, QString debugDescription);

    Kind kind() const { return m_kind; }
    const QString& debugDescription() const { return m_debugDescription; }

private:
    Kind m_kind;
    QString m_debugDescription;
};

// "exceededContextWindowSize", ...
QString caseName(GenerationError::Kind kind);

} // namespace ql::lm
