#pragma once

#include "contracts/AudioCaptureError.h"

#include <exception>

namespace ql {

// Maps an error thrown while starting a capture to the AudioCaptureError the service reports:
// AudioCaptureError unchanged; the AudioTapError cases to their capture counterparts (status and
// text carried over); any other error to engineStartFailed with its textual form.
AudioCaptureError mapCaptureError(const std::exception_ptr& error);

} // namespace ql
