// The two files on one timeline and the microphone's voice processing, on the private daemon:
// a click played into both sinks at once lands at the same place in both files; the system
// output reaching the microphone through a "room" (a loopback with delay and attenuation) is
// cancelled from mic.m4a, while the user's own speech stays recognisable.
#include "CaptureServiceFixture.h"
#include "transcriptionkit/SpeechAnalyzerService.h"

#include <QFile>
#include <QProcess>

#include <cmath>
#include <cstdio>
#include <memory>

namespace ql {
namespace {

using namespace test;

bool runSox(const QStringList& arguments)
{
    QProcess sox;
    sox.start(QStringLiteral("sox"), arguments);
    return sox.waitForFinished(60000) && sox.exitStatus() == QProcess::NormalExit &&
           sox.exitCode() == 0;
}

// A module loaded with pactl for the life of the object.
class RigModule
{
public:
    explicit RigModule(const QStringList& arguments)
    {
        QString output;
        if (rig::pactl(QStringList{QStringLiteral("load-module")} + arguments, &output) == 0) {
            m_id = output.trimmed();
        }
    }
    ~RigModule()
    {
        if (!m_id.isEmpty()) {
            rig::pactl({QStringLiteral("unload-module"), m_id});
        }
    }
    const QString& id() const { return m_id; }

private:
    QString m_id;
};

TEST_F(CaptureServiceTest, AClickIntoBothSinksAtOnceLandsAtTheSamePlaceInBothFiles)
{
    const QString click = scratchFile(QStringLiteral("click.wav"));
    ASSERT_TRUE(runSox({"-n", "-r", "48000", "-c", "2", "-b", "16", click, "synth", "0.05",
                        "square", "1000", "vol", "0.8"}));
    // A combine sink plays one stream into both sinks on one clock.
    RigModule both({QStringLiteral("module-combine-sink"), QStringLiteral("sink_name=ql_both"),
                    QStringLiteral("slaves=ql_system,ql_mic"), QStringLiteral("rate=48000"),
                    QStringLiteral("channels=2")});
    ASSERT_FALSE(both.id().isEmpty());
    // A null sink renders ahead in blocks of its latency and hands its monitor a whole block
    // at once; two idle null sinks were seen 10 ms of block apart, which shows up as that much
    // offset between the monitors' first frames with any placement from the client's side.
    // Recorders asking for 2 ms keep both sinks' blocks that small (a real device has no such
    // blocks; its latency is the device's).
    std::vector<std::unique_ptr<QProcess>> drivers;
    for (const char* monitor : {"ql_system.monitor", "ql_mic.monitor"}) {
        auto driver = std::make_unique<QProcess>();
        driver->start(QStringLiteral("parecord"),
                      {QStringLiteral("--device=%1").arg(QLatin1String(monitor)),
                       QStringLiteral("--latency-msec=2"), QStringLiteral("/dev/null")});
        ASSERT_TRUE(driver->waitForStarted(5000));
        drivers.push_back(std::move(driver));
    }
    spin(500ms);
    // The same click in both sources is an echo to the microphone's voice processing, which
    // would take it out of mic.m4a: the timeline is checked without it.
    service->setVoiceProcessingEnabled(false);
    LogCapture log;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        await(service->start(directory(QStringLiteral("click-%1").arg(run)), std::nullopt));
        spin(1500ms);
        rig::Playback playback(click, QStringLiteral("ql_both"));
        ASSERT_TRUE(playback.wait(10s));
        spin(1000ms);
        const Recording recording = await(service->stop());
        const double inMic = firstLoud(decode(recording.micAudioURL), 0.2f);
        const double inSystem = firstLoud(decode(recording.systemAudioURL), 0.2f);
        ASSERT_GE(inMic, 0.0);
        ASSERT_GE(inSystem, 0.0);
        std::printf("click in system.m4a minus click in mic.m4a: %.1f ms\n",
                    (inSystem - inMic) * 1000);
        // PipeWire hands each stream its audio in quanta of 256 frames (5.3 ms at 48 kHz); on a
        // loaded machine the two streams' first frames fell up to two quanta apart there (15.6 and
        // 16.0 ms seen) until the capture re-anchors on the server's timing.
        const double quantumMs = qEnvironmentVariable("QL_RIG_SERVER") == QLatin1String("pipewire")
                                     ? 2 * 256.0 / 48
                                     : 0.0;
        EXPECT_NEAR((inSystem - inMic) * 1000, 0.0, 10.0 + quantumMs)
            << "click at " << inMic << " s in mic.m4a, " << inSystem << " s in system.m4a";
    }
    for (auto& driver : drivers) {
        driver->terminate();
        driver->waitForFinished(5000);
    }
    // Each recording logs the offset it measured between the two streams' first frames.
    EXPECT_EQ(log.count(QStringLiteral("capture timeline: the system stream's first frame")), 2);
}

const QStringList kFarSentences = {
    QStringLiteral("Good morning everyone, thank you for joining the call."),
    QStringLiteral("The weather has been very cold this week."),
    QStringLiteral("I agree with the plan for the next quarter."),
    QStringLiteral("Our team will finish the report by Friday."),
    QStringLiteral("Please send me the slides after the meeting."),
    QStringLiteral("The new office opens in the spring."),
};
const QStringList kNearSentences = {
    QStringLiteral("Hello world."),
    QStringLiteral("Please open the door."),
    QStringLiteral("We need a new budget for the project."),
    QStringLiteral("The computer is very fast."),
};
const QStringList kNearWords = {QStringLiteral("hello"),   QStringLiteral("world"),
                                QStringLiteral("door"),    QStringLiteral("budget"),
                                QStringLiteral("project"), QStringLiteral("computer"),
                                QStringLiteral("fast")};

// The scenario's two tracks (48 kHz stereo): the far end's sentences every 7 s from 1 s on,
// the user's own (another voice) in the gaps, 3.5 s after each of the first four.
struct EchoScenario
{
    QString farTrack;
    QString nearTrack;
};

std::optional<EchoScenario> makeScenario(const QString& dir)
{
    QStringList farInputs{QStringLiteral("-m")};
    QStringList nearInputs{QStringLiteral("-m")};
    const auto place = [&](const QString& text, const char* voice, double at, const QString& name,
                           QStringList& inputs) {
        const QString raw = dir + QLatin1Char('/') + name + QStringLiteral("-raw.wav");
        const QString placed = dir + QLatin1Char('/') + name + QStringLiteral(".wav");
        QProcess flite;
        flite.start(QStringLiteral("flite"),
                    {QStringLiteral("-voice"), QString::fromLatin1(voice), QStringLiteral("-t"),
                     text, QStringLiteral("-o"), raw});
        if (!flite.waitForFinished(30000) || flite.exitCode() != 0 ||
            !runSox(
                {raw, "-r", "48000", "-c", "2", "-b", "16", placed, "pad", QString::number(at)})) {
            return false;
        }
        inputs << QStringLiteral("-v") << QStringLiteral("1") << placed;
        return true;
    };
    for (int i = 0; i < kFarSentences.size(); ++i) {
        if (!place(kFarSentences[i], "kal", 1.0 + 7.0 * i, QStringLiteral("far%1").arg(i),
                   farInputs)) {
            return std::nullopt;
        }
    }
    for (int i = 0; i < kNearSentences.size(); ++i) {
        if (!place(kNearSentences[i], "slt", 4.5 + 7.0 * i, QStringLiteral("near%1").arg(i),
                   nearInputs)) {
            return std::nullopt;
        }
    }
    EchoScenario s{dir + QStringLiteral("/far.wav"), dir + QStringLiteral("/near.wav")};
    // Both tracks as long as the longer one, padded at the end.
    if (!runSox(farInputs + QStringList{s.farTrack, "pad", "0", "1"}) ||
        !runSox(nearInputs + QStringList{s.nearTrack, "pad", "0", "8"})) {
        return std::nullopt;
    }
    return s;
}

class EchoCancellationTest : public CaptureServiceTest
{
protected:
    // Records the scenario without and with voice processing, through a room where what the
    // speakers play reaches the microphone `latencyMs` later at -10 dB; `echoLine` gets what
    // the processed capture logged about the echo it measured. Returns the echo return loss
    // enhancement over the far-end-only stretches (from `fromSeconds` into the files on).
    double recordThroughRoom(int latencyMs, std::map<bool, Recording>& recordings,
                             QString& echoLine, double fromSeconds = 0)
    {
        const auto scenario = makeScenario(scratchFile(QString()));
        EXPECT_TRUE(scenario) << "flite or sox failed";
        RigModule room(
            {QStringLiteral("module-loopback"), QStringLiteral("source=ql_system.monitor"),
             QStringLiteral("sink=ql_mic"), QStringLiteral("latency_msec=%1").arg(latencyMs),
             QStringLiteral("source_dont_move=true"), QStringLiteral("sink_dont_move=true")});
        EXPECT_FALSE(room.id().isEmpty());
        QString inputs;
        rig::pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}, &inputs);
        QString roomInput;
        for (const QString& block : inputs.split(QStringLiteral("Sink Input #"))) {
            if (block.contains(QStringLiteral("Owner Module: ") + room.id() + QLatin1Char('\n'))) {
                roomInput = block.section(QLatin1Char('\n'), 0, 0).trimmed();
            }
        }
        EXPECT_FALSE(roomInput.isEmpty());
        EXPECT_EQ(rig::pactl({QStringLiteral("set-sink-input-volume"), roomInput,
                              QStringLiteral("0.316")}), // -10 dB
                  0);
        if (!scenario || roomInput.isEmpty()) {
            return 0;
        }
        spin(500ms);

