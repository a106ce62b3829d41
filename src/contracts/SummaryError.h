/*
 * Carries a failed summary generation as a kind with its details: a reason when the model is not
 * available, a message for generation and decoding failures, and an engine fault where one is
 * known. The factories decide which details go with which kind, and the accessors return defaults
 * for the rest.
 */
#pragma once

#include "QuorumError.h"
#include "SummaryAvailability.h"

namespace ql {

class SummaryError final : public QuorumError
{
public:
    enum class Kind
    {
        notAvailable,
        generationFailed,
        contextWindowExceeded,
        cancelled,
        decodingFailed
    };
    using Reason = SummaryAvailability::UnavailableReason;

    // The empty message leaves the reason as the only detail.
    static SummaryError notAvailable(Reason reason) { return {Kind::notAvailable, {}, reason}; }
    // `fault`: how the language-model engine failed, when it did.
    static SummaryError generationFailed(QString message, EngineFault fault = EngineFault::none)
    {
        SummaryError error{Kind::generationFailed, std::move(message)};
        // The constructor takes no fault, so it is set afterwards; errors from the other factories
        // keep EngineFault::none.
        error.m_fault = fault;
        return error;
    }
    static SummaryError contextWindowExceeded() { return {Kind::contextWindowExceeded}; }
    static SummaryError cancelled() { return {Kind::cancelled}; }
    static SummaryError decodingFailed(QString message)
    {
        return {Kind::decodingFailed, std::move(message)};
    }

    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; }
    // Meaningful only for notAvailable; the other kinds report the constructor's default,
    // modelNotReady.
    Reason reason() const { return m_reason; }
    EngineFault engineFault() const { return m_fault; }

    QString describe() const override;

    friend bool operator==(const SummaryError& a, const SummaryError& b)
    {
        // Unused fields hold the same defaults in every error of a kind, so two cancelled() errors
        // are equal, while generation failures with the same message but different faults are not.
        return a.m_kind == b.m_kind && a.m_message == b.m_message && a.m_reason == b.m_reason &&
               a.m_fault == b.m_fault;
    }

private:
    SummaryError(Kind kind, QString message = {}, Reason reason = Reason::modelNotReady)
        : m_kind(kind), m_message(std::move(message)), m_reason(reason)
    {}

    Kind m_kind;
    QString m_message;
    Reason m_reason;
    EngineFault m_fault = EngineFault::none;
};

} // namespace ql
