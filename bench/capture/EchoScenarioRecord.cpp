// Records the echo scenario of the microphone's voice processing twice, with voice processing
// off and on, on a private sound server, and leaves the files for transcription elsewhere:
//
//   OUT/script.txt            one line per sentence: start (s, from the playback's start),
//                             who ("system" = the far end played into the speakers, "mic" = the
//                             user speaking into the microphone), the text; tab-separated
//   OUT/vp-off/mic.m4a, system.m4a, playback-start.txt   (seconds at which the playback
//   OUT/vp-on/mic.m4a, system.m4a, playback-start.txt     starts in both files)
//
// The room: everything the speakers (sink ql_system) play reaches the microphone (sink ql_mic,
// whose monitor is the default source) through a loopback with 60 ms latency at -10 dB; the
// user's sentences (another voice) go into the microphone alone, between the far end's. It also
// prints the echo return loss enhancement over the far-end-only stretches of mic.m4a.
//
// Usage: bench_capture_echo OUT   (or bench/capture/record-echo-scenario OUT)
#include "audiocapture/AudioCaptureServiceImpl.h"
#include "DecodedAudio.h"
#include "platform/audio/AudioFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <cmath>
#include <cstdio>

namespace {

using namespace ql;

// A sentence's index sets its time: entry i starts at 1 + 7i seconds, so these sixteen run from 1
// s to 106 s. A new entry lengthens both captures by 7 s. A sentence longer than 3.5 s would run
// into the user's reply in the slots that have one.
const char* const kFar[] = {
    "Good morning everyone, thank you for joining the call.",
    "The weather has been very cold this week.",
    "I agree with the plan for the next quarter.",
    "Our team will finish the report by Friday.",
    "Please send me the slides after the meeting.",
    "The new office opens in the spring.",
    "We hired two engineers for the mobile project.",
    "The customer asked for a lower price.",
    "Sales grew by ten percent in March.",
    "Let us move the review to Thursday afternoon.",
    "The server upgrade finished last night without problems.",
    "Marketing wants a new logo before the summer.",
    "I will call the supplier tomorrow morning.",
    "The budget for travel is almost gone.",
    "Can everyone see my screen now?",
    "That is all from my side, thank you.",
};
// Entry i answers far-end entry i, at 4.5 + 7i seconds, so the last one starts at 53.5 s. From
// then on only the far end speaks.
const char* const kNear[] = {
    "Hello world.",
    "Please open the door.",
    "We need a new budget for the project.",
    "The computer is very fast.",
    "I will write the minutes today.",
    "My train was late this morning.",
    "Yes, the numbers look right to me.",
    "Let me check the calendar first.",
};

// Runs a tool to its end without a shell, so sentences with spaces and commas pass as single
// arguments. A tool that can't start, runs past two minutes, crashes or returns non-zero gives
// false, and `output` then keeps its old value.
bool run(const QString& program, const QStringList& arguments, QString* output = nullptr)
{
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s %s failed: %s\n", qPrintable(program),
                     qPrintable(arguments.join(' ')), p.readAllStandardError().constData());
        return false;
    }
    if (output) {
        *output = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    return true;
}

} // namespace

