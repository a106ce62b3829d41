#pragma once

#include "contracts/RecordingRepository.h"

#include <memory>

namespace ql::DataStoreModule {

// The stored repository over AppPaths::storeURL(). Throws PlatformError when the support root
// or the store cannot be opened; the composition root then uses UnavailableRecordingRepository.
// Call from the GUI thread at start-up; blocks while the store file is opened.
std::unique_ptr<RecordingRepository> makeRepository();

} // namespace ql::DataStoreModule
