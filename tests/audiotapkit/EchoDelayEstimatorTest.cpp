// How late the system output's echo reaches the microphone, measured from the two signals, and
// what the microphone's delivery does with it: an echo outside the canceller's reach (a
// Bluetooth speaker's latency, a timeline placing the far end late) is still cancelled.
#include "audiotapkit/EchoDelayEstimator.h"
#include "audiotapkit/MicDelivery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

namespace ql {
namespace {

constexpr int kRate = 48000;
constexpr int kFrame = kRate / 100;

// Speech-like: syllables of 80-300 ms of shaped noise at varying levels, with pauses.
std::vector<float> talker(int frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> length(kRate * 8 / 100, kRate * 30 / 100);
    std::uniform_real_distribution<float> level(0.1f, 0.6f);
    std::bernoulli_distribution voiced(0.6);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> out(size_t(frames), 0.0f);
    float lowPass = 0;
    for (int at = 0; at < frames;) {
        const int n = std::min(length(random), frames - at);
        const float gain = voiced(random) ? level(random) : 0.0f;
        for (int i = 0; i < n; ++i) {
            lowPass = 0.6f * lowPass + 0.4f * noise(random);
            const float ramp = std::min({1.0f, float(i) / 480, float(n - i) / 480});
            out[size_t(at + i)] = gain * ramp * lowPass;
        }
        at += n;
    }
    return out;
}

// The microphone: the far end `delayMs` later (earlier when negative) at -10 dB, plus the
// user's own voice when given, plus a faint noise floor.
std::vector<float> microphone(const std::vector<float>& far, int delayMs,
                              const std::vector<float>* user)
{
    std::mt19937 random(99);
    std::normal_distribution<float> floor(0.0f, 0.001f);
    const int delay = kRate * delayMs / 1000;
    std::vector<float> mic(far.size(), 0.0f);
    for (int i = 0; i < int(mic.size()); ++i) {
        const int from = i - delay;
        float v = from >= 0 && from < int(far.size()) ? 0.316f * far[size_t(from)] : 0.0f;
        if (user) {
            v += (*user)[size_t(i)];
        }
        mic[size_t(i)] = v + floor(random);
    }
    return mic;
}

std::optional<int> estimateOver(const std::vector<float>& mic, const std::vector<float>* far)
{
    EchoDelayEstimator estimator;
    for (size_t at = 0; at + kFrame <= mic.size(); at += kFrame) {
        estimator.add(mic.data() + at, kFrame, far ? far->data() + at : nullptr, kFrame);
    }
    return estimator.delayMs();
}

// The user's own voice in turns of 2.5 s, every other one over the far end.
std::vector<float> userTurns(int frames, unsigned seed)
{
    std::vector<float> user = talker(frames, seed);
    for (int i = 0; i < frames; ++i) {
        if ((i / (kRate * 5 / 2)) % 2 == 1) {
            user[size_t(i)] = 0.0f;
        }
    }
    return user;
}

TEST(EchoDelayEstimator, FindsTheEchoWhereverItLiesWhileTheUserSpeaksToo)
{
    struct Case
    {
        int delayMs;
        bool userSpeaks;
    };
    const Case cases[] = {{-60, false}, {0, false}, {60, true}, {200, true}, {450, false}};
    const std::vector<float> far = talker(kRate * 15, 1);
    const std::vector<float> user = userTurns(kRate * 15, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delayMs);
        const auto delay =
            estimateOver(microphone(far, c.delayMs, c.userSpeaks ? &user : nullptr), &far);
        ASSERT_TRUE(delay);
        EXPECT_NEAR(*delay, c.delayMs, 4);
    }
}

TEST(EchoDelayEstimator, NothingIsMeasuredWithoutAnEcho)
{
    const std::vector<float> far = talker(kRate * 30, 3);
    for (unsigned seed = 10; seed < 15; ++seed) {
        SCOPED_TRACE(seed);
        // A headset: the microphone hears only the user, while the far end talks.
        const std::vector<float> user = talker(kRate * 30, seed);
        std::vector<float> silentFar(far.size(), 0.0f);
        EXPECT_FALSE(estimateOver(microphone(silentFar, 0, &user), &far));
        // The far end silent: nothing to correlate, whatever the microphone hears.
        EXPECT_FALSE(estimateOver(microphone(far, 60, &user), nullptr));
    }
}

struct DeliveredEcho
{
    std::vector<float> mic;
    std::vector<float> out;
    std::optional<int> measured;
    int reanchors = 0;
    int farEndOffsetMs = 0;
};

// 20 s of the far end through MicDelivery, its echo `delayMs` after it on the timeline, the
// output reporting `reportedLatencyMs`.
DeliveredEcho deliverEcho(int delayMs, int reportedLatencyMs)
{
    const AudioFormat format(SampleFormat::float32, kRate, 1, true);
    auto timeline = std::make_shared<CaptureTimeline>();
    timeline->reportOutputLatency(reportedLatencyMs);
    timeline->farEnd().open(kRate);
    auto [stream, continuation] = AsyncStream<PcmBufferPtr>::make(BufferingPolicy::unbounded());
    const int total = kRate * 20;
    const std::vector<float> far = talker(total, 5);
    DeliveredEcho result;
    result.mic = microphone(far, delayMs, nullptr);
    MicDelivery delivery(format, 4800, continuation, std::make_shared<MicCapture::DropCounter>(),
                         timeline, VoiceProcessor::create(kRate));
    for (int at = 0; at < total; at += kFrame * 10) {
        timeline->farEnd().append(far.data() + at, kFrame * 10, 1);
        delivery.feed(result.mic.data() + at, kFrame * 10);
        delivery.drain(false);
    }
    timeline->farEnd().close();
    delivery.drain(true);
    continuation.finish();
    result.measured = delivery.echoDelay()->delayMs();
    result.reanchors = delivery.reanchors();
    result.farEndOffsetMs = delivery.farEndOffsetMs();
    auto reader = stream.reader();
    while (auto buffer = reader.next()) {
        const float* data = (*buffer)->floatChannelData(0);
        result.out.insert(result.out.end(), data, data + (*buffer)->frameLength());
    }
    return result;
}

double erleOver(const DeliveredEcho& e, double fromSeconds, double toSeconds)
{
    const auto energy = [&](const std::vector<float>& samples) {
        double sum = 0;
        for (size_t i = size_t(fromSeconds * kRate); i < size_t(toSeconds * kRate); ++i) {
            sum += double(samples[i]) * samples[i];
        }
        return sum;
    };
    return 10 * std::log10(energy(e.mic) / std::max(energy(e.out), 1e-12));
}

TEST(MicDeliveryPath, AnEchoOutOfTheCancellersReachIsReanchoredAndCancelled)
{
    // A Bluetooth speaker's latency the output does not report, and a timeline that placed the
    // far end 40 ms late.
    for (const int delayMs : {250, -40}) {
        SCOPED_TRACE(delayMs);
        const DeliveredEcho e = deliverEcho(delayMs, 0);
        ASSERT_EQ(e.out.size(), e.mic.size());
        ASSERT_TRUE(e.measured);
        EXPECT_NEAR(*e.measured, delayMs, 4);
        EXPECT_EQ(e.reanchors, 1);
        EXPECT_EQ(e.farEndOffsetMs, MicDelivery::kEchoTargetMs - *e.measured);
        // Well after the re-anchoring.
        const double erle = erleOver(e, 12, 20);
        std::printf("echo %d ms after the far end: echo return loss enhancement %.1f dB\n", delayMs,
                    erle);
        EXPECT_GE(erle, 20.0);
    }
}

TEST(MicDeliveryPath, TheOutputsReportedLatencyPlacesTheFarEndFromTheStart)
{
    const DeliveredEcho e = deliverEcho(250, 250);
    ASSERT_EQ(e.out.size(), e.mic.size());
    EXPECT_EQ(e.reanchors, 0) << "the measurement confirmed the reported latency";
    EXPECT_EQ(e.farEndOffsetMs, MicDelivery::kEchoTargetMs - 250);
    // Cancelled from the first seconds on, before any measurement could be made.
    const double early = erleOver(e, 2, 6);
    std::printf("reported 250 ms: echo return loss enhancement %.1f dB over 2-6 s\n", early);
    EXPECT_GE(early, 20.0);
}

} // namespace
} // namespace ql
