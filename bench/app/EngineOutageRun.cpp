// A meeting that loses its speech engine and then the program itself, through the whole program
// (engine_outage_run.sh drives it):
//
//   bench_engine_outage record SYSTEM.wav MIC.wav ENGINE-PID KILL-AT RESTART-AT
//       records with 録音中に文字起こしする on while the two files play into the private sound
//       server's sinks; KILL-AT s into the meeting the speech engine is killed (SIGKILL), at
//       RESTART-AT s it is started again with the same command line, on the same port. Runs
//       until it is killed itself.
//   bench_engine_outage complete OUT.tsv
//       the next start: waits until the recording the killed run left has its complete
//       transcript and its job has ended, says how often minutes were asked for and whether
//       they were stored, and writes the transcript (source, start, end, text) to OUT.tsv with
//       the recording's two files.
//   bench_engine_outage after MIC SYSTEM OUT.tsv
//       the same files transcribed after the fact, as the program does after 停止 when it did
//       not follow the capture.
#include "app/QuorumLedgerApp.h"

#include "appui/model/AppViewModel.h"
#include "contracts/RecordingRepository.h"
#include "datastore/RecordingRepositoryImpl.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>

namespace {

void spinUntil(const std::function<bool()>& done, int intervalMs = 100)
{
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, intervalMs);
        QThread::msleep(intervalMs);
    }
}

QStringList commandLineOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    QStringList argv;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& arg : file.readAll().split('\0')) {
            if (!arg.isEmpty()) {
                argv.append(QString::fromLocal8Bit(arg));
            }
        }
    }
    return argv;
}

void writeTranscript(const QString& path, QList<ql::TranscriptSegment> segments,
                     const QStringList& header)
{
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.source != b.source ? a.source < b.source : a.startSec < b.startSec;
    });
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    for (const QString& line : header) {
        file.write(("# " + line + "\n").toUtf8());
    }
    for (const ql::TranscriptSegment& s : std::as_const(segments)) {
        file.write(QStringLiteral("%1\t%2\t%3\t%4\n")
                       .arg(ql::rawValue(s.source))
                       .arg(s.startSec, 0, 'f', 3)
                       .arg(s.endSec, 0, 'f', 3)
                       .arg(QString(s.text).replace('\t', ' ').replace('\n', ' '))
                       .toUtf8());
    }
}

int record(const QStringList& args)
{
    const qint64 enginePid = args.value(2).toLongLong();
    const int killAtMs = args.value(3).toInt() * 1000;
    const int restartAtMs = args.value(4).toInt() * 1000;
    const QStringList engineArgv = commandLineOf(enginePid);
    if (engineArgv.isEmpty()) {
        std::fprintf(stderr, "no speech engine with pid %lld\n", enginePid);
        return 2;
    }
    ql::QuorumLedgerApp program({false, nullptr, {}});
    ql::AppViewModel* vm = program.scene()->viewModel();
    vm->setTranscribesWhileRecording(true);
    spinUntil([&] { return !vm->isBusy(); });
    QCoro::waitFor(vm->startRecording());
    if (!vm->isActivelyRecording()) {
        std::fprintf(stderr, "the capture did not start\n");
        return 1;
    }
    QElapsedTimer meeting;
    meeting.start();
    QProcess theirs, mine;
    theirs.start(QStringLiteral("paplay"), {QStringLiteral("--device=ql_system"), args.value(0)});
    mine.start(QStringLiteral("paplay"), {QStringLiteral("--device=ql_mic"), args.value(1)});
    std::printf("recording %s\n", qPrintable(vm->followedRecording().value_or(QUuid()).toString(
                                      QUuid::WithoutBraces)));
    std::fflush(stdout);
    bool killed = false, restarted = false;
    spinUntil([&] {
        if (!killed && meeting.elapsed() >= killAtMs) {
            ::kill(pid_t(enginePid), SIGKILL);
            killed = true;
            std::printf("engine killed at %.1f s\n", double(meeting.elapsed()) / 1000);
            std::fflush(stdout);
        }
        if (!restarted && meeting.elapsed() >= restartAtMs) {
            qint64 pid = 0;
            QProcess::startDetached(engineArgv.first(), engineArgv.mid(1), {}, &pid);
            restarted = true;
            std::printf("engine started again at %.1f s: pid %lld\n",
                        double(meeting.elapsed()) / 1000, pid);
            std::fflush(stdout);
        }
        return false; // until this process is killed
    });
    return 0;
}

