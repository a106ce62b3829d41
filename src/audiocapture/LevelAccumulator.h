#pragma once

#include "contracts/PcmBuffer.h"

#include <cstdint>
#include <mutex>

namespace ql {

// Sums the squared samples and tracks the peak of one capture source between two level
// snapshots. Shared by the source's writer sink (add) and the level task (snapshotAndReset).
//
// Threading: any thread. add() sums outside the lock (one pass, no allocation) and holds the
// lock only to fold its totals in; snapshotAndReset() holds it for a few field updates.
class LevelAccumulator
{
public:
    struct Levels
    {
        float rms = 0;
        float peak = 0;
        int64_t sampleCount = 0; // samples (frames x channels) behind rms and peak

        friend bool operator==(const Levels&, const Levels&) = default;
    };

    // Folds one buffer in: float32 samples as they are, int16 / 32768, int32 * 2^-31; buffers of
    // other sample types (float64 included), or without frames or channels, are ignored.
    void add(const PcmBuffer& buffer);

    // The levels of the buffers added since the previous snapshot, and a fresh start:
    // rms = sqrt(sum of squares / samples) (0 and 0 when nothing was added).
    Levels snapshotAndReset();

private:
    std::mutex m_lock;
    double m_sumSq = 0;
    int64_t m_sampleCount = 0;
    float m_peakValue = 0;
};

} // namespace ql
