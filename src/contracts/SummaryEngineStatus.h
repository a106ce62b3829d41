#pragma once

#include <QMetaType>
#include <QString>

namespace ql {

// Which language-model engine makes the minutes, for the diagnostics: the engine of the latest
// generation (and whether it made minutes) or, before any, the one that would be asked now. `engine` is
// the engine family's name ("llama-cpp-python", "Ollama"), `model` the model it was asked for
// and `address` where it answers ("127.0.0.1:8080").
struct SummaryEngineStatus
{
    enum class State
    {
        unknown,      // not asked (services that do not say, or before the first refresh)
        noEngine,     // asked, and no engine answers
        reachable,    // an engine answers; no generation has been answered yet
        answeredLast, // the engine whose answer became the latest minutes
        failedLast,   // the engine of the latest generation, which ended without minutes
        busy,         // the engine is generating (for us, or answers no probe while it works)
    };

    State state = State::unknown;
    QString engine;
    QString model;
    QString address;
    // Why the latest generation made no minutes (failedLast only).
    QString failure;

    friend bool operator==(const SummaryEngineStatus&, const SummaryEngineStatus&) = default;
};

} // namespace ql

Q_DECLARE_METATYPE(ql::SummaryEngineStatus)
