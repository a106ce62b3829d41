#include "VoiceProcessor.h"

#include <cmath>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace ql {

VoiceProcessor::VoiceProcessor(int rate) : m_rate(rate) {}

VoiceProcessor::~VoiceProcessor() = default;

std::unique_ptr<VoiceProcessor> VoiceProcessor::create(int rate, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error) {
            *error = why;
        }
        return std::unique_ptr<VoiceProcessor>();
    };
    if (frameSize(rate) == 0 || rate > 48000) {
        return fail(QStringLiteral("unsupported microphone rate %1 Hz").arg(rate));
    }
    // The far end comes at its place on the capture's shared timeline, so the only delay left
    // is the room's (the way from the speakers to the microphone): the longer filter covers it.
    // The library's own delay estimation (delay-agnostic mode) was tried and left 20-35 dB
    // less echo cancellation on the test rig than trusting the timeline (reported delay 0).
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) {
        return fail(QStringLiteral("AudioProcessing::Create failed"));
    }
    webrtc::ProcessingConfig processing = {
        {webrtc::StreamConfig(rate, 1), webrtc::StreamConfig(rate, 1),
         webrtc::StreamConfig(rate, 1), webrtc::StreamConfig(rate, 1)}};
    int status = apm->Initialize(processing);
    const auto check = [&status](int result) {
        if (status == webrtc::AudioProcessing::kNoError) {
            status = result;
        }
    };
    check(apm->high_pass_filter()->Enable(true));
    check(apm->echo_cancellation()->enable_drift_compensation(false));
    // Moderate residual-echo suppression and the gentlest noise suppression: the recogniser
    // needs the user's words more than a quiet background. On a two-voice Japanese meeting with
    // the far end echoed at -10 dB and 60 ms, where both parties often speak at once, the user's
    // character error rate was 16.6 % with high suppression and moderate noise suppression
    // against 9.6 % with these (3.3 % without echo); with no echo these leave the user's words
    // as they were (3.3 %), where the stronger ones made 7.9 % of them. Low suppression kept more
    // of the user's words still, but let a residual through when the echo path outgrew the
    // filter (a room test at 22 dB instead of over 50).
    check(apm->echo_cancellation()->set_suppression_level(
        webrtc::EchoCancellation::kModerateSuppression));
    check(apm->echo_cancellation()->Enable(true));
    check(apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kLow));
    check(apm->noise_suppression()->Enable(true));
    if (status != webrtc::AudioProcessing::kNoError) {
        return fail(QStringLiteral("WebRTC audio processing set-up failed: error %1").arg(status));
    }
    std::unique_ptr<VoiceProcessor> processor(new VoiceProcessor(rate));
    processor->m_apm = std::move(apm);
    return processor;
}

bool VoiceProcessor::analyzeFarEnd(const float* samples, int farRate)
{
    if (frameSize(farRate) == 0) {
        ++m_errors;
        return false;
    }
    const float* const channels[] = {samples};
    if (m_apm->AnalyzeReverseStream(channels, size_t(frameSize(farRate)), farRate,
                                    webrtc::AudioProcessing::kMono) !=
        webrtc::AudioProcessing::kNoError) {
        ++m_errors;
        return false;
    }
    return true;
}

bool VoiceProcessor::processNearEnd(float* samples, int delayMs)
{
    m_apm->set_stream_delay_ms(delayMs);
    float* const channels[] = {samples};
    const webrtc::StreamConfig config(m_rate, 1);
    if (m_apm->ProcessStream(channels, config, config, channels) !=
        webrtc::AudioProcessing::kNoError) {
        ++m_errors;
        return false;
    }
    limit(samples, frameSize());
    return true;
}

// The high-pass and noise filters ring past the input's peak on sharp edges (a 120 Hz square
// wave at -3.9 dBFS came out at +0.3 dBFS, which the file's encoder clips flat at full scale).
// Samples above kLimiterKnee are bent smoothly towards kLimiterCeiling, never past it; the
// rest pass unchanged.
void VoiceProcessor::limit(float* samples, int count)
{
    constexpr float range = kLimiterCeiling - kLimiterKnee;
    for (int i = 0; i < count; ++i) {
        const float magnitude = std::fabs(samples[i]);
        if (magnitude > kLimiterKnee) {
            const float bent = kLimiterKnee + range * std::tanh((magnitude - kLimiterKnee) / range);
            samples[i] = std::copysign(bent, samples[i]);
        }
    }
}

} // namespace ql
