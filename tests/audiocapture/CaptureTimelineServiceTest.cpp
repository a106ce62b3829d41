// Both files of a capture stay on one timeline through what a meeting on a real desktop goes
// through: the output switched to another device or pulled out, and many pauses. Checked in the
// files themselves: their length against the wall clock, and a click played into both sinks at
// once landing at the same place in both.
#include "CaptureServiceFixture.h"
#include "DecodedAudio.h"

#include <cmath>
#include <cstdio>

namespace ql {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// First frame at or after `fromSecond` louder than `threshold`, in seconds; -1 when none.
double loudAfter(const DecodedAudio& audio, double fromSecond, float threshold)
{
    const size_t frames = audio.samples.size() / audio.channels;
    for (size_t f = size_t(std::max(0.0, fromSecond) * audio.sampleRate); f < frames; ++f) {
        for (uint32_t c = 0; c < audio.channels; ++c) {
            if (std::abs(audio.samples[f * audio.channels + c]) > threshold) {
                return double(f) / audio.sampleRate;
            }
        }
    }
    return -1;
}

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

class CaptureTimelineTest : public CaptureServiceTest
{
protected:
    void SetUp() override
    {
        CaptureServiceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        rig::resetDevices();
        click = scratchFile(QStringLiteral("click.wav"));
        ASSERT_TRUE(rig::writeToneWav(click, 0.03, 1000, 0.8));
        // The same click in both sources is an echo to the voice processing, which would take
        // it out of mic.m4a: the timeline is checked without it.
        service->setVoiceProcessingEnabled(false);
    }
    void TearDown() override
    {
        CaptureServiceTest::TearDown();
        rig::resetDevices();
    }
    static QStringList monitors(const QStringList& sinks)
    {
        QStringList out;
        for (const QString& sink : sinks) {
            out << sink + QStringLiteral(".monitor");
        }
        return out;
    }