        for (const bool processing : {false, true}) {
            SCOPED_TRACE(processing ? "voice processing on" : "voice processing off");
            service->setVoiceProcessingEnabled(processing);
            LogCapture log;
            await(service->start(directory(QStringLiteral("%1-%2").arg(latencyMs).arg(
                                     processing ? QStringLiteral("on") : QStringLiteral("off"))),
                                 std::nullopt));
            spin(1s);
            rig::Playback far(scenario->farTrack, QString::fromLatin1(rig::kSystemSink));
            rig::Playback near(scenario->nearTrack, QString::fromLatin1(rig::kMicSink));
            EXPECT_TRUE(far.wait(90s));
            EXPECT_TRUE(near.wait(30s));
            spin(1s);
            recordings[processing] = await(service->stop());
            EXPECT_EQ(log.count(processing ? QStringLiteral("voice processing: on")
                                           : QStringLiteral("voice processing: off")),
                      1);
            for (const QString& line : log.lines()) {
                if (processing && line.contains(QStringLiteral("microphone voice processing: "))) {
                    echoLine = line;
                }
            }
        }

        const FarOnlyEnergy off =
            farOnlyEnergy(decode(recordings[false].micAudioURL),
                          decode(recordings[false].systemAudioURL), fromSeconds);
        const FarOnlyEnergy on =
            farOnlyEnergy(decode(recordings[true].micAudioURL),
                          decode(recordings[true].systemAudioURL), fromSeconds);
        EXPECT_GT(off.seconds, 8.0);
        EXPECT_GT(on.seconds, 8.0);
        EXPECT_GT(off.mic, 0.0) << "no echo reached the microphone: the room is missing";
        // The echo relative to what was played, without processing against with it.
        const double erle =
            10 * std::log10((off.mic / off.system) / std::max(on.mic / on.system, 1e-15));
        std::printf("room of %d ms: %s\n", latencyMs, qPrintable(echoLine));
        std::printf("echo return loss enhancement: %.1f dB over %.1f s of far-end-only audio "
                    "from %.0f s on\n",
                    erle, on.seconds, fromSeconds);
        std::printf("echo left per second with processing (dB against the played level):");
        for (const auto& [micEnergy, systemEnergy] : on.perSecond) {
            if (systemEnergy > 0) {
                std::printf(" %.0f", 10 * std::log10(std::max(micEnergy, 1e-15) / systemEnergy));
            } else {
                std::printf(" -");
            }
        }
        std::printf("\n");
        return erle;
    }
};

