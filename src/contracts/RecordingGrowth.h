#pragma once

#include <atomic>

namespace ql {

// Whether the files of a recording are still being written: shared by the one who captures
// (who says when both files are complete) and the readers that follow them as they grow.
// Thread-safe.
class RecordingGrowth
{
public:
    void finish() { m_finished.store(true); }
    bool isFinished() const { return m_finished.load(); }

private:
    std::atomic<bool> m_finished = false;
};

} // namespace ql
