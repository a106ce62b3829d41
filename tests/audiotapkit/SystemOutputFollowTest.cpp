// The system tap on a desktop whose output changes: default-sink changes, removed devices,
// surround outputs, and the tail of the capture at stop. Against the private sound server.
#include "audiotapkit/SystemAudioTap.h"
#include "audiotapkit/SystemOutputFollower.h"
#include "CaptureTestUtil.h"
#include "PulseRigSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace ql {
namespace {

using namespace std::chrono_literals;
namespace rig = test::rig;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<float> from(const std::vector<float>& samples, size_t start)
{
    return {samples.begin() + std::ptrdiff_t(std::min(start, samples.size())), samples.end()};
}

TEST(SystemOutputFollower, RecordsTheDefaultSinksOwnMonitorButNeverTheMicrophone)
{
    pulse::SinkDescription headset;
    headset.name = QStringLiteral("bluez_output.headset");
    headset.monitorSourceName = QStringLiteral("bluez_output.headset.monitor");
    pulse::SinkDescription oddlyNamed = headset;
    oddlyNamed.monitorSourceName = QStringLiteral("monitor-of-headset");
    pulse::SinkDescription noMonitor = headset;
    noMonitor.monitorSourceName.clear();
    const QString mic = QStringLiteral("alsa_input.usb-mic");

    EXPECT_EQ(SystemOutputFollower::monitorToRecord(headset, mic),
              QStringLiteral("bluez_output.headset.monitor"));
    EXPECT_EQ(SystemOutputFollower::monitorToRecord(oddlyNamed, mic),
              QStringLiteral("monitor-of-headset"))
        << "the sink's own monitor name, not its name with a suffix";
    EXPECT_EQ(SystemOutputFollower::monitorToRecord(std::nullopt, mic), std::nullopt)
        << "no default sink: no output device";
    EXPECT_EQ(SystemOutputFollower::monitorToRecord(noMonitor, mic), std::nullopt);
    EXPECT_EQ(SystemOutputFollower::monitorToRecord(headset, headset.monitorSourceName),
              std::nullopt)
        << "a monitor that is the microphone is no output device";
}

class SystemOutputOnRig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!rig::available()) {
            GTEST_SKIP() << "needs the private sound server (CTest fixture PulseRig)";
        }
        rig::resetDevices();
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(rig::renderSpeech(QStringLiteral("Can everybody hear me on the new headset?"),
                                      path("speech.wav")));
        m_tap.setOnOutputLost([this] { ++m_lost; });
    }
    void TearDown() override { rig::resetDevices(); }
    QString path(const char* name) const { return m_dir.filePath(QString::fromUtf8(name)); }
    void play(const char* file, const QString& sink)
    {
        rig::Playback playback(path(file), sink);
        ASSERT_TRUE(playback.wait()) << "paplay into " << sink.toStdString() << " failed";
    }

    QTemporaryDir m_dir;
    std::atomic<int> m_lost{0};
    SystemAudioTap m_tap;
    const QString m_micSink = QString::fromLatin1(rig::kMicSink);
};

// What the server recorded before stop is in the capture: a tone that ends just before stop is
// complete.
TEST_F(SystemOutputOnRig, AToneThatEndsJustBeforeStopIsComplete)
{
    constexpr double kSeconds = 0.6;
    ASSERT_TRUE(rig::writeToneWav(path("tone.wav"), kSeconds, 440, 0.5));
    test::StreamCollector collector(m_tap.start());
    // PipeWire starts the monitor's flow a little after the stream is ready: the tone's start
    // must not fall before it.
    ASSERT_TRUE(waitUntil([&] { return collector.sampleCount() > 0; }));
    play("tone.wav", QString::fromLatin1(rig::kSystemSink));
    m_tap.stop();
    ASSERT_TRUE(collector.waitForEnd(2s));

    const auto samples = collector.samples();
    const auto audible = [](float s) { return std::fabs(s) > 0.05f; };
    const auto first = std::find_if(samples.begin(), samples.end(), audible);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), audible);
    ASSERT_NE(first, samples.end()) << "the tone was not captured";
    const auto spanFrames = (std::distance(first, last.base()) + 1) / 2;
    // A 440 Hz sine rises above 0.05 within 0.05 ms of each zero crossing: 1 ms of slack.
    EXPECT_GE(spanFrames, int64_t(kSeconds * 48000) - 48) << "the end of the tone was lost";
    EXPECT_EQ(m_tap.gapBytes(), 0);
    EXPECT_EQ(m_tap.droppedPushCount(), 0);
}

