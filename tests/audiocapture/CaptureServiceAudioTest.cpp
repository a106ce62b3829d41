// What the capture service writes and how it reacts to the sound server, on the private daemon:
// speech played into one sink lands in that source's file only, pause cuts exactly the paused
// stretch, a stalled system output and a changed default source interrupt the capture.
#include "CaptureServiceFixture.h"
#include "platform/system/UserDefaultsFlag.h"

#include <QElapsedTimer>

namespace ql {
namespace {

using namespace test;
using Kind = CaptureState::Kind;

// Seconds of a decoded file whose frames are louder than `threshold`, and the first of them.
struct LoudSpan
{
    double seconds = 0;
    double firstAt = -1;
};

LoudSpan loudSpan(const DecodedAudio& audio, float threshold = 0.05f)
{
    LoudSpan span;
    const size_t frames = audio.samples.size() / audio.channels;
    size_t loudFrames = 0;
    for (size_t f = 0; f < frames; ++f) {
        bool loud = false;
        for (uint32_t c = 0; c < audio.channels; ++c) {
            loud = loud || std::abs(audio.samples[f * audio.channels + c]) > threshold;
        }
        if (loud) {
            ++loudFrames;
            if (span.firstAt < 0) {
                span.firstAt = double(f) / audio.sampleRate;
            }
        }
    }
    span.seconds = double(loudFrames) / audio.sampleRate;
    return span;
}

TEST_F(CaptureServiceTest, SpeechIntoOneSinkLandsOnlyInThatSourcesFile)
{
    const QString speech = scratchFile(QStringLiteral("speech.wav"));
    ASSERT_TRUE(rig::renderSpeech(
        QStringLiteral("The quarterly numbers look good, and we agreed to ship on Friday."),
        speech));
    struct Case
    {
        const char* sink;
        bool intoSystem;
    };
    const Case cases[] = {{rig::kSystemSink, true}, {rig::kMicSink, false}};
    UserDefaultsFlag::systemAudioEverCaptured().set(false);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.sink);
        StreamLog<AudioLevelSnapshot> levels(service->liveAudioLevels());
        QElapsedTimer clock;
        clock.start();
        const CaptureSession session = await(service->start(directory(c.sink), std::nullopt));
        spin(1s);
        rig::Playback playback(speech, QString::fromLatin1(c.sink));
        ASSERT_TRUE(playback.started());
        ASSERT_TRUE(playback.wait(20s));
        spin(std::chrono::milliseconds(std::max<qint64>(0, 10000 - clock.elapsed())));
        const Recording recording = await(service->stop());

        const DecodedAudio system = decode(recording.systemAudioURL);
        const DecodedAudio mic = decode(recording.micAudioURL);
        const DecodedAudio& loud = c.intoSystem ? system : mic;
        const DecodedAudio& quiet = c.intoSystem ? mic : system;
        EXPECT_GT(loud.peak(), 0.05f);
        EXPECT_GT(loudSpan(loud, 0.01f).seconds, 0.5);
        EXPECT_LT(quiet.peak(), AudioLevelSnapshot::silenceThreshold);
        for (const DecodedAudio* audio : {&system, &mic}) {
            EXPECT_NEAR(audio->seconds(), 10.0, 1.0);
            EXPECT_EQ(audio->sampleRate, 48000); // both rig sources run at 48 kHz stereo
            EXPECT_EQ(audio->channels, 2u);
        }
        for (const QUrl& url : {recording.systemAudioURL, recording.micAudioURL}) {
            EXPECT_EQ(ffprobeStream(url), QStringLiteral("alac,48000,2"))
                << url.toString().toStdString();
        }

        // The live levels saw the same: the loud side above the silence threshold, the other not.
        float systemPeak = 0;
        float micPeak = 0;
        for (const auto& snapshot : levels.values()) {
            systemPeak = std::max(systemPeak, snapshot.systemPeak);
            micPeak = std::max(micPeak, snapshot.micPeak);
        }
        EXPECT_GT(levels.values().size(), 50u); // ~10 per second
        EXPECT_EQ(systemPeak >= AudioLevelSnapshot::silenceThreshold, c.intoSystem);
        EXPECT_EQ(micPeak >= AudioLevelSnapshot::silenceThreshold, !c.intoSystem);
        // Audible system audio is what grants the system-audio "permission".
        EXPECT_EQ(await(service->authorizationStatus()).systemAudio,
                  AudioAuthorizationStatus::State::authorized);
    }
}

