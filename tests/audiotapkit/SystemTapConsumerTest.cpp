// The system tap's consumer keeps the system file on the capture's timeline: lost bytes, a
// stream taking over after a device switch and a stop with no output left all keep their time.
// Driven through the real-time callback's own entry point, without a sound server.
#include "audiotapkit/SystemTapConsumer.h"
#include "audiotapkit/SystemAudioTap.h"
#include "audiotapkit/TapTimelineLedger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ql {
namespace {

using Tap = SystemAudioTap;
constexpr int64_t kRate = 48000;
constexpr int64_t kFrameBytes = 8; // float32 stereo
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kT0 = 1000 * kSecond; // the first stream's first frame

int64_t ms(int64_t milliseconds)
{
    return milliseconds * kRate / 1000;
}

// One step of the producer's side, in the order it happens.
struct Event
{
    enum Kind
    {
        audio,    // `frames` of the value `value` through the callback
        gap,      // a gap the server reported
        refused,  // a buffer the full ring refused (pushed into a full ring)
        takeOver, // a new stream whose first byte was recorded `at` ns after kT0
        stop,     // the capture is asked to stop `at` ns after kT0
    } kind;
    int64_t frames = 0;
    float value = 0;
    int64_t at = 0;
};

// Run-length form of what the consumer handed out: (value, frames) pairs.
using Runs = std::vector<std::pair<float, int64_t>>;

Runs runsOf(AsyncStream<PcmBufferPtr>& stream)
{
    Runs runs;
    auto reader = stream.reader();
    while (auto buffer = reader.next()) {
        const float* data = (*buffer)->floatChannelData(0);
        for (uint32_t f = 0; f < (*buffer)->frameLength(); ++f) {
            if (!runs.empty() && runs.back().first == data[f * 2]) {
                ++runs.back().second;
            } else {
                runs.emplace_back(data[f * 2], 1);
            }
        }
    }
    return runs;
}

std::string describe(const Runs& runs)
{
    std::string out;
    for (const auto& [value, frames] : runs) {
        out += std::to_string(value).substr(0, 4) + " x " + std::to_string(frames) + "; ";
    }
    return out;
}

Runs consume(int64_t leading, const std::vector<Event>& events, int64_t stopAfter)
{
    const AudioFormat format(SampleFormat::float32, double(kRate), 2, true);
    auto ledger = std::make_shared<TapTimelineLedger>();
    Tap::CallbackContext context{std::make_shared<SPSCByteRingBuffer>(ms(200) * kFrameBytes + 1),
                                 std::make_shared<Tap::CounterBox>(),
                                 std::make_shared<Tap::CounterBox>(),
                                 std::make_shared<Tap::CounterBox>(),
                                 nullptr,
                                 ledger};
    auto [stream, continuation] =
        AsyncStream<PcmBufferPtr>::make(BufferingPolicy::bufferingNewest(100000));
    SystemTapConsumer consumer(context.ring, ledger, format, continuation,
                               std::make_shared<Tap::CounterBox>(), nullptr);
    ledger->noteFirstFrame(kT0);
    consumer.begin(leading);
    for (const Event& e : events) {
        const int64_t bytes = e.frames * kFrameBytes;
        switch (e.kind) {
        case Event::audio: {
            std::vector<float> samples(size_t(e.frames) * 2, e.value);
            for (int64_t done = 0; done < bytes;) {
                const int64_t part = std::min<int64_t>(bytes - done, ms(20) * kFrameBytes);
                const Tap::RawBuffer one[] = {
                    {reinterpret_cast<const std::byte*>(samples.data()) + done, part}};
                Tap::processCallback(context, one);
                done += part;
                while (consumer.step(false)) {
                }
            }
            break;
        }
        case Event::gap: {
            const Tap::RawBuffer one[] = {{nullptr, bytes}};
            Tap::processCallback(context, one);
            break;
        }
        case Event::refused: {
            // Fill the ring without the consumer taking anything, then one more buffer.
            std::vector<float> samples(size_t(ms(200)) * 2, e.value);
            const Tap::RawBuffer full[] = {{samples.data(), context.ring->availableForWrite()}};
            const Tap::RawBuffer one[] = {{samples.data(), bytes}};
            Tap::processCallback(context, full);
            Tap::processCallback(context, one);
            while (consumer.step(false)) {
            }
            break;
        }
        case Event::takeOver:
            ledger->addSplice(kT0 + e.at);
            break;
        case Event::stop:
            ledger->setStopTime(kT0 + e.at);
            break;
        }
    }
    if (stopAfter > 0) {
        ledger->setStopTime(kT0 + stopAfter);
    }
    consumer.finish();
    return runsOf(stream);
}

TEST(SystemTapConsumer, KeepsEveryLossSwitchAndStopOnTheTimeline)
{
    const int64_t ms1 = 1'000'000;
    const struct
    {
        const char* name;
        int64_t leading;
        std::vector<Event> events;
        int64_t stopAfter; // ns after kT0; 0: none
        Runs expected;
    } cases[] = {
        {"leading silence puts the first frame at its place",
         ms(30),
         {{Event::audio, ms(100), 0.5f}},
         0,
         {{0.0f, ms(30)}, {0.5f, ms(100)}}},
        {"a gap becomes silence of its length between what came before and after",
         0,
         {{Event::audio, ms(100), 0.5f}, {Event::gap, ms(40)}, {Event::audio, ms(60), 0.25f}},
         0,
         {{0.5f, ms(100)}, {0.0f, ms(40)}, {0.25f, ms(60)}}},
        {"a gap of seconds (far beyond the ring) keeps its length",
         0,
         {{Event::audio, ms(20), 0.5f}, {Event::gap, ms(5000)}, {Event::audio, ms(20), 0.25f}},
         0,
         {{0.5f, ms(20)}, {0.0f, ms(5000)}, {0.25f, ms(20)}}},
        {"a buffer the full ring refused becomes silence after what the ring holds",
         0,
         {{Event::audio, ms(20), 0.5f},
          {Event::refused, ms(20), 0.75f},
          {Event::audio, ms(20), 0.25f}},
         0,
         {{0.5f, ms(20)}, {0.75f, ms(200)}, {0.0f, ms(20)}, {0.25f, ms(20)}}},
        {"a stream taking over later is placed by its first frame: the hole is silence",
         0,
         {{Event::audio, ms(100), 0.5f},
          {Event::takeOver, 0, 0, 400 * ms1},
          {Event::audio, ms(100), 0.25f}},
         0,
         {{0.5f, ms(100)}, {0.0f, ms(300)}, {0.25f, ms(100)}}},
        {"a stream taking over before the last one ended loses the overlap",
         ms(10),
         {{Event::audio, ms(100), 0.5f},
          {Event::takeOver, 0, 0, 60 * ms1},
          {Event::audio, ms(100), 0.25f}},
         0,
         {{0.0f, ms(10)}, {0.5f, ms(100)}, {0.25f, ms(60)}}},
        {"the file lasts to the stop when the output was gone",
         0,
         {{Event::audio, ms(100), 0.5f}},
         1000 * ms1,
         {{0.5f, ms(100)}, {0.0f, ms(900)}}},
        {"what the drain brings in past the stop (and a fragment's slack) is left out",
         0,
         {{Event::audio, ms(100), 0.5f},
          {Event::stop, 0, 0, 150 * ms1},
          {Event::audio, ms(100), 0.25f}},
         0,
         {{0.5f, ms(100)}, {0.25f, ms(70)}}},
        {"audio already past the stop when it is seen is all kept (a late first-frame time)",
         0,
         {{Event::audio, ms(100), 0.5f}},
         80 * ms1,
         {{0.5f, ms(100)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Runs got = consume(c.leading, c.events, c.stopAfter);
        EXPECT_EQ(got, c.expected)
            << "got " << describe(got) << "\nwanted " << describe(c.expected);
    }
}

} // namespace
} // namespace ql
