// Both sources on one timeline through what real desktops do to a capture: a reader that stalls
// for seconds and an output that is gone for a moment. Against the private sound server.
#include "audiotapkit/CaptureTimeline.h"
#include "audiotapkit/MicCapture.h"
#include "audiotapkit/SystemAudioTap.h"
#include "CaptureTestUtil.h"
#include "PulseRigSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>

namespace ql {
namespace {

using namespace std::chrono_literals;
namespace rig = test::rig;
using Clock = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Keeps the first channel of every buffer; stops reading for `stall` once it holds `stallAt`
// frames, as a writer stuck on a slow disk would.
class StallingReader
{
public:
    StallingReader(AsyncStream<PcmBufferPtr> stream, int64_t stallAt,
                   std::chrono::milliseconds stall)
        : m_thread([this, stream, stallAt, stall] {
              auto reader = stream.reader();
              bool stalled = false;
              while (auto buffer = reader.next()) {
                  const uint32_t channels = (*buffer)->format().channelCount();
                  const float* data = (*buffer)->floatChannelData(0);
                  {
                      std::lock_guard guard(m_mutex);
                      for (uint32_t f = 0; f < (*buffer)->frameLength(); ++f) {
                          m_first.push_back(data[f * channels]);
                      }
                  }
                  if (!stalled && frames() >= stallAt) {
                      stalled = true;
                      std::this_thread::sleep_for(stall);
                  }
              }
          })
    {}
    ~StallingReader() { join(); }
    // Waits until the stream has ended.
    void join()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    int64_t frames() const
    {
        std::lock_guard guard(m_mutex);
        return int64_t(m_first.size());
    }
    std::vector<float> samples() const
    {
        std::lock_guard guard(m_mutex);
        return m_first;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<float> m_first;
    std::thread m_thread;
};

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The first sample at or above `threshold` from `fromSecond` on, in seconds; -1 when none.
double firstLoud(const std::vector<float>& samples, double rate, double fromSecond, float threshold)
{
    for (size_t i = size_t(fromSecond * rate); i < samples.size(); ++i) {
        if (std::fabs(samples[i]) >= threshold) {
            return double(i) / rate;
        }
    }
    return -1;
}

class CaptureTimelineOnRig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!rig::available()) {
            GTEST_SKIP() << "needs the private sound server (CTest fixture PulseRig)";
        }
        rig::resetDevices();
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(rig::writeToneWav(path("click.wav"), 0.03, 1000, 0.8));
    }
    void TearDown() override { rig::resetDevices(); }
    QString path(const char* name) const { return m_dir.filePath(QString::fromUtf8(name)); }

    QTemporaryDir m_dir;
};

// A reader of both streams stuck for 3 s (longer than the system stream used to hold): both
// captures keep the meeting's length, and a click into both sinks after the stall lands at the
// same place in both.
TEST_F(CaptureTimelineOnRig, AReaderStalledForThreeSecondsLosesNeitherTimeNorAlignment)
{
    rig::RigModule both({QStringLiteral("module-combine-sink"), QStringLiteral("sink_name=ql_both"),
                         QStringLiteral("slaves=ql_system,ql_mic"), QStringLiteral("rate=48000"),
                         QStringLiteral("channels=2")});
    ASSERT_TRUE(both.loaded());
    rig::SmallBlocks blocks(
        {QStringLiteral("ql_system.monitor"), QStringLiteral("ql_mic.monitor")});
    ASSERT_TRUE(blocks.started());
    std::this_thread::sleep_for(300ms);

    auto timeline = std::make_shared<CaptureTimeline>();
    MicCapture mic(4096, false);
    SystemAudioTap tap;
    mic.setTimeline(timeline);
    tap.setTimeline(timeline);
    const auto started = Clock::now();
    StallingReader micReader(mic.start(), 48000, 3s);
    StallingReader tapReader(tap.start(), 48000, 3s);
    ASSERT_TRUE(waitUntil([&] { return tapReader.frames() > 48000; }, 5s));
    std::this_thread::sleep_for(3500ms); // through the stall
    rig::Playback click(path("click.wav"), QStringLiteral("ql_both"));
    ASSERT_TRUE(click.wait(10s));
    std::this_thread::sleep_for(500ms);
    const auto stopping = Clock::now();
    const int64_t stopTime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(stopping.time_since_epoch()).count();
    std::thread tapStop([&] { tap.stop(stopTime); });
    mic.stop(stopTime);
    tapStop.join();
    micReader.join();
    tapReader.join();

    const double wall = seconds(stopping - started);
    const auto startedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
    std::printf("first frames after the start call: microphone %.1f ms, system %.1f ms\n",
                double(timeline->firstFrameTime(CaptureTimeline::Source::mic) - startedNs) / 1e6,
                double(timeline->firstFrameTime(CaptureTimeline::Source::system) - startedNs) /
                    1e6);
    const auto micSamples = micReader.samples();
    const auto tapSamples = tapReader.samples();
    const double micSeconds = double(micSamples.size()) / 48000;
    const double tapSeconds = double(tapSamples.size()) / 48000;
    std::printf("wall %.3f s, microphone %.3f s, system %.3f s, stream drops %lld / %lld\n", wall,
                micSeconds, tapSeconds, static_cast<long long>(mic.droppedBufferCount()),
                static_cast<long long>(tap.streamDropCount()));
    EXPECT_NEAR(micSeconds, wall, 0.05);
    EXPECT_NEAR(tapSeconds, wall, 0.05);
    EXPECT_EQ(tap.streamDropCount(), 0);
    EXPECT_EQ(mic.droppedBufferCount(), 0);
    const double inMic = firstLoud(micSamples, 48000, 1.0, 0.5);
    const double inTap = firstLoud(tapSamples, 48000, 1.0, 0.5);
    ASSERT_GT(inMic, 4.0) << "the click is missing from the microphone";
    ASSERT_GT(inTap, 4.0) << "the click is missing from the system capture";
    std::printf("click after the stall: system minus microphone %.1f ms\n", (inTap - inMic) * 1000);
    // pipewire-pulse moves both streams in graph quanta: after the stall they may resume one
    // 512-frame quantum (10.7 ms) apart, a difference of the server, not of the capture.
    const bool pipeWire = qEnvironmentVariable("QL_RIG_SERVER") == QLatin1String("pipewire");
    EXPECT_NEAR((inTap - inMic) * 1000, 0.0, pipeWire ? 512.0 / 48 + 1.0 : 10.0);
}

} // namespace
} // namespace ql
