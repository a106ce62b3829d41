#include "WriterSink.h"

#include "contracts/QuorumError.h"
#include "platform/system/LogCategories.h"

namespace ql {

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
    {
        std::lock_guard lock(m_lock);
        if (!m_paused && !m_closed) {
            writer = m_writer;
        }
    }
    if (!writer) {
        return;
    }
    try {
        writer->write(*buffer);
    } catch (...) {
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
