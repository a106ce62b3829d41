#pragma once

#include "contracts/SummaryService.h"

#include <memory>

namespace ql {

// The summary module's factory.
struct SummaryKitModule
{
    SummaryKitModule() = delete;
    // A new FoundationModelsSummaryService (no session yet) over the local engine. Cannot fail.
    static std::shared_ptr<SummaryService> makeService();
};

} // namespace ql
