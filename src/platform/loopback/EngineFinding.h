#pragma once

#include "LoopbackHttp.h"

#include <QString>

namespace ql::loopback {

// What discovery found at one address.
enum class EngineFinding
{
    nothing,     // nothing listens there (refused) or the address is unusable
    notAnEngine, // something answers, but not as the engine it is asked to prove it is
    engine,      // an engine proved itself and answers now
    busyEngine,  // an engine at work: it is working for us, or it takes longer than the probe
                 // allows to answer (whether or not it answered before)
};

// "nothing", "not an engine", "engine", "busy engine" (for logs and test messages).
inline QString findingName(EngineFinding finding)
{
    switch (finding) {
    case EngineFinding::nothing:
        return QStringLiteral("nothing");
    case EngineFinding::notAnEngine:
        return QStringLiteral("not an engine");
    case EngineFinding::engine:
        return QStringLiteral("engine");
    case EngineFinding::busyEngine:
        break;
    }
    return QStringLiteral("busy engine");
}

// What a probe whose request failed found there: the one rule both engine kinds follow. Engines
// answer nothing while they transcribe or generate, and one just started on a loaded machine
// takes seconds to answer at all, so a time-out or a stall is an engine at work, never a refusal.
// A refused or dropped connection is nothing; an answer too large for what was asked is something
// else. Whether an answer that did arrive is an engine's is for each kind to judge.
inline EngineFinding findingOf(const LoopbackError& failure)
{
    switch (failure.kind()) {
    case LoopbackError::Kind::timedOut:
    case LoopbackError::Kind::stalled:
        return EngineFinding::busyEngine;
    case LoopbackError::Kind::oversized:
        return EngineFinding::notAnEngine;
    case LoopbackError::Kind::unreachable:
    case LoopbackError::Kind::notLoopback:
        break;
    }
    return EngineFinding::nothing;
}

} // namespace ql::loopback
