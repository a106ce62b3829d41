/*
 * Implements the payload-carrying factories of CaptureState, its equality, hash and log text, and
 * the case names of two enums. Each factory sets the kind and just the fields that belong to it,
 * and the functions below switch on that kind to decide which fields to read. Equality and hash
 * must pick the same fields for a kind, so a new payload has to be added to the factory, both of
 * these and the log text together.
 */
#include "CaptureState.h"

#include "AudioAuthorizationStatus.h"

namespace ql {

CaptureState CaptureState::recording(QDateTime startedAt)
{
    CaptureState s(Kind::recording);
    s.m_startedAt = std::move(startedAt);
    return s;
}

CaptureState CaptureState::paused(QDateTime startedAt, QDateTime pausedAt)
{
    CaptureState s(Kind::paused);
    s.m_startedAt = std::move(startedAt);
    s.m_pausedAt = std::move(pausedAt);
    return s;
}

CaptureState CaptureState::failed(AudioCaptureError error)
{
    // The one place that fills m_error; the hash and the log text dereference it for this kind
    // without checking.
    CaptureState s(Kind::failed);
    s.m_error = std::move(error);
    return s;
}

CaptureState CaptureState::interrupted(InterruptionReason reason, QDateTime startedAt,
                                       QDateTime interruptedAt)
{
    CaptureState s(Kind::interrupted);
    s.m_reason = reason;
    s.m_startedAt = std::move(startedAt);
    s.m_interruptedAt = std::move(interruptedAt);
    return s;
}

bool operator==(const CaptureState& a, const CaptureState& b)
{
    // Once the kinds match, one switch on a.m_kind serves both sides.
    if (a.m_kind != b.m_kind) {
        return false;
    }
    switch (a.m_kind) {
    case CaptureState::Kind::recording:
        return a.m_startedAt == b.m_startedAt;
    case CaptureState::Kind::paused:
        return a.m_startedAt == b.m_startedAt && a.m_pausedAt == b.m_pausedAt;
    case CaptureState::Kind::failed:
        return a.m_error == b.m_error;
    case CaptureState::Kind::interrupted:
        return a.m_reason == b.m_reason && a.m_startedAt == b.m_startedAt &&
               a.m_interruptedAt == b.m_interruptedAt;
    // idle, preparing and finalizing carry no payload, so equal kinds mean equal states. A new
    // kind with payload would land here and compare equal whatever its fields hold.
    default:
        return true;
    }
}

size_t qHash(const CaptureState& s, size_t seed)
{
    // Hashes the fields that operator== compares for the kind, so equal states get equal hashes.
    switch (s.kind()) {
    case CaptureState::Kind::recording:
        return qHashMulti(seed, int(s.kind()), s.startedAt());
    case CaptureState::Kind::paused:
        return qHashMulti(seed, int(s.kind()), s.startedAt(), s.pausedAt());
    case CaptureState::Kind::failed:
        return qHashMulti(seed, int(s.kind()), *s.error());
    case CaptureState::Kind::interrupted:
        return qHashMulti(seed, int(s.kind()), int(s.reason()), s.startedAt(), s.interruptedAt());
    default:
        return qHashMulti(seed, int(s.kind()));
    }
}

namespace {
QString isoText(const QDateTime& t)
{
    // Converts to UTC first, so times from different zones line up in logs: 12:00 at +02:00 on
    // 2024-01-01 becomes 2024-01-01T10:00:00.000Z.
    return t.toUTC().toString(Qt::ISODateWithMs);
}
} // namespace

QString CaptureState::debugDescription() const
{
    switch (m_kind) {
    case Kind::idle:
        return QStringLiteral("idle");
    case Kind::preparing:
        return QStringLiteral("preparing");
    case Kind::recording:
        return QStringLiteral("recording(startedAt: %1)").arg(isoText(m_startedAt));
    case Kind::paused:
        // Both texts go into a single arg() call, which fills the markers in one pass and never
        // rescans inserted text.
        return QStringLiteral("paused(startedAt: %1, pausedAt: %2)")
            .arg(isoText(m_startedAt), isoText(m_pausedAt));
    case Kind::finalizing:
        return QStringLiteral("finalizing");
    case Kind::failed:
        return QStringLiteral("failed(error: %1)").arg(m_error->describe());
    case Kind::interrupted:
        return QStringLiteral("interrupted(reason: %1, startedAt: %2, interruptedAt: %3)")
            .arg(caseName(m_reason), isoText(m_startedAt), isoText(m_interruptedAt));
    }
    // Reached only if m_kind holds none of the listed values; leaving out a default lets compilers
    // warn when a new kind is not handled.
    return {};
}

QString caseName(InterruptionReason reason)
{
    switch (reason) {
    case InterruptionReason::engineConfigurationChanged:
        return QStringLiteral("engineConfigurationChanged");
    case InterruptionReason::systemWillSleep:
        return QStringLiteral("systemWillSleep");
    case InterruptionReason::audioFlowStalled:
        return QStringLiteral("audioFlowStalled");
    }
    return {};
}

QString caseName(AudioAuthorizationStatus::State state)
{
    switch (state) {
    case AudioAuthorizationStatus::State::authorized:
        return QStringLiteral("authorized");
    case AudioAuthorizationStatus::State::denied:
        return QStringLiteral("denied");
    case AudioAuthorizationStatus::State::notDetermined:
        return QStringLiteral("notDetermined");
    }
    return {};
}

} // namespace ql
