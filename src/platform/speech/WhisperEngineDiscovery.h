#pragma once

#include "SpeechEngine.h"

#include "platform/loopback/Endpoint.h"
#include "platform/loopback/EngineFinding.h"

#include <QList>

#include <chrono>
#include <optional>

namespace ql::WhisperEngineDiscovery {

// Where a Whisper-class engine is looked for: 127.0.0.1 ports 8000 (faster-whisper servers) and
// 8080 (whisper.cpp's server, LocalAI), unless the environment variable QL_SPEECH_ENDPOINTS lists
// others ("127.0.0.1:8000,[::1]:9000"); entries that are not literal loopback addresses are
// refused and logged. Nothing else is ever contacted.
QList<loopback::Endpoint> endpoints();

struct Timeouts
{
    // Any question to an address already proven, and the model listing of a new one. A busy
    // engine answers nothing; this is how long it takes to notice.
    std::chrono::milliseconds probe{500};
    // The proof of a new address: the transcription of half a second of near-silence (the
    // engine runs its model over it: about 2 s for Whisper base on a loaded two-core machine).
    std::chrono::milliseconds proof{std::chrono::seconds(20)};
};

// What one endpoint turned out to be, and why (for the log).
struct Probe
{
    loopback::EngineFinding finding = loopback::EngineFinding::nothing;
    std::optional<WhisperEngine> engine; // set for engine and busyEngine
    QString reason;
};

// What is at `endpoint`. A new address proves itself by transcribing half a second of
// near-silence (multipart WAV upload at /v1/audio/transcriptions, else at /inference) with status
// 200 and a JSON object holding "text"; the model it lists at /v1/models, if any, is asked for. An
// address proven before is only asked for its listing. One this process is using now (the
// registry of engines in use) is busy without being asked. A question that times out finds a busy
// engine, proven or not (a new one at the first transcription path, with the model it listed, if
// any): a job waits for it. A refused connection is nothing; anything that answers otherwise than
// an engine is not an engine, logged once per address and reason.
// Blocks the calling worker thread; never call it on the GUI thread.
Probe probeEndpoint(const loopback::Endpoint& endpoint, const Timeouts& timeouts = {});

// The first endpoint, in order, whose engine proved itself, busy or not (a job waits for a busy
// one); failing that, the first that only timed out.
std::optional<WhisperEngine> probe(const QList<loopback::Endpoint>& endpoints,
                                   const Timeouts& timeouts = {});

// How long reachable() reuses an outcome.
inline constexpr std::chrono::seconds kRememberedFor{5};

// probe(endpoints()), remembered for kRememberedFor (while the endpoints stay the same) so that
// the several questions of one transcription's set-up probe once; a remembered "none" is not
// reused while an engine of ours is at work. Thread-safe, and no caller waits for another's probe
// when an earlier outcome is at hand: it gets that one. On the GUI thread the probe runs on a
// helper thread that is waited for (it blocks, so the application asks from worker threads). The
// outcome is logged when it changes.
std::optional<WhisperEngine> reachable();

// Whether a model id names an English-only Whisper model ("base.en", "tiny-en", "small_en").
bool isEnglishOnlyModel(const QString& modelID);

} // namespace ql::WhisperEngineDiscovery
