/*
 * Turns recogniser results and exceptions into the module's own segments and errors, feeds and
 * sizes audio conversions, and runs background work on joinable threads. A TaskThread holds what
 * its body threw until join() returns it. A TaskGroup keeps the first error given to fail() and
 * requests a stop on its token.
 */
#include "TranscriptionSupport.h"

#include "contracts/QuorumError.h"
#include "platform/speech/CancellationError.h"
#include "platform/speech/SpeechPieceError.h"

#include <cmath>
#include <limits>

namespace ql {

Q_LOGGING_CATEGORY(lcTranscription, "transcription", QtInfoMsg)

namespace detail {

TranscriptionError mapTranscriptionError(const std::exception_ptr& error)
{
    // The error must not be null: rethrowing it is how its type is found.
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return TranscriptionError::cancelled();
    } catch (const TranscriptionError& e) {
        return e;
    } catch (const PlatformError& e) {
        return TranscriptionError::analyzerFailed(e.describe()).withEngineFault(e.engineFault());
    } catch (const SpeechPieceError& e) {
        return TranscriptionError::analyzerFailed(e.describe()).withEngineFault(e.engineFault());
    } catch (...) {
        return TranscriptionError::analyzerFailed(describeError(std::current_exception()));
    }
}

TranscriptSegment makeSegment(const SpeechTranscriptionResult& result, const QUuid& recordingID,
                              TranscriptSegment::Source source)
{
    const auto finiteOrZero = [](double v) { return std::isfinite(v) ? v : 0.0; };
    TranscriptSegment s;
    s.id = QUuid::createUuid();
    s.recordingID = recordingID;
    s.source = source;
    s.startSec = finiteOrZero(result.rangeStart);
    s.endSec = finiteOrZero(result.rangeStart + result.rangeDuration);
    s.text = result.text;
    s.isFinal = result.isFinal;
    return s;
}

AudioConverter::InputBlock ConverterFeedState::inputBlock()
{
    // The block captures this, so the state must outlive it, and supplied must be false again
    // before another buffer is fed.
    return [this](uint32_t, AudioConverter::InputStatus& status) -> PcmBufferPtr {
        if (supplied) {
            status = AudioConverter::InputStatus::endOfStream;
            return nullptr;
        }
        supplied = true;
        status = AudioConverter::InputStatus::haveData;
        return buffer;
    };
}

uint32_t convertedCapacity(double fromRate, double toRate, uint64_t frames)
{
    const double capacity = toRate / fromRate * double(frames) + 1024.0;
    // The negated test also catches NaN; 4800 frames from 48000 to 16000 Hz give 1600 + 1024 =
    // 2624.
    if (!(capacity >= 0) || capacity > double(std::numeric_limits<uint32_t>::max())) {
        qFatal("converted frame capacity %f does not fit a 32-bit frame count", capacity);
    }
    return uint32_t(capacity);
}

TaskThread::TaskThread(std::function<void(std::stop_token)> body,
                       std::optional<std::stop_token> token)
    : m_thread([this, body = std::move(body), token = std::move(token)](std::stop_token stop) {
          try {
              body(token ? *token : stop);
          } catch (...) {
              // An exception leaving the thread function would terminate the process; join() reads
              // the stored one after the thread has ended.
              m_error = std::current_exception();
          }
      })
{}

std::exception_ptr TaskThread::join()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return m_error;
}

// With a parent already stopped the callback runs during construction, so m_stop must be declared
// before m_link.
TaskGroup::TaskGroup(std::stop_token parent)
    : m_link(parent, std::function<void()>([this] { m_stop.request_stop(); }))
{}

void TaskGroup::fail(std::exception_ptr error)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_first) {
            m_first = std::move(error);
        }
    }
    // Done after unlocking, because stop callbacks run on this thread and may call firstError(),
    // which takes the same mutex.
    m_stop.request_stop();
}

std::exception_ptr TaskGroup::firstError() const
{
    std::lock_guard lock(m_mutex);
    return m_first;
}

} // namespace detail
} // namespace ql
