// The pieces of the capture's shared timeline and of the microphone's voice processing that
// need no sound server: where each file starts, the far-end window, the canceller on a
// synthetic echo, and the microphone's delivery path around it.
#include "audiotapkit/CaptureTimeline.h"
#include "audiotapkit/FarEndReference.h"
#include "audiotapkit/MicDelivery.h"
#include "audiotapkit/VoiceProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace ql {
namespace {

constexpr int kRate = 48000;
constexpr int64_t kMs = 1000000; // nanoseconds

TEST(CaptureTimelineRule, TheLaterStreamStartsWithTheGapAsSilence)
{
    struct Case
    {
        const char* name;
        int64_t own;
        int64_t partner;
        double rate;
        int64_t frames;
    };
    const Case cases[] = {
        {"later by 20 ms", 1000 * kMs + 20 * kMs, 1000 * kMs, 48000, 960},
        {"earlier: starts the timeline", 1000 * kMs, 1000 * kMs + 35 * kMs, 48000, 0},
        {"same instant", 5 * kMs, 5 * kMs, 48000, 0},
        {"partner unknown", 1000 * kMs, 0, 48000, 0},
        {"own unknown", 0, 1000 * kMs, 48000, 0},
        {"later by 60 ms at 44.1 kHz", 70 * kMs, 10 * kMs, 44100, 2646},
        {"rounded to the nearest frame", 1000 * kMs + 10, 1000 * kMs, 48000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CaptureTimeline::leadingFramesFor(c.own, c.partner, c.rate), c.frames);
    }
}

TEST(CaptureTimelineRule, FirstReportCountsAndTheOffsetIsSystemMinusMic)
{
    CaptureTimeline timeline;
    EXPECT_FALSE(timeline.startOffsetMs());
    timeline.reportFirstFrame(CaptureTimeline::Source::mic, 100 * kMs);
    timeline.reportFirstFrame(CaptureTimeline::Source::system, 130 * kMs);
    timeline.reportFirstFrame(CaptureTimeline::Source::system, 500 * kMs); // a later stream
    ASSERT_TRUE(timeline.startOffsetMs());
    EXPECT_DOUBLE_EQ(*timeline.startOffsetMs(), 30.0);
    std::stop_source stop;
    EXPECT_EQ(timeline.leadingFrames(CaptureTimeline::Source::system, kRate, stop.get_token()),
              1440);
    EXPECT_EQ(timeline.leadingFrames(CaptureTimeline::Source::mic, kRate, stop.get_token()), 0);
}

TEST(CaptureTimelineRule, ASourceWithoutPartnerStartsOnItsOwnAfterTheWait)
{
    CaptureTimeline timeline;
    timeline.reportFirstFrame(CaptureTimeline::Source::mic, 100 * kMs);
    std::stop_source stop;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(timeline.leadingFrames(CaptureTimeline::Source::mic, kRate, stop.get_token(),
                                     std::chrono::milliseconds(50)),
              0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
    // A stop request ends the wait at once.
    stop.request_stop();
    const auto stopped = std::chrono::steady_clock::now();
    timeline.leadingFrames(CaptureTimeline::Source::mic, kRate, stop.get_token(),
                           std::chrono::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
}

TEST(FarEndReferenceWindow, ReadsWrittenFramesMixedDownAndSilenceForOverwrittenOnes)
{
    FarEndReference far;
    float out[4] = {9, 9, 9, 9};
    EXPECT_FALSE(far.read(0, 4, out)); // not open: nothing written
    far.open(100);                     // a window of 800 frames
    const float stereo[] = {1.0f, 0.0f, 0.5f, 0.5f, -1.0f, -1.0f};
    far.append(stereo, 3, 2);
    EXPECT_EQ(far.written(), 3);
    EXPECT_FALSE(far.read(1, 3, out)); // frame 3 is not written yet
    ASSERT_TRUE(far.read(0, 3, out));
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], 0.5f);
    EXPECT_FLOAT_EQ(out[2], -1.0f);
    far.append(nullptr, 2, 2); // silence keeps the positions
    ASSERT_TRUE(far.read(3, 2, out));
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    // Before the timeline's start (a far end read behind the microphone): silence.
    ASSERT_TRUE(far.read(-2, 4, out));
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    EXPECT_FLOAT_EQ(out[2], 0.5f);
    EXPECT_FLOAT_EQ(out[3], 0.5f);

    std::vector<float> ones(2 * 1000, 1.0f);
    far.append(ones.data(), 1000, 2); // written 1005: frames before 205 are gone
    ASSERT_TRUE(far.read(203, 4, out));
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    EXPECT_FLOAT_EQ(out[2], 1.0f);
    EXPECT_FLOAT_EQ(out[3], 1.0f);
    EXPECT_FALSE(far.closed());
    far.close();
    EXPECT_TRUE(far.closed());
}

// A speech-like far-end signal: noise bursts shaped by a slow envelope.
std::vector<float> farEndSignal(int frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> out(size_t(frames), 0.0f);
    float lowPass = 0;
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
        lowPass = 0.7f * lowPass + 0.3f * noise(random);
        out[size_t(i)] = float(envelope) * lowPass * 2.0f;
    }
    return out;
}

