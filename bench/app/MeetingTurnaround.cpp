// One two-party meeting through the whole program, as a user has it: two WAV files are played
// into the private sound server's system and microphone sinks while the program records; then
// 停止. Reports the time from the stop to the complete transcript and to the stored minutes, and
// what the capture cost while it ran: the program's CPU and the speech engine's CPU per second
// of the meeting, and the capture's drop counters (the lines the taps log at the stop).
//
//   bench_meeting_turnaround <system.wav> <mic.wav> on|off
//
// "on"/"off" is the setting 録音中に文字起こしする. Run it through scripts/run (QL_RUN_PROGRAM) so
// that it gets the engines the program gets; meeting_turnaround.sh does all of it.
#include "app/QuorumLedgerApp.h"

#include "appui/model/AppViewModel.h"
#include "contracts/RecordingRepository.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <unistd.h>

namespace {

QStringList s_counterLines;

void keepCounters(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message.contains(QLatin1String("Pushes=")) ||
        message.contains(QLatin1String("gapBytes="))) {
        s_counterLines.append(message);
    }
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The speech engine scripts/engines started: the process whose command line names its script.
qint64 speechEnginePid()
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (numeric && cmdline.open(QIODevice::ReadOnly) &&
            cmdline.readAll().contains("ql-speech-server")) {
            return pid;
        }
    }
    return -1;
}

double engineCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid < 0 || !stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    // Fields after the command name, which ends with the last ')': utime and stime are the
    // 12th and 13th of them.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) /
           double(sysconf(_SC_CLK_TCK));
}

void spinUntil(const std::function<bool()>& done, int intervalMs = 100)
{
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, intervalMs);
        QThread::msleep(intervalMs);
    }
}

void spinFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    spinUntil([&] { return clock.elapsed() >= ms; }, 20);
}

QProcess* play(const QString& wav, const QString& sink)
{
    auto* player = new QProcess;
    player->start(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, wav});
    player->waitForStarted();
    return player;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 4 || (qstrcmp(argv[3], "on") != 0 && qstrcmp(argv[3], "off") != 0)) {
        std::fprintf(stderr, "usage: %s SYSTEM.wav MIC.wav on|off\n", argv[0]);
        return 2;
    }
    qInstallMessageHandler(keepCounters);
    const bool following = qstrcmp(argv[3], "on") == 0;
    ql::QuorumLedgerApp program({false, nullptr, {}});
    ql::AppViewModel* vm = program.scene()->viewModel();
    vm->setTranscribesWhileRecording(following);
    spinUntil([&] { return !vm->isBusy(); });

    QCoro::waitFor(vm->startRecording());
    if (!vm->isActivelyRecording()) {
        std::fprintf(stderr, "the capture did not start: %s\n",
                     qPrintable(vm->lastError().value_or(QString())));
        return 1;
    }
    const qint64 engine = speechEnginePid();
    const double cpu0 = processCpuSeconds();
    const double engine0 = engineCpuSeconds(engine);
    QElapsedTimer meeting;
    meeting.start();
    spinFor(500);
    QProcess* theirs = play(QString::fromLocal8Bit(argv[1]), QStringLiteral("ql_system"));
    QProcess* mine = play(QString::fromLocal8Bit(argv[2]), QStringLiteral("ql_mic"));
    spinUntil([&] {
        return theirs->state() == QProcess::NotRunning && mine->state() == QProcess::NotRunning;
    });
    spinFor(1000);
    const double captured = double(meeting.elapsed()) / 1000;
    const double programCpu = processCpuSeconds() - cpu0;
    const double engineCpu = engineCpuSeconds(engine) - engine0;

    int settledSegments = 0;
    QString notDone;
    for (const QUuid& id : vm->transcribingIDs()) {
        settledSegments += int(program.repository()->loadSegments(id).result().size());
        for (const ql::TranscriptGap& gap : program.repository()->loadTranscriptGaps(id).result()) {
            notDone += QStringLiteral(" %1 from %2 s;")
                           .arg(ql::rawValue(gap.source))
                           .arg(gap.startSec, 0, 'f', 1);
        }
    }
    ql::Recording stored;
    QObject::connect(vm, &ql::AppViewModel::recordingStored,
                     [&](const ql::Recording& r) { stored = r; });
    QElapsedTimer sinceStop;
    sinceStop.start();
    QCoro::waitFor(vm->stopRecording());
    spinUntil([&] { return !stored.id.isNull(); }, 20);

    const auto& store = program.repository();
    double transcriptSec = -1;
    double minutesSec = -1;
    spinUntil(
        [&] {
            const double now = double(sinceStop.elapsed()) / 1000;
            if (transcriptSec < 0 && !store->loadSegments(stored.id).result().isEmpty() &&
                store->loadTranscriptGaps(stored.id).result().isEmpty() &&
                !vm->transcribingIDs().contains(stored.id)) {
                transcriptSec = now;
            }
            if (store->loadSummary(stored.id).result().has_value()) {
                minutesSec = now;
            }
            return minutesSec >= 0 || now > 3600;
        },
        250);

    std::printf("setting 録音中に文字起こしする: %s\n", argv[3]);
    std::printf("meeting %.1f s; segments stored at the stop: %d (not done:%s); of %lld in all\n",
                captured, settledSegments, qPrintable(notDone),
                qlonglong(store->loadSegments(stored.id).result().size()));
    std::printf("stop -> transcript complete: %.1f s; stop -> minutes stored: %.1f s\n",
                transcriptSec, minutesSec);
    std::printf("during the capture: program CPU %.3f s per s, speech engine CPU %.3f s per s "
                "(%.1f s in all)\n",
                programCpu / captured, engineCpu / captured, engineCpu);
    for (const QString& line : std::as_const(s_counterLines)) {
        std::printf("%s\n", qPrintable(line));
    }
    delete theirs;
    delete mine;
    return 0;
}
