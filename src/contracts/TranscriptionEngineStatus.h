#pragma once

#include <QMetaType>
#include <QString>

namespace ql {

// Which engine would transcribe a recording now, for the diagnostics: the engine's name
// ("Whisper", "PocketSphinx"), the model it runs, where it answers (Whisper-class engines) and
// the locale it is asked for. An empty engine means that no engine serves the locale; `busy`
// that the engine is at work now (it answers no probe until done, and a transcription waits).
struct TranscriptionEngineStatus
{
    QString locale;
    QString engine;
    QString model;
    QString address;
    bool busy = false;

    bool isAvailable() const { return !engine.isEmpty(); }

    friend bool operator==(const TranscriptionEngineStatus&,
                           const TranscriptionEngineStatus&) = default;
};

} // namespace ql

Q_DECLARE_METATYPE(ql::TranscriptionEngineStatus)
