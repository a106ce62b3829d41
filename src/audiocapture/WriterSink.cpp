/*
 * Distributes each buffer of one source to the level meter, the live feed and the file, and cuts
 * paused stretches out of the file to the frame. Pause requests are not applied when made: they
 * queue as (frame, state) pairs, and write() consumes them as the stream reaches their positions.
 * Shared state is copied or moved out under the lock, and the slow work on the feed and the file
 * follows after it is released.
 */
#include "WriterSink.h"

#include "contracts/QuorumError.h"
#include "platform/system/LogCategories.h"

#include <algorithm>
#include <cstring>

namespace ql {

namespace {

// Frames [from, to) of `buffer` as a buffer of their own.
PcmBufferPtr slice(const PcmBuffer& buffer, int64_t from, int64_t to)
{
    PcmBufferPtr part = PcmBuffer::make(buffer.format(), uint32_t(to - from));
    if (!part) {
        return nullptr;
    }
    part->setFrameLength(uint32_t(to - from));
    // The same offset is used in every plane, so bytesPerFrame() has to be the size of a frame
    // within one plane.
    const size_t frameBytes = size_t(buffer.format().bytesPerFrame());
    for (uint32_t p = 0; p < buffer.planeCount(); ++p) {
        std::memcpy(part->plane(p), buffer.plane(p) + size_t(from) * frameBytes,
                    size_t(to - from) * frameBytes);
    }
    return part;
}

} // namespace

WriterSink::WriterSink(std::shared_ptr<WAVFileWriter> writer,
                       std::shared_ptr<LevelAccumulator> accumulator,
                       std::optional<Feed> liveASRFeed)
    : m_writer(std::move(writer)), m_accumulator(std::move(accumulator)),
      m_liveASRFeed(std::move(liveASRFeed))
{}

WriterSink::~WriterSink() = default;

void WriterSink::write(const PcmBufferPtr& buffer)
{
    if (!buffer) {
        return;
    }
    m_accumulator->add(*buffer);

    std::optional<Feed> feed;
    bool closed;
    {
        std::lock_guard lock(m_lock);
        feed = m_liveASRFeed;
        closed = m_closed;
    }
    if (!closed && feed) {
        feed->yield(buffer);
    }

    std::shared_ptr<WAVFileWriter> writer;
    // The stretches of this buffer (frame ranges) that go to the file.
    std::vector<std::pair<int64_t, int64_t>> kept;
    const int64_t frames = buffer->frameLength();
    {
        std::lock_guard lock(m_lock);
        const int64_t start = m_receivedFrames;
        // Frames count even while paused or closed, because the positions of pause changes refer
        // to the whole stream.
        m_receivedFrames += frames;
        int64_t at = start;
        // Splits the buffer at each change inside it. With start 1000, 480 frames, a pause at 1100
        // and a resume at 1300, the kept ranges are [0, 100) and [300, 480). A change exactly at
        // the buffer's end stays queued for the next buffer.
        while (!m_changes.empty() && m_changes.front().first < start + frames) {
            // The clamp keeps a change at or before the current position from producing a range
            // that runs backwards.
            const int64_t change = std::max(m_changes.front().first, at);
            if (!m_filePaused && change > at) {
                kept.emplace_back(at - start, change - start);
            }
            m_filePaused = m_changes.front().second;
            at = change;
            m_changes.pop_front();
        }
        if (!m_filePaused && at < start + frames) {
            kept.emplace_back(at - start, frames);
        }
        if (!m_closed) {
            writer = m_writer;
        }
    }
    if (!writer || kept.empty()) {
        return;
    }
    try {
        for (const auto& [from, to] : kept) {
            // A buffer kept whole is written directly, without the copy that slice() makes.
            if (from == 0 && to == frames) {
                writer->write(*buffer);
            } else if (const PcmBufferPtr part = slice(*buffer, from, to)) {
                writer->write(*part);
            }
        }
    } catch (...) {
        // A failure counts once per buffer, as the exception also skips its remaining stretches.
        int64_t count;
        {
            std::lock_guard lock(m_lock);
            count = ++m_writeFailureCount;
        }
        qCCritical(lcAudioWrite, "WriterSink.write failed (count=%lld): %s",
                   static_cast<long long>(count),
                   qUtf8Printable(describeError(std::current_exception())));
    }
}

void WriterSink::setPaused(bool paused)
{
    std::lock_guard lock(m_lock);
    m_paused = paused;
    // The current frame count is the position of the next buffer's first frame.
    m_changes.emplace_back(m_receivedFrames, paused);
}

// Example: a pause for frame 1000 arrives when 1480 frames were received, so it is queued at 1480
// with a lag of 480. A resume for frame 5000 then moves to 5480, and the paused stretch is still
// 4000 frames long.
void WriterSink::setPausedAt(bool paused, int64_t frame)
{
    std::lock_guard lock(m_lock);
    m_paused = paused;
    // A pause that came too late for frames already written is applied that much later, and
    // the resume after it too: the paused stretch keeps its length and what follows stays
    // aligned with the other file.
    if (!paused) {
        frame += m_pauseLag;
    }
    int64_t at = std::max(frame, m_receivedFrames);
    // write() looks only at the front of the queue, so positions must not decrease.
    if (!m_changes.empty()) {
        at = std::max(at, m_changes.back().first);
    }
    m_pauseLag = paused ? at - frame : 0;
    m_changes.emplace_back(at, paused);
}

bool WriterSink::isPaused() const
{
    std::lock_guard lock(m_lock);
    return m_paused;
}

void WriterSink::close()
{
    std::shared_ptr<WAVFileWriter> writer;
    std::optional<Feed> feed;
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        writer = std::move(m_writer);
        m_writer.reset();
        feed = std::move(m_liveASRFeed);
        // A moved-from optional still holds a value; without this reset a second close() would
        // find a feed to finish again.
        m_liveASRFeed.reset();
    }
    if (feed) {
        feed->finish();
    }
    // Dropping the last reference completes the file (after an in-flight write returns).
    writer.reset();
}

bool WriterSink::isClosed() const
{
    std::lock_guard lock(m_lock);
    return m_closed;
}

int64_t WriterSink::writeFailureCount() const
{
    std::lock_guard lock(m_lock);
    return m_writeFailureCount;
}

} // namespace ql
