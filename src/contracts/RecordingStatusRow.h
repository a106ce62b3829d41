#pragma once

#include "Recording.h"

namespace ql {

// A recording with its stored-data flags, as listed by RecordingRepository::listWithStatus.
struct RecordingStatusRow
{
    Recording recording;
    bool hasSegments = false;
    bool hasSummary = false;

    friend bool operator==(const RecordingStatusRow&, const RecordingStatusRow&) = default;
};

inline size_t qHash(const RecordingStatusRow& r, size_t seed = 0)
{
    return qHashMulti(seed, r.recording, r.hasSegments, r.hasSummary);
}

} // namespace ql
