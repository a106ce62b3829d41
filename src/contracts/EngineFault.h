#pragma once

namespace ql {

// How a local engine failed a request, as its loopback client saw it; `none` when the failure
// was not the engine's or is not known. It travels with the errors up to the decision whether the
// work waits for the engine to answer again, so that nothing is decided by the wording of a
// message (Qt's network messages are translated into the interface's language).
enum class EngineFault
{
    none,
    unreachable, // refused or dropped: nothing listens, or the engine went away mid-answer
    timedOut,    // the exchange outlasted its limit
    stalled,     // nothing moved for the stall limit
    oversized,   // the answer outgrew its limit
    httpStatus,  // the engine answered with a failure status
    malformed,   // the engine's answer is not what was asked for
};

// The engine did not answer: once it answers again, the work can be done.
constexpr bool isNoAnswer(EngineFault fault)
{
    return fault == EngineFault::unreachable || fault == EngineFault::timedOut ||
           fault == EngineFault::stalled;
}

} // namespace ql
