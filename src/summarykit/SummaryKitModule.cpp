#include "SummaryKitModule.h"

#include "FoundationModelsSummaryService.h"

namespace ql {

std::unique_ptr<SummaryService> SummaryKitModule::makeService()
{
    return std::make_unique<FoundationModelsSummaryService>();
}

} // namespace ql