double energy(const float* samples, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += double(samples[i]) * samples[i];
    }
    return sum;
}

// The microphone hears the far end `delayMs` later at -10 dB.
void expectCancelled(VoiceProcessor& processor, int delayMs)
{
    const int frame = processor.frameSize();
    ASSERT_EQ(frame, 480);
    const int seconds = 12;
    const int total = kRate * seconds;
    const std::vector<float> far = farEndSignal(total, 7);
    const int delay = kRate * delayMs / 1000;
    std::vector<float> mic(size_t(total), 0.0f);
    for (int i = delay; i < total; ++i) {
        mic[size_t(i)] = 0.316f * far[size_t(i - delay)];
    }
    std::vector<float> processed = mic;
    // The far end goes in as MicDelivery gives it: kFarEndLead ahead of the microphone.
    const int look = int(MicDelivery::kFarEndLead.count()) * kRate / 1000;
    std::vector<float> farAhead(far.size() + look, 0.0f);
    std::copy(far.begin(), far.end(), farAhead.begin());
    for (int start = 0; start + frame <= total; start += frame) {
        ASSERT_TRUE(processor.analyzeFarEnd(farAhead.data() + start + look, kRate));
        ASSERT_TRUE(processor.processNearEnd(processed.data() + start));
    }
    EXPECT_EQ(processor.errorCount(), 0);
    // After the canceller has converged (the last 6 s): at least 20 dB less echo.
    const size_t from = size_t(kRate * 6);
    const double before = energy(mic.data() + from, mic.size() - from);
    const double after = energy(processed.data() + from, processed.size() - from);
    const double erle = 10 * std::log10(before / std::max(after, 1e-12));
    EXPECT_GE(erle, 20.0) << "echo return loss enhancement " << erle << " dB";
    std::printf("room delay %d ms: echo return loss enhancement %.1f dB\n", delayMs, erle);
}

TEST(VoiceProcessorOnSyntheticEcho, CancelsAnEchoDelayedAndAttenuatedAsARoomWould)
{
    // From the shortest way a sound can take from the server's output back to its input (a few
    // milliseconds of device buffers) to a large room.
    for (const int delayMs : {5, 30, 60, 120}) {
        SCOPED_TRACE(delayMs);
        QString error;
        auto processor = VoiceProcessor::create(kRate, &error);
        ASSERT_TRUE(processor) << error.toStdString();
        expectCancelled(*processor, delayMs);
    }
}

TEST(VoiceProcessorSetUp, RatesWithoutWholeTenMillisecondFramesAreRefused)
{
    struct Case
    {
        int rate;
        bool accepted;
    };
    for (const Case& c : {Case{48000, true}, Case{44100, true}, Case{16000, true},
                          Case{22050, false}, Case{96000, false}, Case{0, false}}) {
        SCOPED_TRACE(c.rate);
        QString error;
        auto processor = VoiceProcessor::create(c.rate, &error);
        EXPECT_EQ(processor != nullptr, c.accepted);
        EXPECT_EQ(error.isEmpty(), c.accepted);
    }
}

// A value the stream holds now, without waiting.
template <typename Reader> bool holdsValue(Reader& reader)
{
    std::stop_source stopped;
    stopped.request_stop();
    return reader.next(stopped.get_token()).has_value();
}

