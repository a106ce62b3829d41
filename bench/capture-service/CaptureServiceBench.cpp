// The capture service end to end, each figure against a reference measured in the same run.
//
//   cpu      process CPU seconds (user + sys) per second of a two-source capture (pink noise
//            playing into both sinks), against two parecord processes recording the same two
//            sources for as long, with the same noise playing, in two forms:
//              wav   plain WAV in the format the service receives (float32, 48000 Hz, stereo);
//                    no encoding at all, the floor for any recorder
//              flac  FLAC, 24-bit, 48000 Hz, stereo: a lossless encoder like the service's
//                    24-bit ALAC (the float-to-integer conversion is the sound server's there,
//                    the service's own here)
//            The target is a ratio of at most 2 against the wav reference.
//   load     the same capture while two busy threads keep both cores saturated: the tap's
//            refused ring pushes and how much shorter each file is than the capture's wall
//            time, against the same shortfall of the unloaded capture
//   offset   one short tone played into both sinks at once (a combine sink): the tone's
//            position in system.m4a minus its position in mic.m4a (voice processing off: the
//            echo canceller would take the tone, which the system output also plays, out of
//            mic.m4a)
//   voice    the same capture as cpu with the microphone's voice processing off: the CPU
//            cost of voice processing per second of audio is the difference
//   long     (with a second argument, minutes) one capture that long with a tone into both
//            sinks 1.5 s after the start and 5 s before the end: the offset at both places
//
// Earlier versions ran the wav reference without a sample format, so parecord recorded 16-bit
// 44100 Hz (the sound server resampled and converted outside the measured process, and the
// reference handled less than half the bytes), and after the service's capture, when the noise
// had run out (it recorded silence). Their ratios (2.55 and more) are not comparable.
//
// Usage: bench_capture_service [seconds per capture, default 60] [minutes of the long capture]
//                              [driven]
// "driven" keeps a 2 ms recorder on both sinks' monitors during the offset and long captures: a
// null sink renders ahead in blocks of its latency and hands its monitor a whole block at once,
// and two idle null sinks were seen a 10 ms block apart, which no placement on the client's side
// can see; small blocks leave only the capture's own error.
// Reproduce (Release build; needs pulseaudio, parecord, paplay, pactl and sox, see
// scripts/setup):
//   cmake -S . -B build/cap-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQL_BUILD_BENCHMARKS=ON
//         -DQL_BUILD_APP=OFF        (one command)
//   cmake --build build/cap-rel --target bench_capture_service
//   build/cap-rel/bench/capture-service/bench_capture_service 60
// The machine may be shared: compare the ratios (both sides measured in the same run), note the
// load average (printed), and take the median of three runs.
#include "audiocapture/AudioCaptureServiceImpl.h"
#include "platform/audio/AudioFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using namespace ql;

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// utime + stime of another process, in seconds.
double childCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QString text = QString::fromLatin1(stat.readAll());
    const QStringList fields = text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
           double(sysconf(_SC_CLK_TCK));
}

double loadAverage()
{
    double load[1] = {-1};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

bool run(const QString& program, const QStringList& arguments, QString* output = nullptr)
{
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                     p.readAllStandardError().constData());
        return false;
    }
    if (output) {
        *output = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    return true;
}

// Times (s) of the first frame louder than `loud` at or after each of `from` (s), -1 if none.
std::vector<double> onsets(const QUrl& url, const std::vector<double>& from, float loud = 0.1f)
{
    auto file = AudioFile::openForReading(url);
    const double rate = file->processingFormat().sampleRate();
    const uint32_t channels = file->processingFormat().channelCount();
    std::vector<double> found(from.size(), -1);
    auto buffer = PcmBuffer::make(file->processingFormat(), 4096);
    int64_t frames = 0;
    for (;;) {
        file->read(*buffer);
        if (buffer->frameLength() == 0) {
            break;
        }
        for (uint32_t f = 0; f < buffer->frameLength(); ++f) {
            const double t = double(frames + f) / rate;
            for (size_t k = 0; k < from.size(); ++k) {
                if (found[k] >= 0 || t < from[k]) {
                    continue;
                }
                for (uint32_t c = 0; c < channels; ++c) {
                    if (std::abs(buffer->floatChannelData(c)[f]) > loud) {
                        found[k] = t;
                        break;
                    }
                }
            }
        }
        frames += buffer->frameLength();
    }
    return found;
}

struct Decoded
{
    double rate = 0;
    uint32_t channels = 0;
    int64_t frames = 0;
    int64_t firstLoudFrame = -1;
};

