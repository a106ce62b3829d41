/*
 * Hands out the speech analyzer service through its abstract interface.
 */
#include "TranscriptionKitModule.h"

#include "SpeechAnalyzerService.h"

namespace ql {

std::shared_ptr<TranscriptionService> TranscriptionKitModule::makeService()
{
    return SpeechAnalyzerService::make();
}

} // namespace ql
