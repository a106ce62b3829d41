// The work on a recording outlives its speech engine: an engine of our own is killed while it
// transcribes and started again on the same port, as its user unit does. The recording gets the
// rest of its transcript and its minutes without the user's 再実行, and what was stored before
// the kill stays as it was.
#include "SpeechAudio.h"
#include "TestUtil.h"
#include "TranscriptionFixtures.h"

#include "appui/model/AppViewModel.h"
#include "contracts/AudioFormat.h"
#include "datastore/RecordingRepositoryImpl.h"
#include "testsupport/FakeAudioCaptureService.h"
#include "testsupport/FakeSummaryService.h"
#include "transcriptionkit/SpeechAnalyzerService.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace ql::test {
namespace {

using namespace std::chrono_literals;
using Source = TranscriptSegment::Source;

// Samples per second, used for the speech, for both files and for working out the recording's
// length.
constexpr int kRate = 48000;

// The command line of a running process, as it was started.
QStringList commandLineOf(pid_t pid)
{
    // The kernel gives the arguments separated by NUL bytes, with one after the last, so the split
    // leaves an empty piece at the end that is skipped. A process that is gone gives an empty
    // list.
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList argv;
    for (const QByteArray& arg : file.readAll().split('\0')) {
        if (!arg.isEmpty()) {
            argv.append(QString::fromLocal8Bit(arg));
        }
    }
    return argv;
}

TEST(EngineComesBack, AnEngineKilledMidJobAndStartedAgainGetsTheRestOfTheWork)
{
    ASSERT_EQ(QLocale::system().name(), QStringLiteral("ja_JP")) << "the session is Japanese";
    QTemporaryDir dir;
    const QStringList sentences = {QStringLiteral("本日の会議を始めます。"),
                                   QStringLiteral("まず、来月の予算について確認しましょう。"),
                                   QStringLiteral("資料は昨日の夜に共有しました。"),
                                   QStringLiteral("新しい製品の発売日が決まりました。"),
                                   QStringLiteral("次回の会議は金曜日の午後に行います。")};
    std::vector<int16_t> mic;
    // Five sentences three times over make fifteen, so that work is left when the engine is killed
    // after the first segments.
    for (int i = 0; i < 3; ++i) {
        const auto once = japaneseSpeech(QStringLiteral("jf_alpha"), sentences, kRate, 1);
        mic.insert(mic.end(), once.begin(), once.end());
    }
    const QString micPath = dir.filePath(QStringLiteral("mic.m4a"));
    const QString systemPath = dir.filePath(QStringLiteral("system.m4a"));
    writeAudioFile(micPath, mic, kRate, 1);
    // The system side is silence of the same length: two channels need twice as many values, so
    // 48000 microphone samples and 96000 system values both last one second.
    writeAudioFile(systemPath, std::vector<int16_t>(mic.size() * 2, 0), kRate, 2);

    // An engine of our own, on a port of its own.
    const QString script = QStringLiteral(QL_ENGINES_SCRIPT);
    const QString engines = dir.filePath(QStringLiteral("engines"));
    QProcess start;
    start.start(script, {QStringLiteral("start"), engines, QStringLiteral("speech")});
    ASSERT_TRUE(start.waitForFinished(300000) && start.exitCode() == 0)
        << start.readAllStandardError().toStdString();
    QFile urlFile(engines + QStringLiteral("/speech.url"));
    QFile pidFile(engines + QStringLiteral("/speech.pid"));
    ASSERT_TRUE(urlFile.open(QIODevice::ReadOnly) && pidFile.open(QIODevice::ReadOnly));
    // The endpoint variable and the address compared below are host and port without the scheme.
    const QString address = QString::fromLatin1(urlFile.readAll().trimmed()).remove("http://");
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    // Read while the engine lives, because its /proc entry goes with it. The same command line is
    // used later to start it again.
    const QStringList argv = commandLineOf(pid);
    ASSERT_FALSE(argv.isEmpty());
    qputenv("QL_SPEECH_ENDPOINTS", address.toLatin1());
    // The process id of the restarted engine; 0 until there is one.
    qint64 restarted = 0;
    // Runs on every way out, a failed ASSERT included. The restarted engine is detached and would
    // outlive the test, so it is ended by its id. The test for 0 matters: kill with process id 0
    // signals the caller's whole process group, the test itself among them.
    const auto stopEngines = qScopeGuard([&] {
        QProcess::execute(script, {QStringLiteral("stop"), engines});
        if (restarted > 0) {
            ::kill(pid_t(restarted), SIGTERM);
        }
    });

    auto transcription = SpeechAnalyzerService::make();
    // Shows that the service talks to the engine started here and to no other, so the kill below
    // hits the one doing the work.
    ASSERT_EQ(await(transcription->engineStatus(), 60s).address, address)
        << "the engine proves itself before the meeting";
    auto repository =
        std::make_shared<RecordingRepositoryImpl>(dir.filePath(QStringLiteral("Store.sqlite")));
    Recording recording;
    recording.id = QUuid::createUuid();
    recording.title = QStringLiteral("予算の会議");
    recording.startedAt = QDateTime::currentDateTime();
    // The microphone file has one channel, so its samples give the time directly: 480000 samples
    // at 48000 a second are 10000 ms.
    recording.endedAt = recording.startedAt.addMSecs(qint64(mic.size()) * 1000 / kRate);
    recording.createdAt = recording.startedAt;
    recording.micAudioURL = QUrl::fromLocalFile(micPath);
    recording.systemAudioURL = QUrl::fromLocalFile(systemPath);
    await(repository->create(recording));
    auto summary = FakeSummaryService::make();
    // The view model and the test share one repository, so the checks below read what was really
    // stored, not what the view model shows.
    AppViewModel vm(FakeAudioCaptureService::make(), repository, transcription, summary);
    vm.setEngineRecheckInterval(1000);

    // The meeting's work starts; the engine dies once part of it is done.
    await(vm.refreshList());
    // Selecting a recording without a transcript is what starts its work, as the next line
    // confirms.
    await(vm.select(recording));
    ASSERT_TRUE(vm.hasPipelineTask(recording.id));
    // Two segments prove that part of the work is done. The kill follows at once, while the rest
    // is still to do.
    ASSERT_TRUE(waitUntil([&] { return vm.segments().size() >= 2; }, 240s))
        << "nothing was transcribed before the kill";
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return vm.failure(recording.id).has_value(); }, 120s));
    // The failure must be of the kind that waits for the engine, since the test later expects it
    // to clear without any action.
    EXPECT_TRUE(vm.failure(recording.id)->waitsForEngine())
        << vm.failure(recording.id)->message().toStdString();
    // Taken while the engine is down, as the state that the completed transcript is compared with
    // further on.
    const QList<TranscriptSegment> kept = await(repository->loadSegments(recording.id));
    const QList<TranscriptGap> open = await(repository->loadTranscriptGaps(recording.id));
    ASSERT_FALSE(kept.isEmpty()) << "what was done before the kill is stored";
    ASSERT_FALSE(open.isEmpty()) << "and what was not is stored as not done";
    EXPECT_FALSE(await(repository->loadSummary(recording.id)).has_value())
        << "no minutes of half a transcript";

    // Its unit starts it again, on the same port, a few seconds later.
    spin(3s);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Makes the Hugging Face library use the models already on disk instead of asking the network.
    environment.insert(QStringLiteral("HF_HUB_OFFLINE"), QStringLiteral("1"));
    QProcess engine;
    engine.setProcessEnvironment(environment);
    // The same program with the same arguments comes up on the same port, so the address the
    // service was given stays valid.
    engine.setProgram(argv.first());
    engine.setArguments(argv.mid(1));
    engine.setStandardOutputFile(QProcess::nullDevice());
    engine.setStandardErrorFile(dir.filePath(QStringLiteral("restarted.log")));
    // Storing the id here also arms the clean-up guard above, which holds `restarted` by
    // reference.
    ASSERT_TRUE(engine.startDetached(&restarted));

    // No 再実行: the work comes back to it once it answers.
    ASSERT_TRUE(waitUntil(
        [&] {
            // No failure and no task could also describe a recording whose work has yet to resume;
            // the stored summary shows that it ran to the end. The repository is asked only once
            // the first two conditions hold.
            return !vm.failure(recording.id) && !vm.hasPipelineTask(recording.id) &&
                   await(repository->loadSummary(recording.id)).has_value();
        },
        480s))
        << "the recording was not completed once its engine answered again";
    EXPECT_TRUE(await(repository->loadTranscriptGaps(recording.id)).isEmpty());
    const QList<TranscriptSegment> completed = await(repository->loadSegments(recording.id));
    for (const TranscriptSegment& before : kept) {
        // The stored segment must be found again as an equal one, so doing the rest must not
        // rewrite what was finished before the kill.
        EXPECT_TRUE(completed.contains(before)) << "changed or lost: " << before.text.toStdString();
    }
    // The latest end among the kept segments. If they end at 4.2 s and 7.9 s, some completed
    // segment must start at 7.9 s or later, which proves that new speech was added and not only
    // old speech kept.
    double lastKept = 0;
    for (const TranscriptSegment& before : kept) {
        lastKept = std::max(lastKept, before.endSec);
    }
    EXPECT_TRUE(std::any_of(completed.cbegin(), completed.cend(), [&](const TranscriptSegment& s) {
        return s.startSec >= lastKept;
    })) << "the rest of the meeting was transcribed";

    // What was done again reads as the transcription of the whole file reads there.
    const Transcript whole = collect(transcription->transcribe(recording, std::nullopt), 300s);
    ASSERT_FALSE(whole.error);
    const std::vector<TranscriptSegment> expected = whole.finals(Source::mic);
    std::vector<TranscriptSegment> got;
    for (const TranscriptSegment& s : completed) {
        // Only the microphone side is compared, as the reference is also limited to it and the
        // system file holds silence.
        if (s.source == Source::mic) {
            got.push_back(s);
        }
    }
    // The comparison goes by position, so the stored segments are put in order of time first.
    std::sort(got.begin(), got.end(),
              [](const auto& a, const auto& b) { return a.startSec < b.startSec; });
    // An ASSERT, because the loop indexes both lists with one counter. A sentence lost or doubled
    // where the work was taken up again fails here.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text, expected[i].text) << "at " << expected[i].startSec << " s";
        // The words must be identical, but a segment's times may shift a little when only part of
        // the audio is transcribed again: 12.34 s against 12.40 s passes, 12.34 s against 12.50 s
        // does not.
        EXPECT_NEAR(got[i].startSec, expected[i].startSec, 0.1) << got[i].text.toStdString();
        EXPECT_NEAR(got[i].endSec, expected[i].endSec, 0.1) << got[i].text.toStdString();
    }
}

} // namespace
} // namespace ql::test
