#pragma once

#include "contracts/QuorumError.h"

namespace ql {

// Thrown by a background task that stopped because its cancellation was requested (its stop
// token fired). Callers map it to their own "cancelled" outcome.
class CancellationError final : public QuorumError
{
public:
    QString describe() const override { return QStringLiteral("CancellationError()"); }
};

} // namespace ql
