/*
 * Builds the capture service with its constructor's defaults and returns it through its interface.
 */
#include "AudioCaptureModule.h"

#include "AudioCaptureServiceImpl.h"

namespace ql::AudioCaptureModule {

std::shared_ptr<AudioCaptureService> makeService()
{
    return std::make_shared<AudioCaptureServiceImpl>();
}

} // namespace ql::AudioCaptureModule
