/*
 * Aligns two audio sources by the steady-clock times of their first frames. Each source publishes
 * its time once through an atomic, where 0 means unknown; the later source then learns how much
 * silence to put first, and clock instants can be converted to frame positions in a file. Only
 * leadingFrames() waits; the other functions work from whatever has been reported by then.
 */
#include "CaptureTimeline.h"

#include "platform/system/LogCategories.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace ql {

void CaptureTimeline::reportFirstFrame(Source source, int64_t steadyNanoseconds) noexcept
{
    // Zero is the mark for unknown, so it can't be stored as a time.
    if (steadyNanoseconds <= 0) {
        return;
    }
    int64_t expected = 0;
    // The exchange succeeds only while the slot still holds 0, so a stored time never changes
    // afterwards.
    m_first[int(source)].compare_exchange_strong(expected, steadyNanoseconds,
                                                 std::memory_order_acq_rel);
}

int64_t CaptureTimeline::firstFrameTime(Source source) const
{
    return m_first[int(source)].load(std::memory_order_acquire);
}

int64_t CaptureTimeline::leadingFramesFor(int64_t own, int64_t partner, double rate)
{
    // The source that started first, or at the same time, needs no silence.
    if (own <= 0 || partner <= 0 || partner >= own || rate <= 0) {
        return 0;
    }
    // With own at 1.05 s, partner at 1.00 s and a rate of 48000, the gap of 50 ms gives 2400
    // frames.
    return std::llround(double(own - partner) / 1e9 * rate);
}

int64_t CaptureTimeline::leadingFrames(Source source, double rate, std::stop_token stop,
                                       std::chrono::milliseconds limit)
{
    const Source partner = source == Source::mic ? Source::system : Source::mic;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Only at the start of a capture: a short poll until both instants are in.
    while ((firstFrameTime(source) == 0 || firstFrameTime(partner) == 0) &&
           std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Read again, because the loop may have ended by time limit or stop with one or both times
    // still 0.
    const int64_t own = firstFrameTime(source);
    const int64_t other = firstFrameTime(partner);
    if (own != 0 && other != 0) {
        // Both sources may get here on their own threads, hence call_once. The dereference holds
        // because both times are known and stay set.
        std::call_once(m_logged, [this] {
            qCInfo(lcAudio,
                   "capture timeline: the system stream's first frame was recorded %.1f ms after "
                   "the microphone's; the earlier stream starts both files",
                   *startOffsetMs());
        });
    } else if (!stop.stop_requested()) {
        qCInfo(lcAudio,
               "capture timeline: no first-frame time of the %s stream within %lld ms; the %s "
               "file starts at its own first frame",
               own == 0 ? (source == Source::mic ? "microphone" : "system")
                        : (partner == Source::mic ? "microphone" : "system"),
               static_cast<long long>(limit.count()),
               source == Source::mic ? "microphone" : "system");
    }
    return leadingFramesFor(own, other, rate);
}

std::optional<int64_t> CaptureTimeline::positionAt(Source source, int64_t steadyNanoseconds,
                                                   double rate) const
{
    const int64_t own = firstFrameTime(source);
    const int64_t partner = firstFrameTime(source == Source::mic ? Source::system : Source::mic);
    // The source's own time is required even when the partner's is known.
    if (own <= 0 || rate <= 0) {
        return std::nullopt;
    }
    const int64_t start = partner > 0 ? std::min(own, partner) : own;
    // With the start at 1.00 s, an instant of 2.00 s at 48000 is frame 48000; instants before the
    // start clamp to 0.
    return std::max<int64_t>(0, std::llround(double(steadyNanoseconds - start) / 1e9 * rate));
}

int64_t CaptureTimeline::steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<double> CaptureTimeline::startOffsetMs() const
{
    const int64_t mic = firstFrameTime(Source::mic);
    const int64_t system = firstFrameTime(Source::system);
    if (mic == 0 || system == 0) {
        return std::nullopt;
    }
    // Positive when the system stream started after the microphone, negative when it started
    // before.
    return double(system - mic) / 1e6;
}

} // namespace ql
