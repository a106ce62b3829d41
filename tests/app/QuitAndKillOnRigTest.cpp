// A recording outlives its process, on the private sound server: quitting the program during a
// recording stores it; quitting while its minutes are written leaves them for the next start; a
// process killed while recording leaves files that the next start adds, a program killed after
// transcribing such a recording does not transcribe it again, and one killed while transcribing
// its capture keeps what it had settled.
#include "app/QuorumLedgerApp.h"
#include "app/RecordingRecovery.h"
#include "processing/PendingProcessing.h"

#include "../appui/ScriptedDoubles.h"
#include "PulseRigSupport.h"
#include "TestUtil.h"

#include "appui/model/AppViewModel.h"
#include "contracts/AppPaths.h"
#include "datastore/RecordingRepositoryImpl.h"
#include "platform/audio/AudioFile.h"
#include "testsupport/FakeTranscriptionService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace ql::test {
namespace {

double secondsOf(const QUrl& url)
{
    auto file = AudioFile::openForReading(url);
    return double(file->length()) / file->processingFormat().sampleRate();
}

class RigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!rig::available()) {
            GTEST_SKIP() << "needs the private sound server (CTest fixture PulseRig)";
        }
        rig::resetDevices();
    }
};

TEST_F(RigTest, QuittingDuringARecordingStoresItWithAllItsAudio)
{
    QElapsedTimer clock;
    double recorded = 0;
    {
        QuorumLedgerApp app({false, nullptr, {}});
        AppViewModel* vm = app.scene()->viewModel();
        await(vm->startRecording());
        ASSERT_TRUE(vm->isActivelyRecording()) << vm->lastError().value_or(QString()).toStdString();
        clock.start();
        // 終了 / Ctrl+Q / SIGTERM all end in an ordinary quit of the event loop. The capture
        // ends at the quit; what the program does after it (ending the other work) is not
        // recording time.
        QTimer::singleShot(3000, qApp, [&] {
            recorded = double(clock.elapsed()) / 1000;
            QCoreApplication::quit();
        });
        QCoreApplication::exec();
    }

    RecordingRepositoryImpl store(AppPaths::pathOf(AppPaths::storeURL()));
    const auto recordings = await(store.list(std::nullopt, std::nullopt));
    ASSERT_EQ(recordings.size(), 1) << "the recording is not in the library";
    const Recording& r = recordings.first();
    EXPECT_NEAR(secondsOf(r.micAudioURL), recorded, 0.5);
    EXPECT_NEAR(secondsOf(r.systemAudioURL), recorded, 0.5);
    EXPECT_TRUE(PendingProcessing().ids().contains(r.id)) << "its processing waits for a start";
}

// The program with its real capture and a store of its own; the engines scripted: the first
// start's minutes engine never answers.
TEST_F(RigTest, QuittingWhileTheMinutesAreWrittenLeavesThemForTheNextStartOnce)
{
    QTemporaryDir dir;
    QuorumLedgerApp::Services services = QuorumLedgerApp::makeServices();
    services.repository =
        std::make_shared<RecordingRepositoryImpl>(dir.filePath(QStringLiteral("Store.sqlite")));
    services.transcription = FakeTranscriptionService::make();
    Recording stopped;
    {
        auto silent = std::make_shared<ScriptedSummary>();
        silent->holdGenerations = true;
        services.summary = silent;
        QuorumLedgerApp app(services, {false, nullptr, {}});
        AppViewModel* vm = app.scene()->viewModel();
        QObject context;
        QObject::connect(vm, &AppViewModel::recordingStored, &context,
                         [&](const Recording& r) { stopped = r; });
        await(vm->startRecording());
        ASSERT_TRUE(vm->isActivelyRecording()) << vm->lastError().value_or(QString()).toStdString();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        await(vm->stopRecording(), std::chrono::seconds(20));
        ASSERT_FALSE(stopped.id.isNull()) << "the recording was not stored";
        ASSERT_TRUE(waitUntil([&] { return silent->hasHeld(); }, std::chrono::seconds(20)))
            << "the minutes were never asked for";
        QTimer::singleShot(0, qApp, &QCoreApplication::quit); // 終了
        QCoreApplication::exec();
    }
    EXPECT_FALSE(await(services.repository->loadSegments(stopped.id)).isEmpty());
    EXPECT_FALSE(await(services.repository->loadSummary(stopped.id)).has_value());
    ASSERT_TRUE(PendingProcessing().ids().contains(stopped.id)) << "the cut-off minutes wait";

    auto transcription = std::make_shared<ScriptedTranscription>();
    auto summary = std::make_shared<ScriptedSummary>();
    services.transcription = transcription;
    services.summary = summary;
    QuorumLedgerApp next(services, {false, nullptr, {}});
    ASSERT_TRUE(waitUntil([&] { return !PendingProcessing().ids().contains(stopped.id); },
                          std::chrono::seconds(20)));
    spin(std::chrono::milliseconds(500));
    EXPECT_EQ(summary->requests, QList<QUuid>{stopped.id}) << "the minutes are written once";
    EXPECT_TRUE(transcription->requests().isEmpty()) << "the stored transcript is not redone";
    EXPECT_TRUE(await(services.repository->loadSummary(stopped.id)).has_value());
    // Its folder is unknown to the session's own store: a later start would recover it.
    QDir(QFileInfo(stopped.micAudioURL.toLocalFile()).path()).removeRecursively();
}

