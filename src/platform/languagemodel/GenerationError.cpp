/*
 * Names the kinds of generation error and builds the exception's text from that name and the
 * quoted description. The constructor passes the text to the PlatformError base, which is
 * initialised before the members, so the description is still intact there and is moved into its
 * member only afterwards.
 */
#include "GenerationError.h"

namespace ql::lm {

QString caseName(GenerationError::Kind kind)
{
    using K = GenerationError::Kind;
    // There is no default case, so a compiler that checks enum switches can point out a kind added
    // without a name here.
    switch (kind) {
    case K::exceededContextWindowSize:
        return QStringLiteral("exceededContextWindowSize");
    case K::assetsUnavailable:
        return QStringLiteral("assetsUnavailable");
    case K::guardrailViolation:
        return QStringLiteral("guardrailViolation");
    case K::unsupportedGuide:
        return QStringLiteral("unsupportedGuide");
    case K::unsupportedLanguageOrLocale:
        return QStringLiteral("unsupportedLanguageOrLocale");
    case K::decodingFailure:
        return QStringLiteral("decodingFailure");
    case K::rateLimited:
        return QStringLiteral("rateLimited");
    case K::concurrentRequests:
        return QStringLiteral("concurrentRequests");
    case K::refusal:
        return QStringLiteral("refusal");
    case K::incompleteAnswer:
        return QStringLiteral("incompleteAnswer");
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("unknown");
}

// The textual form names the kind and carries the debug description, like the error value of a
// platform framework would when interpolated.
GenerationError::GenerationError(Kind kind, QString debugDescription)
    : PlatformError(caseName(kind) + QLatin1String("(") + debugQuoted(debugDescription) +
                    QLatin1String(")")),
      m_kind(kind), m_debugDescription(std::move(debugDescription))
{}

} // namespace ql::lm
