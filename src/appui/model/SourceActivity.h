#pragma once

#include "contracts/AudioLevelSnapshot.h"

#include <optional>

namespace ql {

// What the levels of a capture have said of each source since it began: how far the capture
// has got and when each source was last heard (a peak at or above the silence threshold). A
// snapshot earlier than the last one seen starts a new capture. Plain value.
struct SourceActivity
{
    double elapsedSec = 0;
    std::optional<double> micHeardSec;
    std::optional<double> systemHeardSec;
    bool hasLevels = false;

    void note(const AudioLevelSnapshot& snapshot)
    {
        if (hasLevels && snapshot.elapsedSec < elapsedSec) {
            *this = {};
        }
        hasLevels = true;
        elapsedSec = snapshot.elapsedSec;
        if (!snapshot.isMicSilent()) {
            micHeardSec = snapshot.elapsedSec;
        }
        if (!snapshot.isSystemSilent()) {
            systemHeardSec = snapshot.elapsedSec;
        }
    }

    friend bool operator==(const SourceActivity&, const SourceActivity&) = default;
};

} // namespace ql
