#pragma once

#include "contracts/QuorumError.h"

namespace ql {

// Thrown by work that stopped because its caller asked it to: a background task whose stop token
// fired, or a request to a local engine aborted by its cancel check. Callers map it to their own
// "cancelled" outcome. Deliberately not a PlatformError, so that handlers of engine failures
// never mistake a cancellation for one.
class CancellationError final : public QuorumError
{
public:
    QString describe() const override { return QStringLiteral("CancellationError()"); }
};

} // namespace ql
