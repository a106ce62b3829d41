/*
 * Models the stage a capture has reached as a kind plus the times, reason or error that go with
 * it. States are built through the static factories, since the constructor taking a kind is
 * private, and have no setters; a change of stage is a new value assigned over the old one.
 * Readers check kind() before touching a payload accessor.
 */
#pragma once

#include "AudioCaptureError.h"

#include <QDateTime>

#include <optional>

namespace ql {

enum class InterruptionReason
{
    engineConfigurationChanged,
    systemWillSleep,
    audioFlowStalled
};

QString caseName(InterruptionReason reason);

// Where a capture stands. Payload fields are meaningful only for the cases that carry them.
class CaptureState
{
public:
    enum class Kind
    {
        idle,
        preparing,
        recording,
        paused,
        finalizing,
        failed,
        interrupted
    };

    // Gives the same state as idle(), through the member defaults below.
    CaptureState() = default;
    static CaptureState idle() { return CaptureState(Kind::idle); }
    static CaptureState preparing() { return CaptureState(Kind::preparing); }
    static CaptureState recording(QDateTime startedAt);
    static CaptureState paused(QDateTime startedAt, QDateTime pausedAt);
    static CaptureState finalizing() { return CaptureState(Kind::finalizing); }
    static CaptureState failed(AudioCaptureError error);
    static CaptureState interrupted(InterruptionReason reason, QDateTime startedAt,
                                    QDateTime interruptedAt);

    Kind kind() const { return m_kind; }
    const QDateTime& startedAt() const { return m_startedAt; }
    const QDateTime& pausedAt() const { return m_pausedAt; }
    const QDateTime& interruptedAt() const { return m_interruptedAt; }
    InterruptionReason reason() const { return m_reason; }
    // Present exactly for failed.
    const std::optional<AudioCaptureError>& error() const { return m_error; }

    // Debugging text such as "recording(startedAt: 2024-01-01T10:00:00Z)", for logs.
    QString debugDescription() const;

    friend bool operator==(const CaptureState& a, const CaptureState& b);

private:
    explicit CaptureState(Kind kind) : m_kind(kind) {}

    Kind m_kind = Kind::idle;
    QDateTime m_startedAt;
    QDateTime m_pausedAt;
    QDateTime m_interruptedAt;
    // A filler for kinds other than interrupted: reason() returns this value for a recording state
    // too, so it says nothing there.
    InterruptionReason m_reason = InterruptionReason::engineConfigurationChanged;
    std::optional<AudioCaptureError> m_error;
};

// Takes only the payload of the current kind into account, in step with operator==.
size_t qHash(const CaptureState& s, size_t seed = 0);

} // namespace ql