// The speech is synthesized and mixed once, then the same two tracks are played in both captures,
// so voice processing is the setting that differs between them. Returns 2 without an output
// folder, 1 on a failure, 0 otherwise.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    // Holds the rig and the intermediate speech files and is deleted when main returns, after the
    // rig has been stopped. What must outlive the run goes into `out`.
    QTemporaryDir work;
    const QString rig = QStringLiteral(QL_SOURCE_DIR "/scripts/pulse-rig");
    const QString rigDir = work.filePath(QStringLiteral("rig"));
    if (!run(rig, {QStringLiteral("start"), rigDir})) {
        return 1;
    }
    // Has to come before the service is created and before paplay or pactl run: the child
    // processes inherit the variable, and without it they would look for the user's own sound
    // server.
    qputenv("PULSE_SERVER", ("unix:" + rigDir + "/native").toUtf8());
    int status = 0;
    try {
        // The two tracks: the far end every 7 s from 1 s on, the user 3.5 s after each of the
        // first sentences of the far end.
        QFile scriptFile(out.filePath(QStringLiteral("script.txt")));
        scriptFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
        QTextStream script(&scriptFile);
        QStringList farMix{QStringLiteral("-m")};
        QStringList nearMix{QStringLiteral("-m")};
        // Synthesizes one sentence and puts `at` seconds of silence before it, so that mixing the
        // files from their common zero places each at its script time. All are brought to 48000 Hz
        // because sox mixes only inputs of equal rate.
        const auto place = [&](const char* text, const char* voice, double at, const QString& name,
                               QStringList& mix) {
            const QString raw = work.filePath(name + QStringLiteral("-raw.wav"));
            const QString placed = work.filePath(name + QStringLiteral(".wav"));
            if (!run(QStringLiteral("flite"), {"-voice", voice, "-t", text, "-o", raw}) ||
                !run(QStringLiteral("sox"), {raw, "-r", "48000", "-c", "2", "-b", "16", placed,
                                             "pad", QString::number(at)})) {
                throw std::runtime_error("flite or sox failed");
            }
            // An explicit volume of 1 for each input stops sox from dividing the levels by the
            // number of inputs, which would make the sixteen far-end sentences much quieter.
            mix << QStringLiteral("-v") << QStringLiteral("1") << placed;
        };
        int i = 0;
        for (const char* text : kFar) {
            const double at = 1.0 + 7.0 * i;
            place(text, "kal", at, QStringLiteral("far%1").arg(i), farMix);
            script << QString::number(at, 'f', 2) << "\tsystem\t" << text << "\n";
            ++i;
        }
        i = 0;
        for (const char* text : kNear) {
            const double at = 4.5 + 7.0 * i;
            place(text, "slt", at, QStringLiteral("near%1").arg(i), nearMix);
            script << QString::number(at, 'f', 2) << "\tmic\t" << text << "\n";
            ++i;
        }
        scriptFile.close();
        const QString farTrack = work.filePath(QStringLiteral("far.wav"));
        const QString nearTrack = work.filePath(QStringLiteral("near.wav"));
        // The far end gets one more second of silence at its end. The near track needs none, since
        // it ends long before the far one.
        if (!run(QStringLiteral("sox"), farMix + QStringList{farTrack, "pad", "0", "1"}) ||
            !run(QStringLiteral("sox"), nearMix + QStringList{nearTrack})) {
            throw std::runtime_error("sox failed");
        }
        // Where the far track itself first gets loud: the 1 s of padding plus any quiet start of
        // the synthesized voice. It is subtracted below to find the playback's start in a capture.
        const double farLead = test::firstLoud(test::decode(QUrl::fromLocalFile(farTrack)), 0.02f);

        // The room.
        QString module;
        // The module index that pactl prints is kept in `module`, both to find the loopback's sink
        // input and to unload it at the end.
        if (!run(QStringLiteral("pactl"),
                 {"load-module", "module-loopback", "source=ql_system.monitor", "sink=ql_mic",
                  "latency_msec=60", "source_dont_move=true", "sink_dont_move=true"},
                 &module)) {
            throw std::runtime_error("no loopback");
        }
        QString inputs;
        run(QStringLiteral("pactl"), {"list", "sink-inputs"}, &inputs);
        // Each piece after the first begins with the sink input's index, up to the line's end. The
        // newline in the match keeps module 2 from matching module 25.
        for (const QString& block : inputs.split(QStringLiteral("Sink Input #"))) {
            if (block.contains(QStringLiteral("Owner Module: ") + module + QLatin1Char('\n'))) {
                run(QStringLiteral("pactl"),
                    {"set-sink-input-volume", block.section(QLatin1Char('\n'), 0, 0).trimmed(),
                     "0.316"}); // -10 dB
            }
        }
        QThread::msleep(500);

        // Declared before the service, which holds a pointer to it, so it is destroyed after the
        // service. Both go at the end of the try block, before the rig is stopped.
        SleepWakeMonitor monitor(std::make_unique<SleepWakeSource>());
        AudioCaptureServiceImpl service(nullptr, false, std::nullopt, &monitor);
        test::FarOnlyEnergy energies[2];
        for (const bool processing : {false, true}) {
            const QString dir =
                out.filePath(processing ? QStringLiteral("vp-on") : QStringLiteral("vp-off"));
            // Clears the folder of an earlier run, so old recordings can't be mistaken for this
            // one's.
            QDir(dir).removeRecursively();
            service.setVoiceProcessingEnabled(processing);
            auto started = service.start(QUrl::fromLocalFile(dir + QLatin1Char('/')), std::nullopt);
            started.waitForFinished();
            started.result();
            // Leaves a lead-in before the playback; the pause after the players finish lets the
            // delayed echo of the last sound reach the file.
            QThread::msleep(1000);
            QProcess far, near;
            far.start(QStringLiteral("paplay"), {QStringLiteral("--device=ql_system"), farTrack});
            // Started right after the far end without waiting for it, as the replies must fall
            // into the far end's gaps.
            near.start(QStringLiteral("paplay"), {QStringLiteral("--device=ql_mic"), nearTrack});
            far.waitForFinished(600000);
            near.waitForFinished(600000);
            QThread::msleep(1000);
            auto stopped = service.stop();
            stopped.waitForFinished();
            const Recording r = stopped.result();
            const test::DecodedAudio mic = test::decode(r.micAudioURL);
            const test::DecodedAudio system = test::decode(r.systemAudioURL);
            QFile start(dir + QStringLiteral("/playback-start.txt"));
            start.open(QIODevice::WriteOnly | QIODevice::Truncate);
            // Example: speech first loud at 1.050 s in the track and at 2.150 s in system.m4a
            // gives 1.100. A script time of 4.50 is then found near 5.60 s in the capture.
            start.write(QByteArray::number(test::firstLoud(system, 0.02f) - farLead, 'f', 3) +
                        "\n");
            energies[processing ? 1 : 0] = farOnlyEnergy(mic, system);
            std::printf("voice processing %s: %s\n", processing ? "on " : "off", qPrintable(dir));
        }
        run(QStringLiteral("pactl"), {"unload-module", module});
        // Dividing by the system energy cancels level differences between the two runs. With
        // mic/system at 0.1 when off and 0.001 when on, the result is 20 dB; higher means more
        // echo removed. The floor avoids a division by zero when processing leaves the microphone
        // silent.
        const double erle = 10 * std::log10((energies[0].mic / energies[0].system) /
                                            std::max(energies[1].mic / energies[1].system, 1e-15));
        std::printf("echo return loss enhancement over the far-end-only stretches: %.1f dB\n",
                    erle);
        std::printf("script: %s\n", qPrintable(out.filePath(QStringLiteral("script.txt"))));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "echo scenario failed: %s\n", e.what());
        status = 1;
    }
    // Outside the try block, so the private server is stopped after a failure too.
    run(rig, {QStringLiteral("stop"), rigDir});
    return status;
}
