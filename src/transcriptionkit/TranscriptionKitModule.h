#pragma once

#include "contracts/TranscriptionService.h"

#include <memory>

namespace ql {

// Factory of the transcription module.
struct TranscriptionKitModule
{
    TranscriptionKitModule() = delete;
    // A new SpeechAnalyzerService with empty registries. Never fails.
    static std::shared_ptr<TranscriptionService> makeService();
};

} // namespace ql
