#pragma once

#include "audiotapkit/WAVFileWriter.h"
#include "contracts/AsyncStream.h"
#include "contracts/PcmBuffer.h"
#include "LevelAccumulator.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ql {

// Where one capture source's buffers go: each buffer updates the source's level accumulator,
// is handed to the live-transcription feed (if any) and is appended to the source's file unless
// the sink is paused or closed. Write failures are counted and logged ("audio.write") and never
// stop the sink.
//
// Threading: write() is called by the source's one consumer thread; setPaused() and close() by
// the capture service from its own thread. Fields are guarded by one lock that is never held
// while writing the file, yielding to the feed or summing samples. A write in flight keeps the
// file writer alive: the file is completed when the last reference goes, after that write.
class WriterSink
{
public:
    using Feed = AsyncStream<PcmBufferPtr>::Continuation;

    // `writer` may be null (nothing is written); `accumulator` must not be null.
    WriterSink(std::shared_ptr<WAVFileWriter> writer, std::shared_ptr<LevelAccumulator> accumulator,
               std::optional<Feed> liveASRFeed);
    ~WriterSink();
    WriterSink(const WriterSink&) = delete;
    WriterSink& operator=(const WriterSink&) = delete;

    // Levels always; the feed unless closed; the file unless paused or closed.
    void write(const PcmBufferPtr& buffer);

    // While paused the file does not grow (no silence is put in its place); levels and the
    // live feed go on. setPaused() takes effect at the next buffer.
    void setPaused(bool paused);
    // The same at `frame`, a position in the source's stream (frames handed to write() since
    // the sink began, paused or not): the file is cut inside a buffer where needed, so that
    // two sinks paused at the same timeline position pause at the same instant. A position
    // already passed takes effect at the next buffer. Calls in time order.
    void setPausedAt(bool paused, int64_t frame);
    // The state asked for last.
    bool isPaused() const;

    // Ends the sink once: finishes the live feed and lets go of the writer. Later calls do
    // nothing; later writes only update the levels.
    void close();
    bool isClosed() const;

    // Failed file writes so far.
    int64_t writeFailureCount() const;
    const std::shared_ptr<LevelAccumulator>& accumulator() const { return m_accumulator; }

private:
    mutable std::mutex m_lock;
    std::shared_ptr<WAVFileWriter> m_writer;
    bool m_paused = false;                          // asked for last
    bool m_filePaused = false;                      // at the end of what write() has seen
    int64_t m_receivedFrames = 0;                   // frames handed to write() so far
    int64_t m_pauseLag = 0;                         // frames the last pause came after its position
    std::deque<std::pair<int64_t, bool>> m_changes; // pending (frame, paused), in order
    bool m_closed = false;
    int64_t m_writeFailureCount = 0;
    const std::shared_ptr<LevelAccumulator> m_accumulator;
    std::optional<Feed> m_liveASRFeed;
};

} // namespace ql