// Everything MicDelivery handed out, as one interleaved signal.
std::vector<float> drainStream(AsyncStream<PcmBufferPtr>& stream, uint32_t channels,
                               uint32_t bufferSize, bool* sizesOk)
{
    std::vector<float> out;
    auto reader = stream.reader();
    *sizesOk = true;
    std::vector<uint32_t> lengths;
    while (auto buffer = reader.next()) {
        const float* data = (*buffer)->floatChannelData(0);
        out.insert(out.end(), data, data + (*buffer)->frameLength() * channels);
        lengths.push_back((*buffer)->frameLength());
    }
    for (size_t i = 0; i + 1 < lengths.size(); ++i) {
        *sizesOk = *sizesOk && lengths[i] == bufferSize; // only the last one may be shorter
    }
    return out;
}

TEST(MicDeliveryPath, LeadingSilenceThenEveryFrameOnceWithoutProcessing)
{
    const AudioFormat format(SampleFormat::float32, kRate, 2, true);
    auto [stream, continuation] = AsyncStream<PcmBufferPtr>::make(BufferingPolicy::unbounded());
    {
        MicDelivery delivery(format, 1000, continuation,
                             std::make_shared<MicCapture::DropCounter>(), nullptr, nullptr);
        delivery.silence(300);
        std::vector<float> ramp(2 * 2500);
        for (size_t i = 0; i < ramp.size(); ++i) {
            ramp[i] = float(i + 1);
        }
        delivery.feed(ramp.data(), 2500);
        delivery.drain(false);
        EXPECT_EQ(delivery.position(), 2800);
        delivery.drain(true);
        continuation.finish();
    }
    bool sizesOk = false;
    const std::vector<float> out = drainStream(stream, 2, 1000, &sizesOk);
    EXPECT_TRUE(sizesOk);
    ASSERT_EQ(out.size(), size_t(2 * 2800));
    EXPECT_EQ(out[2 * 299], 0.0f);
    EXPECT_EQ(out[2 * 300], 1.0f);
    EXPECT_EQ(out.back(), float(2 * 2500));
}

TEST(MicDeliveryPath, ProcessingWaitsForTheFarEndAndCancelsItsEcho)
{
    const AudioFormat format(SampleFormat::float32, kRate, 1, true);
    auto timeline = std::make_shared<CaptureTimeline>();
    FarEndReference& far = timeline->farEnd();
    far.open(kRate);
    auto processor = VoiceProcessor::create(kRate);
    ASSERT_TRUE(processor);
    auto [stream, continuation] = AsyncStream<PcmBufferPtr>::make(BufferingPolicy::unbounded());
    const int total = kRate * 10;
    const std::vector<float> farSignal = farEndSignal(total, 11);
    const int delay = kRate * 80 / 1000;
    std::vector<float> mic(size_t(total), 0.0f);
    for (int i = delay; i < total; ++i) {
        mic[size_t(i)] = 0.3f * farSignal[size_t(i - delay)];
    }
    int64_t handedOut = 0;
    std::vector<float> earlyOut;
    {
        MicDelivery delivery(format, 4096, continuation,
                             std::make_shared<MicCapture::DropCounter>(), timeline,
                             std::move(processor));
        ASSERT_TRUE(delivery.processing());
        // The microphone runs 100 ms ahead of the system side: only the frames whose far end
        // is in go out; the others wait.
        const int step = 4800;
        far.append(farSignal.data(), step, 1);
        delivery.feed(mic.data(), 2 * step);
        delivery.drain(false);
        {
            auto reader = stream.reader();
            std::stop_source stopped;
            stopped.request_stop();
            int64_t early = 0;
            while (auto buffer = reader.next(stopped.get_token())) {
                const float* data = (*buffer)->floatChannelData(0);
                earlyOut.insert(earlyOut.end(), data, data + (*buffer)->frameLength());
                early += (*buffer)->frameLength();
            }
            EXPECT_GT(early, 0);
            EXPECT_LE(early, step) << "frames went out before their far end";
        }
        for (int at = step; at < total; at += step) {
            far.append(farSignal.data() + at, std::min(step, total - at), 1);
            if (at + step < total) {
                delivery.feed(mic.data() + at + step, std::min(step, total - at - step));
            }
            delivery.drain(false);
        }
        far.close();
        delivery.drain(true);
        handedOut = delivery.position();
        continuation.finish();
    }
    bool sizesOk = false;
    std::vector<float> out = drainStream(stream, 1, 4096, &sizesOk);
    EXPECT_TRUE(sizesOk);
    out.insert(out.begin(), earlyOut.begin(), earlyOut.end());
    ASSERT_EQ(int64_t(out.size()), handedOut);
    ASSERT_EQ(out.size(), mic.size());
    const size_t from = size_t(kRate * 5);
    const double erle =
        10 * std::log10(energy(mic.data() + from, mic.size() - from) /
                        std::max(energy(out.data() + from, out.size() - from), 1e-12));
    EXPECT_GE(erle, 20.0) << "echo return loss enhancement " << erle << " dB";
}