    QString click;
};

TEST_F(CaptureTimelineTest, BothFilesKeepTheMeetingsTimeThroughASwitchAndARemovalOfTheOutput)
{
    const QString system = QString::fromLatin1(rig::kSystemSink);
    const QString headset = QStringLiteral("ql_headset");
    const struct
    {
        const char* name;
        QString outputBefore;
        QString outputAfter;
        bool removeBefore; // pull the device out instead of switching away from it
    } cases[] = {
        {"switch to another output", system, headset, false},
        {"removal of the default output", headset, system, true},
    };
    ASSERT_TRUE(rig::writeToneWav(scratchFile(QStringLiteral("tone.wav")), 10, 440, 0.2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::TemporarySink headsetSink(headset);
        ASSERT_TRUE(headsetSink.loaded());
        rig::RigModule both(
            {QStringLiteral("module-combine-sink"), QStringLiteral("sink_name=ql_both"),
             QStringLiteral("slaves=%1,%2").arg(c.outputAfter, QLatin1String(rig::kMicSink)),
             QStringLiteral("rate=48000"), QStringLiteral("channels=2")});
        ASSERT_TRUE(both.loaded());
        rig::SmallBlocks blocks(monitors({system, headset, QLatin1String(rig::kMicSink)}));
        ASSERT_TRUE(blocks.started());
        ASSERT_EQ(rig::pactl({QStringLiteral("set-default-sink"), c.outputBefore}), 0);
        // A continuous tone on every output: the system side is never silent by itself.
        rig::Playback toneBefore(scratchFile(QStringLiteral("tone.wav")), c.outputBefore);
        rig::Playback toneAfter(scratchFile(QStringLiteral("tone.wav")), c.outputAfter);
        spin(500ms);

        const auto started = Clock::now();
        const CaptureSession session =
            await(service->start(directory(QString::fromLatin1(c.name)), std::nullopt));
        const auto startReturned = Clock::now();
        spin(1500ms);
        const double changedAt = secondsBetween(started, Clock::now());
        if (c.removeBefore) {
            ASSERT_TRUE(headsetSink.remove());
        }
        ASSERT_EQ(rig::pactl({QStringLiteral("set-default-sink"), c.outputAfter}), 0);
        spin(1000ms);
        rig::Playback clickBoth(click, QStringLiteral("ql_both"));
        ASSERT_TRUE(clickBoth.wait(10s));
        spin(700ms);
        const auto stopping = Clock::now();
        const Recording recording = await(service->stop());
        EXPECT_EQ(state().kind(), CaptureState::Kind::idle);

        // The files start at the first frame recorded, some time between the start's call
        // and its return (the streams are opened meanwhile).
        const double wall = secondsBetween(started, stopping);
        const double wallFromReady = secondsBetween(startReturned, stopping);
        const DecodedAudio mic = decode(recording.micAudioURL);
        const DecodedAudio sys = decode(recording.systemAudioURL);
        std::printf("%s: wall %.3f s (%.3f s from the start's return), mic.m4a %.3f s, "
                    "system.m4a %.3f s\n",
                    c.name, wall, wallFromReady, mic.seconds(), sys.seconds());
        for (const double seconds : {mic.seconds(), sys.seconds()}) {
            EXPECT_LE(seconds, wall + 0.05);
            EXPECT_GE(seconds, wallFromReady - 0.05);
        }
        const double inMic = loudAfter(mic, changedAt, 0.5f);
        const double inSystem = loudAfter(sys, changedAt, 0.5f);
        ASSERT_GT(inMic, changedAt) << "the click is missing from mic.m4a";
        ASSERT_GT(inSystem, changedAt) << "the click is missing from system.m4a";
        std::printf("%s: click in system.m4a minus mic.m4a %.1f ms\n", c.name,
                    (inSystem - inMic) * 1000);
        // PipeWire hands each stream its audio in quanta of 256 frames (5.3 ms at 48 kHz), and a
        // stream placed after a switch still lands one quantum off now and then.
        const double quantumMs =
            qEnvironmentVariable("QL_RIG_SERVER") == QLatin1String("pipewire") ? 256.0 / 48 : 0.0;
        EXPECT_NEAR((inSystem - inMic) * 1000, 0.0, 10.0 + quantumMs);
        EXPECT_EQ(session.micAudioURL, recording.micAudioURL);
    }
}

// Each pause and resume cuts both files at the same instant: ten of them leave the two files
// as far apart as they were before (cutting whole buffers, up to 85 ms each time, added up).
TEST_F(CaptureTimelineTest, TenPausesLeaveTheTwoFilesAsAlignedAsBefore)
{
    rig::RigModule both({QStringLiteral("module-combine-sink"), QStringLiteral("sink_name=ql_both"),
                         QStringLiteral("slaves=ql_system,ql_mic"), QStringLiteral("rate=48000"),
                         QStringLiteral("channels=2")});
    ASSERT_TRUE(both.loaded());
    rig::SmallBlocks blocks(
        monitors({QLatin1String(rig::kSystemSink), QLatin1String(rig::kMicSink)}));
    ASSERT_TRUE(blocks.started());
    spin(500ms);

    await(service->start(directory(QStringLiteral("pauses")), std::nullopt));
    spin(1000ms);
    {
        rig::Playback first(click, QStringLiteral("ql_both"));
        ASSERT_TRUE(first.wait(10s));
    }
    spin(500ms);
    for (int cycle = 0; cycle < 10; ++cycle) {
        await(service->pause());
        spin(std::chrono::milliseconds(130 + 17 * cycle));
        await(service->resume());
        spin(std::chrono::milliseconds(170 + 13 * cycle));
    }
    {
        rig::Playback last(click, QStringLiteral("ql_both"));
        ASSERT_TRUE(last.wait(10s));
    }
    spin(700ms);
    const Recording recording = await(service->stop());

    const DecodedAudio mic = decode(recording.micAudioURL);
    const DecodedAudio sys = decode(recording.systemAudioURL);
    const double firstInMic = loudAfter(mic, 0, 0.5f);
    const double firstInSystem = loudAfter(sys, 0, 0.5f);
    ASSERT_GT(firstInMic, 0.5);
    ASSERT_GT(firstInSystem, 0.5);
    const double lastInMic = loudAfter(mic, firstInMic + 0.3, 0.5f);
    const double lastInSystem = loudAfter(sys, firstInSystem + 0.3, 0.5f);
    ASSERT_GT(lastInMic, firstInMic) << "the second click is missing from mic.m4a";
    ASSERT_GT(lastInSystem, firstInSystem) << "the second click is missing from system.m4a";
    const double before = (firstInSystem - firstInMic) * 1000;
    const double after = (lastInSystem - lastInMic) * 1000;
    std::printf("system.m4a minus mic.m4a: %.1f ms before ten pauses, %.1f ms after\n", before,
                after);
    EXPECT_NEAR(after, before, 5.0);
}

} // namespace
} // namespace ql
