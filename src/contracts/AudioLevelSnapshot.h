#pragma once

#include <QHashFunctions>

namespace ql {

// One periodic level sample of both capture sources (linear levels, 1.0 = full scale).
struct AudioLevelSnapshot
{
    static constexpr float silenceThreshold = 0.001f;

    double elapsedSec = 0;
    float micRMS = 0;
    float micPeak = 0;
    float systemRMS = 0;
    float systemPeak = 0;

    // Only the peak counts, and strictly below the threshold.
    bool isMicSilent() const { return micPeak < silenceThreshold; }
    bool isSystemSilent() const { return systemPeak < silenceThreshold; }

    friend bool operator==(const AudioLevelSnapshot&, const AudioLevelSnapshot&) = default;
};

inline size_t qHash(const AudioLevelSnapshot& s, size_t seed = 0)
{
    return qHashMulti(seed, s.elapsedSec, s.micRMS, s.micPeak, s.systemRMS, s.systemPeak);
}

} // namespace ql
