#pragma once

#include "contracts/AudioCaptureService.h"

#include <memory>

namespace ql::AudioCaptureModule {

// A new capture service without live transcription, observing the process-wide sleep/wake
// monitor. Call on the GUI thread.
std::shared_ptr<AudioCaptureService> makeService();

} // namespace ql::AudioCaptureModule
