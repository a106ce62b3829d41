#pragma once

#include <QString>

#include <cstdint>
#include <memory>

namespace webrtc {
class AudioProcessing;
}

namespace ql {

// Voice processing of the microphone signal with WebRTC audio processing: echo cancellation
// against a far-end reference (the system output), noise suppression and a high-pass filter,
// on mono frames of 10 ms.
//
// Not thread-safe: one thread (the microphone's delivery thread) makes all calls after
// creation. Processing allocates nothing.
class VoiceProcessor
{
public:
    // Null when the library refuses the set-up; `error` then says why. `rate` must give a
    // whole number of frames per 10 ms.
    static std::unique_ptr<VoiceProcessor> create(int rate, QString* error = nullptr);
    ~VoiceProcessor();
    VoiceProcessor(const VoiceProcessor&) = delete;
    VoiceProcessor& operator=(const VoiceProcessor&) = delete;

    int rate() const { return m_rate; }
    // Frames per 10 ms at `rate` (0 when the rate has no whole number of them).
    static int frameSize(int rate) { return rate > 0 && rate % 100 == 0 ? rate / 100 : 0; }
    int frameSize() const { return frameSize(m_rate); }

    // One 10 ms frame of the far end (mono, frameSize(farRate) samples at `farRate`), to be
    // called before the microphone frame recorded at the same position of the timeline.
    bool analyzeFarEnd(const float* samples, int farRate);
    // One 10 ms microphone frame (mono, frameSize() samples), processed in place. `delayMs` is
    // how much later than the last far-end frame given the echo of that frame is expected to
    // reach the microphone, beyond the shared timeline (0: no known delay).
    // The output never reaches full scale: it is kept under kLimiterCeiling (-1 dBFS).
    bool processNearEnd(float* samples, int delayMs = 0);

    // Where the output limiter starts to bend (-3.1 dBFS) and what it never exceeds.
    static constexpr float kLimiterKnee = 0.7f;
    static constexpr float kLimiterCeiling = 0.89f;
    // Bends samples above the knee towards the ceiling, in place.
    static void limit(float* samples, int count);

    // Library calls that failed so far.
    int64_t errorCount() const { return m_errors; }

private:
    explicit VoiceProcessor(int rate);

    int m_rate;
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    int64_t m_errors = 0;
};

} // namespace ql