TEST_F(RigTest, AKilledCaptureIsAddedOnceAtTheNextStartWithItsLength)
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Recordings"));
    const QString folder =
        root + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QProcess capture;
    capture.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    capture.start(QStringLiteral(QL_CAPTURE_UNTIL_KILLED), {folder});
    ASSERT_TRUE(capture.waitForReadyRead(15000)) << "the capture did not start";
    ASSERT_EQ(capture.readLine().trimmed(), QByteArray("recording"));
    QElapsedTimer clock;
    clock.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    const double recorded = double(clock.elapsed()) / 1000;
    capture.kill(); // SIGKILL: nothing is completed or stored
    ASSERT_TRUE(capture.waitForFinished(5000));

    RecordingRepositoryImpl store(dir.filePath(QStringLiteral("Store.sqlite")));
    PendingProcessing pending(dir.filePath(QStringLiteral("PendingProcessing")));
    const QList<Recording> added = RecordingRecovery::recover(store, root, pending);
    ASSERT_EQ(added.size(), 1);
    const Recording& r = added.first();
    // A kill loses what the writer had not yet put in a fragment: at most one (~1.02 s).
    EXPECT_NEAR(r.duration(), recorded, 1.1);
    EXPECT_NEAR(secondsOf(r.micAudioURL), recorded, 1.1);
    EXPECT_NEAR(secondsOf(r.systemAudioURL), recorded, 1.1);
    EXPECT_EQ(pending.ids(), QList<QUuid>{r.id});
    EXPECT_TRUE(RecordingRecovery::recover(store, root, pending).isEmpty());
    EXPECT_EQ(await(store.list(std::nullopt, std::nullopt)).size(), 1);
}

