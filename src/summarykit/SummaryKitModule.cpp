/*
 * Builds the summary service and hands it out behind its interface.
 */
#include "SummaryKitModule.h"

#include "FoundationModelsSummaryService.h"

namespace ql {

std::shared_ptr<SummaryService> SummaryKitModule::makeService()
{
    return std::make_shared<FoundationModelsSummaryService>();
}

} // namespace ql
