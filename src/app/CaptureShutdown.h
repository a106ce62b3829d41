#pragma once

#include "contracts/Recording.h"

#include <optional>

namespace ql {

class AudioCaptureService;
class PendingProcessing;
class RecordingRepository;

// The program is quitting (終了, Ctrl+Q, the session ending) while a capture runs: the capture
// is stopped and the recording stored as a stop would, and it is queued so that the next start
// runs its transcription and summary. Blocks until stored; for the GUI thread at quit (the
// services run on their own threads). Returns the stored recording, or nothing when no capture
// was running or the stop or the store failed (logged; the files stay on disk).
std::optional<Recording> finishCaptureBeforeQuit(AudioCaptureService& capture,
                                                 RecordingRepository& repository,
                                                 PendingProcessing& pending);

} // namespace ql
