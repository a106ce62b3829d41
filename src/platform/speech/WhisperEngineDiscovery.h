#pragma once

#include "SpeechEngine.h"

#include "platform/languagemodel/SystemLanguageModel.h"

#include <QList>

#include <chrono>
#include <optional>

namespace ql::WhisperEngineDiscovery {

// Where a Whisper-class engine is looked for: 127.0.0.1 ports 8000 (faster-whisper servers) and
// 8080 (whisper.cpp's server, LocalAI), unless the environment variable QL_SPEECH_ENDPOINTS lists
// others ("127.0.0.1:8000,[::1]:9000"); entries that are not literal loopback addresses are
// refused and logged. Nothing else is ever contacted.
QList<lm::Endpoint> endpoints();

// Asks each endpoint in order, with a short timeout, whether it serves the transcription API at
// /v1/audio/transcriptions or at /inference (an upload without a file: an engine answers with
// its own complaint, anything else with 404), and which model it lists at /v1/models. The first
// that serves it wins. Blocks the calling worker thread for at most a few hundred milliseconds
// per endpoint; never call it on the GUI thread.
std::optional<WhisperEngine> probe(const QList<lm::Endpoint>& endpoints,
                                   std::chrono::milliseconds timeout);

// probe(endpoints()) with a 500 ms timeout, remembered for a few seconds (while the endpoints
// stay the same) so that the several questions of one transcription's set-up probe once.
// Thread-safe; on the GUI thread the probe runs on a helper thread that is waited for (it
// blocks, so the application asks from worker threads). The outcome is logged when it changes.
std::optional<WhisperEngine> reachable();

// Whether a model id names an English-only Whisper model ("base.en", "tiny-en", "small_en").
bool isEnglishOnlyModel(const QString& modelID);

} // namespace ql::WhisperEngineDiscovery