// A capture killed mid-recording leaves a folder; the next start recovers it, stores its
// transcript and is killed while the minutes are written; the start after that writes the minutes
// and does not transcribe again.
TEST_F(RigTest, AProgramKilledAfterARecoveredTranscriptDoesNotTranscribeItAgain)
{
    for (const QUuid& earlier : PendingProcessing().ids()) {
        PendingProcessing().remove(earlier); // what the tests above left queued
    }
    const QUuid id = QUuid::createUuid();
    const QString folder = AppPaths::pathOf(AppPaths::recordingsRoot()) + QLatin1Char('/') +
                           id.toString(QUuid::WithoutBraces).toUpper();
    QProcess capture;
    capture.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    capture.start(QStringLiteral(QL_CAPTURE_UNTIL_KILLED), {folder});
    ASSERT_TRUE(capture.waitForReadyRead(15000)) << "the capture did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    capture.kill();
    ASSERT_TRUE(capture.waitForFinished(5000));

    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(QL_PROGRAM_UNTIL_KILLED), {id.toString(QUuid::WithoutBraces)});
    ASSERT_TRUE(program.waitForReadyRead(60000)) << "the recovered recording was not transcribed";
    EXPECT_EQ(program.readLine().trimmed(),
              "transcribed " + id.toString(QUuid::WithoutBraces).toLatin1());
    program.kill(); // SIGKILL while its minutes are being written
    ASSERT_TRUE(program.waitForFinished(5000));
    ASSERT_TRUE(PendingProcessing().ids().contains(id)) << "its minutes wait for the next start";

    QuorumLedgerApp::Services services = QuorumLedgerApp::makeServices();
    auto transcription = std::make_shared<ScriptedTranscription>();
    auto summary = std::make_shared<ScriptedSummary>();
    services.transcription = transcription;
    services.summary = summary;
    QuorumLedgerApp next(services, {false, nullptr, {}});
    ASSERT_TRUE(waitUntil([&] { return !PendingProcessing().ids().contains(id); },
                          std::chrono::seconds(20)));
    EXPECT_EQ(summary->requests, QList<QUuid>{id}) << "the minutes are written once";
    EXPECT_TRUE(transcription->requests().isEmpty()) << "the stored transcript is not redone";
    EXPECT_TRUE(await(services.repository->loadSummary(id)).has_value());
}

// A program killed while the transcription follows its capture: the next start keeps what was
// settled, completes the recording from its files and transcribes only the rest.
TEST_F(RigTest, AProgramKilledWhileItsCaptureIsTranscribedKeepsWhatWasSettled)
{
    for (const QUuid& earlier : PendingProcessing().ids()) {
        PendingProcessing().remove(earlier);
    }
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(QL_PROGRAM_UNTIL_KILLED), {QStringLiteral("--record")});
    ASSERT_TRUE(program.waitForReadyRead(60000)) << "nothing of the capture was settled";
    const QList<QByteArray> said = program.readLine().trimmed().split(' ');
    ASSERT_EQ(said.value(0), QByteArray("settled"));
    const QUuid id = QUuid::fromString(QString::fromLatin1(said.value(1)));
    // The scripted engine settles the microphone through 2.5 s and the system side through 5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    program.kill();
    ASSERT_TRUE(program.waitForFinished(5000));

    RecordingRepositoryImpl store(AppPaths::pathOf(AppPaths::storeURL()));
    const QList<TranscriptSegment> settled = await(store.loadSegments(id));
    ASSERT_EQ(settled.size(), 2);
    QList<double> notDoneFrom;
    for (const TranscriptGap& gap : await(store.loadTranscriptGaps(id))) {
        notDoneFrom.append(gap.startSec);
    }
    std::sort(notDoneFrom.begin(), notDoneFrom.end());
    EXPECT_EQ(notDoneFrom, (QList<double>{2.5, 5.0}));

    // The next start (a process of its own: it leaves alone the folders of its own captures).
    QProcess next;
    next.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    next.start(QStringLiteral(QL_PROGRAM_UNTIL_KILLED), {id.toString(QUuid::WithoutBraces)});
    ASSERT_TRUE(next.waitForReadyRead(60000)) << "the rest was not transcribed";
    EXPECT_EQ(next.readLine().trimmed(),
              "transcribed " + id.toString(QUuid::WithoutBraces).toLatin1());
    next.kill();
    ASSERT_TRUE(next.waitForFinished(5000));

    // The settled segments are the same rows: a transcription of the whole recording would have
    // replaced them (the scripted engine says the same words again, under new ids).
    EXPECT_EQ(await(store.loadSegments(id)), settled);
    EXPECT_TRUE(await(store.loadTranscriptGaps(id)).isEmpty());
    const auto recovered = await(store.get(id));
    ASSERT_TRUE(recovered.has_value());
    EXPECT_TRUE(recovered->title.endsWith(QStringLiteral(" (復元)")))
        << recovered->title.toStdString();
    EXPECT_NEAR(recovered->duration(), secondsOf(recovered->micAudioURL), 1.1);
    EXPECT_GT(recovered->duration(), 5.0);
}

} // namespace
} // namespace ql::test