TEST(MicDeliveryPath, WithoutAFarEndTheMicrophoneIsProcessedAfterTheLongestWait)
{
    const AudioFormat format(SampleFormat::float32, kRate, 1, true);
    auto timeline = std::make_shared<CaptureTimeline>(); // the system side never opens
    auto [stream, continuation] = AsyncStream<PcmBufferPtr>::make(BufferingPolicy::unbounded());
    MicDelivery delivery(format, 480, continuation, std::make_shared<MicCapture::DropCounter>(),
                         timeline, VoiceProcessor::create(kRate));
    std::vector<float> quiet(size_t(kRate), 0.01f);
    delivery.feed(quiet.data(), kRate / 4);
    delivery.drain(false);
    auto reader = stream.reader();
    EXPECT_FALSE(holdsValue(reader)); // 250 ms: still waiting
    delivery.feed(quiet.data(), kRate / 2);
    delivery.drain(false);
    EXPECT_TRUE(holdsValue(reader)); // beyond 500 ms: processed without a far end
}

} // namespace
} // namespace ql

namespace ql {
namespace {

// Loud input below full scale never comes out at full scale: the filters ring past the input's
// peak on sharp edges (a square wave's, a plosive's), and their output used to be clipped flat
// at 0 dBFS. Alone and with an echo of it on the far end.
TEST(VoiceProcessorHeadroom, LoudInputBelowFullScaleNeverReachesFullScale)
{
    constexpr int kHeadroomRate = 48000;
    const float inputPeak = std::pow(10.0f, -3.9f / 20); // -3.9 dBFS
    for (const bool withFarEnd : {false, true}) {
        SCOPED_TRACE(withFarEnd ? "with the far end playing the same" : "alone");
        auto processor = VoiceProcessor::create(kHeadroomRate);
        ASSERT_TRUE(processor);
        const int frame = VoiceProcessor::frameSize(kHeadroomRate);
        std::vector<float> near = std::vector<float>(size_t(frame));
        float outputPeak = 0;
        int fullScale = 0;
        for (int n = 0; n < 300; ++n) { // 3 s
            for (int i = 0; i < frame; ++i) {
                const int t = n * frame + i;
                // 120 Hz square wave with a 3 Hz on/off envelope: edges and onsets.
                const bool on = (t / (kHeadroomRate / 6)) % 2 == 0;
                near[size_t(i)] =
                    on ? ((t / (kHeadroomRate / 240)) % 2 ? inputPeak : -inputPeak) : 0.0f;
            }
            std::vector<float> far = withFarEnd ? near : std::vector<float>(size_t(frame), 0.0f);
            processor->analyzeFarEnd(far.data(), kHeadroomRate);
            ASSERT_TRUE(processor->processNearEnd(near.data()));
            for (const float s : near) {
                outputPeak = std::max(outputPeak, std::fabs(s));
                fullScale += std::fabs(s) >= 0.9999f ? 1 : 0;
            }
        }
        std::printf("input peak %.1f dBFS, processed peak %.1f dBFS, %d samples at full scale\n",
                    20 * std::log10(inputPeak), 20 * std::log10(outputPeak), fullScale);
        EXPECT_EQ(fullScale, 0);
        EXPECT_LT(outputPeak, std::pow(10.0f, -0.5f / 20)) << "less than 0.5 dB of headroom";
    }
}

} // namespace
} // namespace ql