Decoded decode(const QUrl& url, float loud = 0.1f)
{
    auto file = AudioFile::openForReading(url);
    Decoded d;
    d.rate = file->processingFormat().sampleRate();
    d.channels = file->processingFormat().channelCount();
    auto buffer = PcmBuffer::make(file->processingFormat(), 4096);
    for (;;) {
        file->read(*buffer);
        if (buffer->frameLength() == 0) {
            break;
        }
        for (uint32_t f = 0; d.firstLoudFrame < 0 && f < buffer->frameLength(); ++f) {
            for (uint32_t c = 0; c < d.channels; ++c) {
                if (std::abs(buffer->floatChannelData(c)[f]) > loud) {
                    d.firstLoudFrame = d.frames + f;
                    break;
                }
            }
        }
        d.frames += buffer->frameLength();
    }
    return d;
}

// Collects the tap's stop line ("... droppedPushes=N").
std::mutex g_logMutex;
int64_t g_droppedPushes = -1;
void logHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    static const QRegularExpression dropped(QStringLiteral("droppedPushes=(\\d+)"));
    const auto match = dropped.match(message);
    if (match.hasMatch()) {
        std::lock_guard lock(g_logMutex);
        g_droppedPushes = match.captured(1).toLongLong();
    }
}

struct CaptureFigures
{
    double cpuPerSecond = 0;
    double wallSeconds = 0;
    double micShortfallMs = 0;
    double systemShortfallMs = 0;
    int64_t droppedPushes = -1;
    Recording recording;
};