TEST_F(CaptureServiceTest, SilentSystemAudioDoesNotSetTheEverCapturedFlag)
{
    UserDefaultsFlag::systemAudioEverCaptured().set(false);
    await(service->start(directory("silent"), std::nullopt));
    spin(700ms);
    await(service->stop());
    EXPECT_EQ(await(service->authorizationStatus()).systemAudio,
              AudioAuthorizationStatus::State::notDetermined);
}

TEST_F(CaptureServiceTest, FilesKeepEachSourcesOwnRateAndChannels)
{
    // A 16 kHz mono "microphone" next to the 48 kHz stereo system output.
    QString moduleIndex;
    ASSERT_EQ(rig::pactl({"load-module", "module-null-sink", "sink_name=ql_mono16k", "rate=16000",
                          "channels=1", "norewinds=1"},
                         &moduleIndex),
              0);
    ASSERT_EQ(rig::pactl({"set-default-source", "ql_mono16k.monitor"}), 0);
    const Recording recording = [&] {
        await(service->start(directory("formats"), std::nullopt));
        spin(1s);
        return await(service->stop());
    }();
    rig::pactl({"set-default-source", "ql_mic.monitor"});
    rig::pactl({"unload-module", moduleIndex.trimmed()});

    const DecodedAudio mic = decode(recording.micAudioURL);
    const DecodedAudio system = decode(recording.systemAudioURL);
    EXPECT_EQ(mic.sampleRate, 16000);
    EXPECT_EQ(mic.channels, 1u);
    EXPECT_EQ(system.sampleRate, 48000);
    EXPECT_EQ(system.channels, 2u);
    EXPECT_EQ(ffprobeStream(recording.micAudioURL), QStringLiteral("alac,16000,1"));
    EXPECT_NEAR(mic.seconds(), system.seconds(), 0.3);
}

TEST_F(CaptureServiceTest, PauseCutsExactlyThePausedStretchFromBothFiles)
{
    const QString longTone = scratchFile(QStringLiteral("long.wav"));
    const QString shortTone = scratchFile(QStringLiteral("short.wav"));
    ASSERT_TRUE(rig::writeToneWav(longTone, 1.5, 440, 0.5));
    ASSERT_TRUE(rig::writeToneWav(shortTone, 0.5, 880, 0.5));
    const auto playIntoBoth = [](const QString& file) {
        rig::Playback system(file, QString::fromLatin1(rig::kSystemSink));
        rig::Playback mic(file, QString::fromLatin1(rig::kMicSink));
        EXPECT_TRUE(system.wait(10s));
        EXPECT_TRUE(mic.wait(10s));
    };

    // The same tone into both sources is an echo to the microphone's voice processing, which
    // would take it out of mic.m4a: pausing is checked without it.
    service->setVoiceProcessingEnabled(false);
    QElapsedTimer total;
    total.start();
    await(service->start(directory("pause"), std::nullopt));
    spin(1500ms);
    QElapsedTimer paused;
    await(service->pause());
    paused.start();
    spin(500ms);
    playIntoBoth(longTone); // heard while paused: must not reach the files
    spin(500ms);
    await(service->resume());
    const double pausedSeconds = paused.elapsed() / 1000.0;
    spin(300ms);
    playIntoBoth(shortTone); // heard after resuming: must be in the files
    spin(1s);
    const Recording recording = await(service->stop());
    const double unpausedSeconds = total.elapsed() / 1000.0 - pausedSeconds;

    for (const QUrl& url : {recording.systemAudioURL, recording.micAudioURL}) {
        SCOPED_TRACE(url.fileName().toStdString());
        const DecodedAudio audio = decode(url);
        EXPECT_NEAR(audio.seconds(), unpausedSeconds, 0.35);
        const LoudSpan span = loudSpan(audio);
        EXPECT_NEAR(span.seconds, 0.5, 0.15) << "only the tone played after resuming";
        EXPECT_GT(span.firstAt, 1.5);
    }
}

