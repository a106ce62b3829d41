/*
 * Puts the concrete repository behind the RecordingRepository interface for the composition root.
 */
#include "DataStoreModule.h"

#include "RecordingRepositoryImpl.h"

namespace ql::DataStoreModule {

std::unique_ptr<RecordingRepository> makeRepository()
{
    return std::make_unique<RecordingRepositoryImpl>();
}

} // namespace ql::DataStoreModule
