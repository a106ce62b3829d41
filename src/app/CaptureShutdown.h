#pragma once

#include "contracts/Recording.h"

#include <QFuture>

#include <chrono>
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

// Quitting while a stop stores its recording (`storing`, from the view model): waits for that
// store, delivering the GUI thread's events meanwhile (the stop runs there), at most `limit`, and
// queues the stored recording so that the next start processes it. Returns it, or nothing when
// no stop was under way (a finished one's processing is running), it failed, or the limit passed
// (the files stay on disk for recovery).
std::optional<Recording> waitForStopBeforeQuit(QFuture<std::optional<Recording>> storing,
                                               PendingProcessing& pending,
                                               std::chrono::milliseconds limit);

} // namespace ql
