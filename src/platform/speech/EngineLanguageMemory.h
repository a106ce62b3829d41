#pragma once

#include "SpeechEngine.h"

#include <QString>

namespace ql {

// What this process has learnt about engines that cannot serve a language: an engine (its
// address and model) that answered a request for one language in another, as an English-only
// model does with Japanese. Engine choice asks it before picking an engine for a language.
//
// Threading: any thread.
namespace EngineLanguageMemory {

// Notes that `engine` does not serve `language` (an ISO 639-1 code). True the first time, so
// that the caller logs it once.
bool remember(const WhisperEngine& engine, const QString& language);

// True when `engine` was found not to serve `language`.
bool refuses(const WhisperEngine& engine, const QString& language);

} // namespace EngineLanguageMemory
} // namespace ql
