/*
 * Helpers for the capture tests: a read with a time limit, a collector that drains a stream on its
 * own thread, and two scope guards, one for an environment variable and one for the Qt message
 * handler. Both guards change state of the whole process and put it back in their destructors, so
 * nested ones must end in reverse order.
 */
#pragma once

#include "contracts/AsyncStream.h"
#include "contracts/PcmBuffer.h"

#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace ql::test {

// The next value of a reader, or nullopt when the stream ended or nothing came in time.
inline std::optional<PcmBufferPtr> nextWithin(AsyncStream<PcmBufferPtr>::Reader& reader,
                                              std::chrono::milliseconds timeout)
{
    // Ends the read on timeout. The timer thread has a stop token of its own, which ends the timer
    // when the read returns early.
    std::stop_source source;
    std::jthread timer([&source, timeout](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is always false, so wait_for returns false on timeout and on stop alike;
        // the second check tells them apart.
        if (!cv.wait_for(lock, stop, timeout, [] { return false; }) && !stop.stop_requested()) {
            source.request_stop();
        }
    });
    // When this returns, the timer's destructor stops and joins it, so a value that comes early
    // does not cost the full timeout. The timer is destroyed before `source`, which it refers to.
    return reader.next(source.get_token());
}

// Reads a capture stream on a thread of its own and keeps every interleaved float sample.
class StreamCollector
{
public:
    explicit StreamCollector(AsyncStream<PcmBufferPtr> stream)
        : m_thread([this, stream](std::stop_token stop) {
              auto reader = stream.reader();
              while (auto buffer = reader.next(stop)) {
                  std::lock_guard guard(m_mutex);
                  m_frameLengths.push_back((*buffer)->frameLength());
                  const auto& format = (*buffer)->format();
                  const float* data = (*buffer)->floatChannelData(0);
                  // Buffers that are not interleaved add to the frame lengths only.
                  if (data && format.isInterleaved()) {
                      const size_t n = size_t((*buffer)->frameLength()) * format.channelCount();
                      m_samples.insert(m_samples.end(), data, data + n);
                  }
              }
              std::lock_guard guard(m_mutex);
              // Stays false when the destructor stopped the thread instead of the stream ending.
              m_ended = !stop.stop_requested();
          })
    {}

    std::vector<float> samples() const
    {
        std::lock_guard guard(m_mutex);
        return m_samples;
    }
    std::vector<uint32_t> frameLengths() const
    {
        std::lock_guard guard(m_mutex);
        return m_frameLengths;
    }
    size_t sampleCount() const
    {
        std::lock_guard guard(m_mutex);
        return m_samples.size();
    }
    // Waits for the stream's end; true when it ended by itself.
    bool waitForEnd(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Polls every 10 ms, with the lock released during the sleep so that the reader thread can
        // go on.
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard guard(m_mutex);
                if (m_ended) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<float> m_samples;
    std::vector<uint32_t> m_frameLengths;
    bool m_ended = false;
    // Declared last: the thread starts after the members it uses exist, and is stopped and joined
    // before they are destroyed.
    std::jthread m_thread;
};

// Sets an environment variable for the scope of the object.
class ScopedEnv
{
public:
    // An unset variable and an empty one both read as an empty array, so m_had keeps the
    // difference for the destructor.
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had) {
            qputenv(m_name, m_old);
        } else {
            qunsetenv(m_name);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// Captures the messages of the "audio" category.
class LogCapture
{
public:
    LogCapture()
    {
        s_instance = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_instance = nullptr;
    }
    QStringList lines() const
    {
        std::lock_guard guard(m_mutex);
        return m_lines;
    }
    bool contains(const QString& fragment) const
    {
        // Messages are joined with line breaks, so a fragment without one must lie within a single
        // message.
        return lines().join(QLatin1Char('\n')).contains(fragment);
    }

private:
    static void handler(QtMsgType, const QMessageLogContext& context, const QString& message)
    {
        // Matches by the end of the name: a category ending in "audio.write" is not captured.
        if (s_instance && context.category && QByteArray(context.category).endsWith("audio")) {
            std::lock_guard guard(s_instance->m_mutex);
            s_instance->m_lines << message;
        }
    }
    static inline LogCapture* s_instance = nullptr;
    mutable std::mutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace ql::test