CaptureFigures capture(AudioCaptureServiceImpl& service, const QString& dir, double seconds)
{
    CaptureFigures out;
    {
        std::lock_guard lock(g_logMutex);
        g_droppedPushes = -1;
    }
    const double cpu0 = processCpuSeconds();
    QElapsedTimer wall;
    auto started = service.start(QUrl::fromLocalFile(dir + QLatin1Char('/')), std::nullopt);
    started.waitForFinished();
    started.result();
    wall.start();
    QThread::msleep(static_cast<unsigned long>(seconds * 1000));
    auto stopped = service.stop();
    out.wallSeconds = wall.elapsed() / 1000.0;
    stopped.waitForFinished();
    out.recording = stopped.result();
    out.cpuPerSecond = (processCpuSeconds() - cpu0) / out.wallSeconds;
    const Decoded mic = decode(out.recording.micAudioURL);
    const Decoded system = decode(out.recording.systemAudioURL);
    out.micShortfallMs = (out.wallSeconds - double(mic.frames) / mic.rate) * 1000;
    out.systemShortfallMs = (out.wallSeconds - double(system.frames) / system.rate) * 1000;
    std::lock_guard lock(g_logMutex);
    out.droppedPushes = g_droppedPushes;
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const double longMinutes = argc > 2 ? std::atof(argv[2]) : 0.0;
    const bool driven = argc > 3 && std::strcmp(argv[3], "driven") == 0;
    QTemporaryDir dir;
    const QString rig = QStringLiteral(QL_SOURCE_DIR "/scripts/pulse-rig");
    const QString rigDir = dir.filePath(QStringLiteral("rig"));
    if (!run(rig, {QStringLiteral("start"), rigDir})) {
        return 1;
    }
    qputenv("PULSE_SERVER", ("unix:" + rigDir + "/native").toUtf8());
    qInstallMessageHandler(logHandler);

    int status = 0;
    try {
        const QString noise = dir.filePath(QStringLiteral("noise.wav"));
        run(QStringLiteral("sox"), {"-n", "-r", "48000", "-c", "2", "-b", "16", noise, "synth",
                                    QString::number(seconds + 10), "pinknoise", "vol", "0.3"});
        const auto playNoise = [&](QProcess& into, const char* sink) {
            into.start(QStringLiteral("paplay"), {QStringLiteral("--device=%1").arg(sink), noise});
            into.waitForStarted();
        };
        SleepWakeMonitor monitor(std::make_unique<SleepWakeSource>());
        AudioCaptureServiceImpl service(nullptr, false, std::nullopt, &monitor);

        // 1. CPU: the service against two parecord processes, each over its own noise.
        const double loadBefore = loadAverage();
        CaptureFigures idle;
        {
            QProcess systemNoise, micNoise;
            playNoise(systemNoise, "ql_system");
            playNoise(micNoise, "ql_mic");
            QThread::msleep(500);
            idle = capture(service, dir.filePath(QStringLiteral("idle")), seconds);
            for (QProcess* p : {&systemNoise, &micNoise}) {
                p->terminate();
                p->waitForFinished(5000);
            }
        }
        // Two parecord processes recording both sources (same fragment size as the service)
        // while the noise plays; CPU s/s of the two together.
        const auto reference = [&](const QStringList& format, const QString& extension) {
            QProcess systemNoise, micNoise;
            playNoise(systemNoise, "ql_system");
            playNoise(micNoise, "ql_mic");
            QThread::msleep(500);
            QProcess a, b;
            QElapsedTimer wall;
            for (auto [p, source, file] : {std::tuple{&a, "ql_system.monitor", "ref-system"},
                                           std::tuple{&b, "ql_mic.monitor", "ref-mic"}}) {
                p->start(QStringLiteral("parecord"),
                         QStringList{QStringLiteral("--device=%1").arg(source),
                                     QStringLiteral("--latency-msec=20")} +
                             format + QStringList{dir.filePath(file + extension)});
                p->waitForStarted();
            }
            wall.start();
            QThread::msleep(static_cast<unsigned long>(seconds * 1000));
            const double cpu = childCpuSeconds(a.processId()) + childCpuSeconds(b.processId());
            const double perSecond = cpu / (wall.elapsed() / 1000.0);
            for (QProcess* p : {&a, &b, &systemNoise, &micNoise}) {
                p->terminate();
                p->waitForFinished(5000);
            }
            return perSecond;
        };
        // The same capture without the microphone's voice processing.
        CaptureFigures plain;
        {
            QProcess systemNoise, micNoise;
            playNoise(systemNoise, "ql_system");
            playNoise(micNoise, "ql_mic");
            QThread::msleep(500);
            service.setVoiceProcessingEnabled(false);
            plain = capture(service, dir.filePath(QStringLiteral("plain")), seconds);
            service.setVoiceProcessingEnabled(true);
            for (QProcess* p : {&systemNoise, &micNoise}) {
                p->terminate();
                p->waitForFinished(5000);
            }
        }
        const double wavPerSecond =
            reference({"--format=float32le", "--rate=48000", "--channels=2", "--file-format=wav"},
                      QStringLiteral(".wav"));
        const double flacPerSecond =
            reference({"--format=s24le", "--rate=48000", "--channels=2", "--file-format=flac"},
                      QStringLiteral(".flac"));
        const double loadAfter = loadAverage();

        // 2. Losses with both cores busy.
        CaptureFigures loaded;
        {
            QProcess systemNoise, micNoise;
            playNoise(systemNoise, "ql_system");
            playNoise(micNoise, "ql_mic");
            std::atomic<bool> busy = true;
            std::vector<std::jthread> burners;
            for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
                burners.emplace_back([&busy] {
                    volatile double x = 1;
                    while (busy.load(std::memory_order_relaxed)) {
                        x = x * 1.0000001 + 1e-9;
                    }
                });
            }
            QThread::msleep(500);
            loaded = capture(service, dir.filePath(QStringLiteral("loaded")), seconds);
            busy = false;
            for (QProcess* p : {&systemNoise, &micNoise}) {
                p->terminate();
                p->waitForFinished(5000);
            }
        }

        // 3. Offset: one tone into both sinks at once through a combine sink.
        const QString tone = dir.filePath(QStringLiteral("tone.wav"));
        run(QStringLiteral("sox"), {"-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth",
                                    "0.2", "sine", "1000", "vol", "0.8"});
        QString module;
        run(QStringLiteral("pactl"),
            {"load-module", "module-combine-sink", "sink_name=ql_both", "slaves=ql_system,ql_mic",
             "rate=48000", "channels=2"},
            &module);
        std::vector<std::unique_ptr<QProcess>> drivers;
        if (driven) {
            for (const char* monitor : {"ql_system.monitor", "ql_mic.monitor"}) {
                auto driver = std::make_unique<QProcess>();
                driver->start(QStringLiteral("parecord"),
                              {QStringLiteral("--device=%1").arg(QLatin1String(monitor)),
                               QStringLiteral("--latency-msec=2"), QStringLiteral("/dev/null")});
                driver->waitForStarted();
                drivers.push_back(std::move(driver));
            }
            QThread::msleep(500);
        }
        std::vector<double> offsets;
        service.setVoiceProcessingEnabled(false);
        for (int i = 0; i < 5; ++i) {
            const QString out = dir.filePath(QStringLiteral("offset-%1/").arg(i));
            auto started = service.start(QUrl::fromLocalFile(out), std::nullopt);
            started.waitForFinished();
            QThread::msleep(1500);
            run(QStringLiteral("paplay"), {QStringLiteral("--device=ql_both"), tone});
            QThread::msleep(1000);
            auto stopped = service.stop();
            stopped.waitForFinished();
            const Recording r = stopped.result();
            const Decoded mic = decode(r.micAudioURL);
            const Decoded system = decode(r.systemAudioURL);
            if (mic.firstLoudFrame >= 0 && system.firstLoudFrame >= 0) {
                offsets.push_back((double(system.firstLoudFrame) / system.rate -
                                   double(mic.firstLoudFrame) / mic.rate) *
                                  1000);
            }
        }
        // 4. Long: the offset at the start and near the end of one long capture.
        std::vector<double> longStart, longEnd;
        if (longMinutes > 0) {
            const QString out = dir.filePath(QStringLiteral("long/"));
            auto started = service.start(QUrl::fromLocalFile(out), std::nullopt);
            started.waitForFinished();
            QElapsedTimer wall;
            wall.start();
            QThread::msleep(1500);
            run(QStringLiteral("paplay"), {QStringLiteral("--device=ql_both"), tone});
            const qint64 endTone = qint64(longMinutes * 60000) - 5000;
            QThread::msleep(
                static_cast<unsigned long>(std::max<qint64>(0, endTone - wall.elapsed())));
            run(QStringLiteral("paplay"), {QStringLiteral("--device=ql_both"), tone});
            QThread::msleep(2000);
            auto stopped = service.stop();
            stopped.waitForFinished();
            const Recording r = stopped.result();
            const std::vector<double> from{0.5, longMinutes * 60 - 10};
            const auto mic = onsets(r.micAudioURL, from);
            const auto system = onsets(r.systemAudioURL, from);
            for (size_t k = 0; k < from.size(); ++k) {
                if (mic[k] >= 0 && system[k] >= 0) {
                    (k == 0 ? longStart : longEnd).push_back((system[k] - mic[k]) * 1000);
                }
            }
        }
        service.setVoiceProcessingEnabled(true);
        for (auto& driver : drivers) {
            driver->terminate();
            driver->waitForFinished(5000);
        }
        run(QStringLiteral("pactl"), {"unload-module", module});

        std::printf("capture service, %.0f s per capture, 48000 Hz stereo on both sources\n",
                    seconds);
        std::printf("cpu     service %.4f CPU s/s (microphone voice processing on)\n",
                    idle.cpuPerSecond);
        std::printf("voice   service without voice processing %.4f CPU s/s: voice processing "
                    "costs %.1f CPU ms per second of audio (ratio %.2f)\n",
                    plain.cpuPerSecond, (idle.cpuPerSecond - plain.cpuPerSecond) * 1000,
                    idle.cpuPerSecond / plain.cpuPerSecond);
        std::printf("        two parecord, wav float32 48 kHz   %.4f CPU s/s   ratio %.2f\n",
                    wavPerSecond, idle.cpuPerSecond / wavPerSecond);
        std::printf("        two parecord, flac 24-bit 48 kHz   %.4f CPU s/s   ratio %.2f\n",
                    flacPerSecond, idle.cpuPerSecond / flacPerSecond);
        std::printf(
            "        load average (1 min) %.2f before the service, %.2f after the references, "
            "%u CPUs\n",
            loadBefore, loadAfter, std::thread::hardware_concurrency());
        std::printf("load    dropped ring pushes: idle %lld, both cores busy %lld\n",
                    static_cast<long long>(idle.droppedPushes),
                    static_cast<long long>(loaded.droppedPushes));
        std::printf("        file shorter than wall time (ms): idle mic %.0f system %.0f; "
                    "busy mic %.0f system %.0f\n",
                    idle.micShortfallMs, idle.systemShortfallMs, loaded.micShortfallMs,
                    loaded.systemShortfallMs);
        std::printf("offset  tone in system.m4a minus tone in mic.m4a (ms%s):",
                    driven ? ", sinks driven at 2 ms" : "");
        for (double o : offsets) {
            std::printf(" %.1f", o);
        }
        std::printf("\n");
        if (longMinutes > 0) {
            std::printf(
                "long    %.0f-minute capture, tone in system.m4a minus tone in mic.m4a "
                "(ms): at the start %s, %.0f s before the end %s\n",
                longMinutes,
                longStart.empty() ? "n/a" : qPrintable(QString::number(longStart[0], 'f', 1)), 5.0,
                longEnd.empty() ? "n/a" : qPrintable(QString::number(longEnd[0], 'f', 1)));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    run(rig, {QStringLiteral("stop"), rigDir});
    return status;
}
