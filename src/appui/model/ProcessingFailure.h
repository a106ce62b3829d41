#pragma once

#include "contracts/Recording.h"

#include <QHash>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <exception>
#include <optional>

namespace ql {

// Why the latest transcription or minutes of a recording failed, kept until that step succeeds
// (or the recording is deleted). The user reads message(); the error's raw textual form
// (`detail`) goes only to the log and the diagnostics.
struct ProcessingFailure
{
    enum class Stage
    {
        transcription,
        minutes
    };
    enum class Kind
    {
        noSpeechEngine,         // no speech engine answers at all
        languageNotSupported,   // an engine answers, but none serves the recording's language
        speechEngineNoAnswer,   // the engine was asked and did not answer
        speechEngineFailed,     // the engine answered with a failure
        speechModelUnavailable, // the recogniser's model could not be prepared
        fileUnreadable,         // an audio file of the recording could not be read
        minutesEngineMissing,   // no language-model engine is available
        minutesEngineNoAnswer,  // the language-model engine was asked and did not answer
        minutesEngineFailed,    // the language-model engine answered with a failure
        minutesAnswerUnusable,  // its answer could not be read as minutes
        transcriptTooLong,      // the transcript does not fit the model's context
        storeFailed,            // the result could not be stored
        unexpected,             // anything else
    };

    Recording recording;
    Stage stage = Stage::transcription;
    Kind kind = Kind::unexpected;
    QString detail;

    // One Japanese sentence saying what went wrong.
    QString message() const;
    // Failures for want of an engine: retried by themselves once an engine answers again.
    bool waitsForEngine() const;

    friend bool operator==(const ProcessingFailure&, const ProcessingFailure&) = default;
};

using ProcessingFailureMap = QHash<QUuid, ProcessingFailure>;

// The failure of `stage` that `error` stands for; none for a cancellation (a deleted recording,
// a stopped run), which is no failure. `speechEngineAnswers` tells an unsupported language
// apart from no engine at all.
std::optional<ProcessingFailure> processingFailureOf(const Recording& recording,
                                                     ProcessingFailure::Stage stage,
                                                     const std::exception_ptr& error,
                                                     bool speechEngineAnswers = false);

} // namespace ql

Q_DECLARE_METATYPE(ql::ProcessingFailure)