// A speaker with the latency of a Bluetooth one: its echo lies beyond the canceller's filter
// until the capture has measured it over the far end's first sentence and re-anchored the far
// end; from the second sentence on (8 s into the files) it is cancelled.
TEST_F(EchoCancellationTest, AnOutputsLatencyIsMeasuredAndItsEchoCancelled)
{
    std::map<bool, Recording> recordings;
    QString echoLine;
    EXPECT_GE(recordThroughRoom(200, recordings, echoLine, 8.0), 20.0);
    EXPECT_TRUE(echoLine.contains(QStringLiteral("echo measured"))) << echoLine.toStdString();
}

TEST_F(EchoCancellationTest, EchoOfTheSystemOutputIsCancelledAndTheUsersSpeechStays)
{
    std::map<bool, Recording> recordings;
    QString echoLine;
    EXPECT_GE(recordThroughRoom(60, recordings, echoLine), 20.0);
    ASSERT_EQ(recordings.size(), 2u);

    // The user's own words are still recognised in the processed microphone file: about as
    // many as in the unprocessed one (the recogniser misses some of this voice's words either
    // way), and the far end's sentences no longer come out of the microphone.
    auto transcription = SpeechAnalyzerService::make();
    const auto micTranscript = [&](const Recording& recording) {
        auto reader =
            transcription->transcribe(recording, Locale(QStringLiteral("en_US"))).reader();
        QString text;
        while (auto segment = reader.next()) {
            if (segment->isFinal && segment->source == TranscriptSegment::Source::mic) {
                text += segment->text.toLower() + QLatin1Char(' ');
            }
        }
        return text;
    };
    const auto count = [](const QString& text, const QStringList& words) {
        int n = 0;
        for (const QString& word : words) {
            n += text.contains(word) ? 1 : 0;
        }
        return n;
    };
    const QString offText = micTranscript(recordings[false]);
    const QString onText = micTranscript(recordings[true]);
    std::printf("mic transcript, voice processing off: %s\n", qPrintable(offText));
    std::printf("mic transcript, voice processing on: %s\n", qPrintable(onText));
    const int nearOff = count(offText, kNearWords);
    const int nearOn = count(onText, kNearWords);
    EXPECT_GE(nearOn, 3) << onText.toStdString();
    // "Hello world." starts as the far end's first sentence ends: in that double talk the
    // residual-echo suppression takes both words in every run seen on both servers, so the
    // processed file may miss those two of the words the unprocessed one gives.
    EXPECT_GE(nearOn, nearOff - 2) << onText.toStdString();
    const QStringList farWords = {QStringLiteral("morning"), QStringLiteral("weather"),
                                  QStringLiteral("quarter"), QStringLiteral("report"),
                                  QStringLiteral("slides"),  QStringLiteral("spring")};
    EXPECT_LE(count(onText, farWords), 1) << onText.toStdString();
}

} // namespace
} // namespace ql