TEST_F(CaptureServiceTest, StalledSystemOutputInterruptsOnlyWhileRecording)
{
    LogCapture log;
    struct SinkResumer
    {
        ~SinkResumer() { rig::pactl({"suspend-sink", rig::kSystemSink, "0"}); }
    } resumeSinkAtExit;
    const CaptureSession session = await(service->start(directory("stall"), std::nullopt));
    spin(1s);

    // Paused: the watchdog does not watch.
    await(service->pause());
    ASSERT_EQ(rig::pactl({"suspend-sink", rig::kSystemSink, "1"}), 0);
    spin(6500ms);
    EXPECT_EQ(state().kind(), Kind::paused);
    EXPECT_EQ(log.count("Watchdog: IOProc stalled"), 0);

    // Recording with nothing arriving: interrupted within 6 s.
    await(service->resume());
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitForState(Kind::interrupted, 8s));
    EXPECT_LE(clock.elapsed(), 6500);
    const CaptureState interrupted = state();
    EXPECT_EQ(interrupted.reason(), InterruptionReason::audioFlowStalled);
    EXPECT_EQ(interrupted.startedAt(), session.startedAt);
    EXPECT_EQ(log.count("Watchdog: IOProc stalled"), 1);

    rig::pactl({"suspend-sink", rig::kSystemSink, "0"});
    const Recording recording = await(service->stop());
    EXPECT_EQ(recording.startedAt, session.startedAt);
    EXPECT_GT(decode(recording.systemAudioURL).seconds(), 0.8);
    EXPECT_GT(decode(recording.micAudioURL).seconds(), 0.8);
}

TEST_F(CaptureServiceTest, ChangingTheDefaultSourceInterrupts)
{
    QString moduleIndex;
    ASSERT_EQ(rig::pactl({"load-module", "module-null-sink", "sink_name=ql_other", "rate=48000",
                          "channels=2", "norewinds=1"},
                         &moduleIndex),
              0);
    const CaptureSession session = await(service->start(directory("device"), std::nullopt));
    spin(1s);
    ASSERT_EQ(rig::pactl({"set-default-source", "ql_other.monitor"}), 0);
    const bool interrupted = waitForState(Kind::interrupted, 5s);
    const CaptureState after = state();
    rig::pactl({"set-default-source", "ql_mic.monitor"});
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(after.reason(), InterruptionReason::engineConfigurationChanged);

    const Recording recording = await(service->stop());
    rig::pactl({"unload-module", moduleIndex.trimmed()});
    EXPECT_EQ(recording.startedAt, session.startedAt);
    EXPECT_GT(decode(recording.micAudioURL).seconds(), 0.8);
    EXPECT_EQ(state(), CaptureState::idle());
}

// The other party moves to a new output device (a headset) during the call: its speech is in
// system.m4a after the change; when only the microphone's own device is left the capture is
// interrupted once the 2 s wait for a new output has passed (not by the watchdog), and nothing
// of the microphone reaches system.m4a.
TEST_F(CaptureServiceTest, SystemFileFollowsTheOutputAndLosingItInterrupts)
{
    const QString speech = scratchFile(QStringLiteral("speech.wav"));
    ASSERT_TRUE(rig::renderSpeech(QStringLiteral("Sorry, I switched to my headset."), speech));
    rig::TemporarySink headset(QStringLiteral("ql_headset"));
    ASSERT_TRUE(headset.loaded());
    QElapsedTimer clock;
    clock.start();
    const CaptureSession session = await(service->start(directory("follow"), std::nullopt));
    spin(500ms);
    ASSERT_EQ(rig::pactl({"set-default-sink", "ql_headset"}), 0);
    spin(500ms);
    const double changedAt = double(clock.elapsed()) / 1000;
    {
        rig::Playback playback(speech, QStringLiteral("ql_headset"));
        ASSERT_TRUE(playback.wait(20s));
    }
    ASSERT_EQ(rig::pactl({"set-default-sink", rig::kMicSink}), 0);
    QElapsedTimer lost;
    lost.start();
    ASSERT_TRUE(waitForState(Kind::interrupted, 5s));
    // A moment without an output is bridged for 2 s (a new default may come); then the
    // capture is interrupted, not left to the watchdog.
    EXPECT_GE(lost.elapsed(), 1900) << "not bridged";
    EXPECT_LT(lost.elapsed(), 3500) << "left to the watchdog";
    EXPECT_EQ(state().reason(), InterruptionReason::audioFlowStalled);
    {
        rig::Playback playback(speech, QString::fromLatin1(rig::kMicSink));
        ASSERT_TRUE(playback.wait(20s));
    }
    const Recording recording = await(service->stop());
    EXPECT_EQ(recording.startedAt, session.startedAt);

    const DecodedAudio system = decode(recording.systemAudioURL);
    const LoudSpan span = loudSpan(system, 0.01f);
    EXPECT_GT(span.seconds, 0.5) << "the speech after the change is missing";
    EXPECT_GE(span.firstAt, changedAt - 0.6);
    EXPECT_EQ(system.channels, 2u);
    EXPECT_EQ(system.sampleRate, 48000);
    EXPECT_GT(decode(recording.micAudioURL).seconds(), 0.8);
}

} // namespace
} // namespace ql
