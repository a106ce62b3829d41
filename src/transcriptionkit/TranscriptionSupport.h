#pragma once

#include "contracts/AsyncStream.h"
#include "contracts/PcmBuffer.h"
#include "contracts/TranscriptionError.h"
#include "contracts/TranscriptSegment.h"
#include "platform/audio/AudioConverter.h"
#include "platform/speech/SpeechTranscriber.h"

#include <QLoggingCategory>

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace ql {

Q_DECLARE_LOGGING_CATEGORY(lcTranscription)

namespace detail {

using SegmentSink = AsyncStream<TranscriptSegment>::Continuation;

// The error a transcription ends with: cancelled for a CancellationError, a TranscriptionError
// as it is, analyzerFailed with the textual form for anything else.
TranscriptionError mapTranscriptionError(const std::exception_ptr& error);

// One segment from one recogniser result: a fresh id, times with non-finite values as 0.0, the
// text unchanged.
TranscriptSegment makeSegment(const SpeechTranscriptionResult& result, const QUuid& recordingID,
                              TranscriptSegment::Source source);

// Shared with a converter's input block: hands out `buffer` once per conversion, then reports
// the end of the stream, so every piece is converted (and flushed) on its own.
struct ConverterFeedState
{
    bool supplied = false;
    PcmBufferPtr buffer;

    AudioConverter::InputBlock inputBlock();
};

// Output capacity for converting `frames` frames between the two rates, plus 1024 frames of
// slack. A count that does not fit 32 bits is a programming error and stops the process.
uint32_t convertedCapacity(double fromRate, double toRate, uint64_t frames);

// Ends a stream normally when dropped while still holding it: a set-up job that the executor
// discarded (the service went away) must not leave its consumer waiting. The job takes the sink
// out with release() when it runs.
class FinishGuard
{
public:
    explicit FinishGuard(SegmentSink sink) : m_sink(std::move(sink)) {}
    FinishGuard(const FinishGuard&) = delete;
    FinishGuard& operator=(const FinishGuard&) = delete;
    ~FinishGuard()
    {
        if (m_sink) {
            m_sink->finish();
        }
    }
    SegmentSink release() { return *std::exchange(m_sink, std::nullopt); }

private:
    std::optional<SegmentSink> m_sink;
};

// A background task on its own thread whose outcome (nothing or an error) is kept for join().
class TaskThread
{
public:
    // Starts `body` at once with this task's own stop token, or with `token` when one is given
    // (a child of a TaskGroup stops with its group).
    explicit TaskThread(std::function<void(std::stop_token)> body,
                        std::optional<std::stop_token> token = std::nullopt);
    // Waits for the task and returns its error, if any.
    std::exception_ptr join();
    void requestStop() { m_thread.request_stop(); }

private:
    std::exception_ptr m_error;
    std::jthread m_thread;
};

// Collects the first error of a group of concurrent children and stops the others.
class TaskGroup
{
public:
    explicit TaskGroup(std::stop_token parent);
    std::stop_token token() const { return m_stop.get_token(); }
    void fail(std::exception_ptr error);
    std::exception_ptr firstError() const;

private:
    mutable std::mutex m_mutex;
    std::exception_ptr m_first;
    std::stop_source m_stop;
    std::stop_callback<std::function<void()>> m_link;
};

} // namespace detail
} // namespace ql