// The capture covers the whole time from start to stop: without a last drain at stop the
// final fragments (20-40 ms here) were lost.
TEST_F(SystemOutputOnRig, ACaptureLastsFromStartToStop)
{
    test::StreamCollector collector(m_tap.start());
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(700ms);
    const auto stopped = std::chrono::steady_clock::now();
    m_tap.stop();
    ASSERT_TRUE(collector.waitForEnd(2s));
    const double captured = double(collector.sampleCount()) / 2 / 48000;
    const double wall = std::chrono::duration<double>(stopped - started).count();
    EXPECT_GE(captured, wall - 0.010) << "the capture ends before the stop";
}

TEST_F(SystemOutputOnRig, FollowsTheDefaultOutputToANewDeviceAndKeepsTheFormat)
{
    rig::TemporarySink headset(QStringLiteral("ql_headset"));
    ASSERT_TRUE(headset.loaded());
    test::LogCapture log;
    test::StreamCollector collector(m_tap.start());
    const AudioFormat format = m_tap.captureFormat();
    EXPECT_EQ(m_tap.sourceName(), QStringLiteral("ql_system.monitor"));

    ASSERT_EQ(rig::pactl({QStringLiteral("set-default-sink"), QStringLiteral("ql_headset")}), 0);
    ASSERT_TRUE(waitUntil([&] { return m_tap.sourceName() == "ql_headset.monitor"; }))
        << "still recording " << m_tap.sourceName().toStdString();
    const size_t switched = collector.sampleCount();
    play("speech.wav", QStringLiteral("ql_headset"));
    std::this_thread::sleep_for(200ms);
    m_tap.stop();
    ASSERT_TRUE(collector.waitForEnd(2s));

    EXPECT_GT(rig::rms(from(collector.samples(), switched)), 0.01)
        << "the other party's speech after the change is missing";
    EXPECT_EQ(m_tap.captureFormat(), format);
    EXPECT_TRUE(log.contains(QStringLiteral(
        "system capture follows the default output: ql_system.monitor -> ql_headset.monitor")));
    EXPECT_EQ(m_lost.load(), 0);
}

// With a microphone of its own (a null source), every sink left is an output: whichever the
// server makes the default after the removal, the capture follows it and is not interrupted.
TEST_F(SystemOutputOnRig, ARemovedOutputIsFollowedToTheOutputTheServerPicks)
{
    // PulseAudio's null source; pipewire-pulse has none, but makes a virtual source of a null
    // sink asked for that media class.
    auto quietMic = std::make_unique<rig::RigModule>(QStringList{
        QStringLiteral("module-null-source"), QStringLiteral("source_name=ql_quiet_mic"),
        QStringLiteral("rate=48000"), QStringLiteral("channels=1")});
    if (!quietMic->loaded()) {
        quietMic = std::make_unique<rig::RigModule>(QStringList{
            QStringLiteral("module-null-sink"), QStringLiteral("sink_name=ql_quiet_mic"),
            QStringLiteral("media.class=Audio/Source/Virtual"), QStringLiteral("rate=48000"),
            QStringLiteral("channels=1")});
    }
    ASSERT_TRUE(quietMic->loaded());
    ASSERT_EQ(rig::pactl({QStringLiteral("set-default-source"), QStringLiteral("ql_quiet_mic")}),
              0);
    rig::TemporarySink headset(QStringLiteral("ql_headset"));
    ASSERT_TRUE(headset.loaded());
    ASSERT_EQ(rig::pactl({QStringLiteral("set-default-sink"), QStringLiteral("ql_headset")}), 0);
    test::StreamCollector collector(m_tap.start());
    ASSERT_EQ(m_tap.sourceName(), QStringLiteral("ql_headset.monitor"));

    ASSERT_TRUE(headset.remove());
    ASSERT_TRUE(waitUntil([&] {
        const QString name = m_tap.sourceName();
        return name == QStringLiteral("ql_system.monitor") || name == m_micSink + ".monitor";
    })) << "not following; recording "
        << m_tap.sourceName().toStdString();
    const QString followed = m_tap.sourceName().chopped(int(strlen(".monitor")));
    const size_t switched = collector.sampleCount();
    play("speech.wav", followed);
    std::this_thread::sleep_for(200ms);
    m_tap.stop();
    ASSERT_TRUE(collector.waitForEnd(2s));
    EXPECT_GT(rig::rms(from(collector.samples(), switched)), 0.01)
        << "speech into " << followed.toStdString() << " is missing";
    EXPECT_EQ(m_lost.load(), 0) << "a removal with another output left is no interruption";
}

