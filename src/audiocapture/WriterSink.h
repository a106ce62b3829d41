#pragma once

#include "audiotapkit/WAVFileWriter.h"
#include "contracts/AsyncStream.h"
#include "contracts/PcmBuffer.h"
#include "LevelAccumulator.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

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
    // live feed go on.
    void setPaused(bool paused);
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
    bool m_paused = false;
    bool m_closed = false;
    int64_t m_writeFailureCount = 0;
    const std::shared_ptr<LevelAccumulator> m_accumulator;
    std::optional<Feed> m_liveASRFeed;
};

} // namespace ql
