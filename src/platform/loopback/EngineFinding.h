#pragma once

#include <QString>

namespace ql::loopback {

// What discovery found at one address.
enum class EngineFinding
{
    nothing,     // nothing listens there (refused) or the address is unusable
    notAnEngine, // something answers, but not as the engine it is asked to prove it is
    engine,      // an engine proved itself and answers now
    busyEngine,  // an engine that is working for us, or answered before and now only times out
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

} // namespace ql::loopback