// The output gone for a second with no other one to record: the capture goes on with silence
// in its place, takes the next default output, and lasts from start to stop.
TEST_F(SystemOutputOnRig, AnOutputGoneForASecondIsBridgedWithSilence)
{
    ASSERT_TRUE(rig::writeToneWav(path("tone.wav"), 8, 440, 0.3));
    rig::TemporarySink headset(QStringLiteral("ql_headset"));
    ASSERT_TRUE(headset.loaded());
    ASSERT_EQ(rig::pactl({QStringLiteral("set-default-sink"), QStringLiteral("ql_headset")}), 0);
    const auto started = std::chrono::steady_clock::now();
    test::StreamCollector collector(m_tap.start());
    rig::Playback tone(path("tone.wav"), QStringLiteral("ql_headset"));
    rig::Playback toneAfter(path("tone.wav"), QString::fromLatin1(rig::kSystemSink));
    std::this_thread::sleep_for(1500ms);
    // Only the microphone's sink is left as a default: no output to record.
    ASSERT_EQ(rig::pactl({QStringLiteral("set-default-sink"), m_micSink}), 0);
    ASSERT_TRUE(headset.remove());
    std::this_thread::sleep_for(1000ms);
    ASSERT_EQ(rig::pactl({QStringLiteral("set-default-sink"), QStringLiteral("ql_system")}), 0);
    ASSERT_TRUE(waitUntil([&] { return m_tap.sourceName() == "ql_system.monitor"; }));
    std::this_thread::sleep_for(1000ms);
    const auto stopping = std::chrono::steady_clock::now();
    m_tap.stop();
    ASSERT_TRUE(collector.waitForEnd(2s));

    const auto samples = collector.samples();
    const double captured = double(samples.size()) / 2 / 48000;
    const double wall = std::chrono::duration<double>(stopping - started).count();
    EXPECT_NEAR(captured, wall, 0.05) << "the capture does not last from start to stop";
    // The longest silent stretch is the time without an output.
    size_t longest = 0;
    size_t run = 0;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        run = samples[i] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const double silentSeconds = double(longest) / 48000;
    std::printf("no output for %.3f s of the capture\n", silentSeconds);
    EXPECT_GT(silentSeconds, 0.9);
    EXPECT_LT(silentSeconds, 1.6);
    // The last half second (stereo): the tone on the new default output, at whatever volume
    // the server restored for its stream.
    EXPECT_GT(rig::rms(from(samples, samples.size() - 48000)), 0.01)
        << "the new default output is not recorded";
    EXPECT_EQ(m_lost.load(), 0) << "a second without an output is no interruption";
}

TEST_F(SystemOutputOnRig, NoOutputLeftButTheMicrophonesIsAnInterruption)
{
    test::StreamCollector collector(m_tap.start());
    ASSERT_EQ(rig::pactl({QStringLiteral("set-default-sink"), m_micSink}), 0);
    // After the wait for a new default output.
    ASSERT_TRUE(waitUntil([&] { return m_lost.load() > 0; }, SystemAudioTap::kOutputWait + 2s))
        << "no interruption when the only output left records the microphone";
    const size_t lost = collector.sampleCount();
    play("speech.wav", m_micSink);
    m_tap.stop();
    ASSERT_TRUE(collector.waitForEnd(2s));
    EXPECT_EQ(rig::peak(from(collector.samples(), lost)), 0.0f);
    EXPECT_EQ(m_lost.load(), 1) << "reported once";
}

TEST_F(SystemOutputOnRig, ASurroundOutputGivesAStereoCapture)
{
    rig::TemporarySink surround(QStringLiteral("ql_surround"), 6);
    ASSERT_TRUE(surround.loaded());
    ASSERT_EQ(rig::pactl({QStringLiteral("set-default-sink"), QStringLiteral("ql_surround")}), 0);
    ASSERT_TRUE(rig::writeToneWav(path("tone.wav"), 0.5, 440, 0.5));
    test::StreamCollector collector(m_tap.start());
    EXPECT_EQ(m_tap.captureFormat(), AudioFormat(SampleFormat::float32, 48000, 2, true));
    play("tone.wav", QStringLiteral("ql_surround"));
    m_tap.stop();
    ASSERT_TRUE(collector.waitForEnd(2s));
    EXPECT_GT(rig::peak(collector.samples()), 0.2f) << "the tone did not come through the downmix";
}

} // namespace
} // namespace ql