int complete(const QStringList& args)
{
    ql::QuorumLedgerApp program({false, nullptr, {}});
    ql::AppViewModel* vm = program.scene()->viewModel();
    const auto& store = program.repository();
    QHash<QUuid, int> minutesAsked;
    QObject::connect(vm, &ql::AppViewModel::summarizingIDsChanged, [&] {
        static QSet<QUuid> before;
        for (const QUuid& id : vm->summarizingIDs()) {
            if (!before.contains(id)) {
                ++minutesAsked[id];
            }
        }
        before = vm->summarizingIDs();
    });
    QElapsedTimer clock;
    clock.start();
    // Until the queue has done what it can: the transcript complete and the job ended, with
    // its minutes or with their failure.
    std::optional<ql::Recording> recording;
    spinUntil(
        [&] {
            if (clock.elapsed() > 3600 * 1000) {
                return true;
            }
            const QList<ql::Recording> listed = store->list(std::nullopt, std::nullopt).result();
            if (listed.size() != 1) {
                return false;
            }
            const QUuid id = listed.first().id;
            if (!store->loadTranscriptGaps(id).result().isEmpty() || vm->hasPipelineTask(id) ||
                vm->summarizingIDs().contains(id)) {
                return false;
            }
            recording = listed.first();
            return true;
        },
        500);
    if (!recording) {
        std::fprintf(stderr, "the recording's transcript was not completed within an hour\n");
        return 1;
    }
    const QList<ql::TranscriptSegment> segments = store->loadSegments(recording->id).result();
    const auto failure = vm->failure(recording->id);
    const QString minutes = store->loadSummary(recording->id).result().has_value()
                                ? QStringLiteral("stored")
                                : QStringLiteral("not stored (%1)")
                                      .arg(failure ? failure->message() : QStringLiteral("-"));
    std::printf("transcript complete %.1f s after the start: %lld segments; minutes asked for "
                "%d time(s), %s\n",
                double(clock.elapsed()) / 1000, qlonglong(segments.size()),
                minutesAsked.value(recording->id), qPrintable(minutes));
    writeTranscript(
        args.value(0), segments,
        {recording->micAudioURL.toLocalFile(), recording->systemAudioURL.toLocalFile()});
    return 0;
}

int after(const QStringList& args)
{
    // The program's own transcription after 停止, over a store of its own.
    QTemporaryDir dir;
    ql::QuorumLedgerApp::Services services = ql::QuorumLedgerApp::makeServices();
    auto store =
        std::make_shared<ql::RecordingRepositoryImpl>(dir.filePath(QStringLiteral("Store.sqlite")));
    ql::Recording recording;
    recording.id = QUuid::createUuid();
    recording.title = QStringLiteral("after the fact");
    recording.startedAt = recording.createdAt = recording.endedAt = QDateTime::currentDateTime();
    recording.micAudioURL = QUrl::fromLocalFile(args.value(0));
    recording.systemAudioURL = QUrl::fromLocalFile(args.value(1));
    store->create(recording).waitForFinished();
    ql::AppViewModel vm(services.capture, store, services.transcription, services.summary);
    QCoro::waitFor(vm.transcribeRecording(recording));
    if (!store->loadTranscriptGaps(recording.id).result().isEmpty() || vm.failure(recording.id)) {
        std::fprintf(stderr, "the transcription after the fact failed\n");
        return 1;
    }
    writeTranscript(args.value(2), store->loadSegments(recording.id).result(),
                    {args.value(0), args.value(1)});
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(2);
    const QString mode = app.arguments().value(1);
    if (mode == QLatin1String("record") && args.size() == 5) {
        return record(args);
    }
    if (mode == QLatin1String("complete") && args.size() == 1) {
        return complete(args);
    }
    if (mode == QLatin1String("after") && args.size() == 3) {
        return after(args);
    }
    std::fprintf(stderr,
                 "usage: %s record SYSTEM.wav MIC.wav ENGINE-PID KILL-AT RESTART-AT\n"
                 "       %s complete OUT.tsv\n"
                 "       %s after MIC SYSTEM OUT.tsv\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
