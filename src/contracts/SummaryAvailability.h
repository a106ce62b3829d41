#pragma once

#include <QHashFunctions>
#include <QString>

namespace ql {

// Whether the language model can be used now.
struct SummaryAvailability
{
    enum class Kind
    {
        available,
        unavailable
    };
    enum class UnavailableReason
    {
        deviceNotEligible,
        appleIntelligenceNotEnabled,
        modelNotReady,
        unsupportedOS
    };

    static SummaryAvailability available()
    {
        return {Kind::available, UnavailableReason::modelNotReady};
    }
    static SummaryAvailability unavailable(UnavailableReason reason)
    {
        return {Kind::unavailable, reason};
    }

    Kind kind = Kind::available;
    UnavailableReason reason = UnavailableReason::modelNotReady; // meaningful only when unavailable

    bool isAvailable() const { return kind == Kind::available; }

    friend bool operator==(const SummaryAvailability& a, const SummaryAvailability& b)
    {
        return a.kind == b.kind && (a.kind == Kind::available || a.reason == b.reason);
    }
};

// The case name alone, for example "modelNotReady".
QString caseName(SummaryAvailability::UnavailableReason reason);
// The fully qualified form used inside error payloads:
// "Contracts.SummaryAvailability.UnavailableReason.modelNotReady".
QString qualifiedName(SummaryAvailability::UnavailableReason reason);

inline size_t qHash(const SummaryAvailability& a, size_t seed = 0)
{
    return a.isAvailable() ? qHashMulti(seed, int(a.kind))
                           : qHashMulti(seed, int(a.kind), int(a.reason));
}

} // namespace ql
