#pragma once

#include "contracts/QuorumError.h"

namespace ql {

// Thrown by a recogniser when the engine failed for good on one piece of the input (after its
// retries): everything reported before it is valid, nothing from `startSec` on was recognised.
// `startSec` is in seconds from the first sample fed; `message` is the engine's failure and
// `fault` how the engine failed.
class SpeechPieceError final : public QuorumError
{
public:
    SpeechPieceError(double startSec, QString message, EngineFault fault = EngineFault::none)
        : m_startSec(startSec), m_message(std::move(message)), m_fault(fault)
    {}

    double startSec() const { return m_startSec; }
    const QString& message() const { return m_message; }
    EngineFault engineFault() const { return m_fault; }
    QString describe() const override { return m_message; }

private:
    double m_startSec;
    QString m_message;
    EngineFault m_fault;
};

} // namespace ql
