#pragma once

#include "Recording.h"

namespace ql {

// A recording with its stored-data flags, as listed by RecordingRepository::listWithStatus.
struct RecordingStatusRow
{
    Recording recording;
    bool hasSegments = false;
    bool hasSummary = false;
    // Stretches of its transcript are not done: a transcription that failed part-way, or one
    // that followed a capture and was cut off.
    bool hasMissingStretches = false;

    friend bool operator==(const RecordingStatusRow&, const RecordingStatusRow&) = default;
};

inline size_t qHash(const RecordingStatusRow& r, size_t seed = 0)
{
    return qHashMulti(seed, r.recording, r.hasSegments, r.hasSummary, r.hasMissingStretches);
}

} // namespace ql
