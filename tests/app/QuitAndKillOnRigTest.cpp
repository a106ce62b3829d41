// A recording outlives its process, on the private sound server: quitting the program during a
// recording stores it; a process killed while recording leaves files that the next start adds.
#include "app/PendingProcessing.h"
#include "app/QuorumLedgerApp.h"
#include "app/RecordingRecovery.h"

#include "PulseRigSupport.h"
#include "TestUtil.h"

#include "appui/model/AppViewModel.h"
#include "contracts/AppPaths.h"
#include "datastore/RecordingRepositoryImpl.h"
#include "platform/audio/AudioFile.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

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
    {
        QuorumLedgerApp app({false, nullptr, {}});
        AppViewModel* vm = app.scene()->viewModel();
        await(vm->startRecording());
        ASSERT_TRUE(vm->isActivelyRecording()) << vm->lastError().value_or(QString()).toStdString();
        clock.start();
        // 終了 / Ctrl+Q / SIGTERM all end in an ordinary quit of the event loop.
        QTimer::singleShot(3000, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
    }
    const double recorded = double(clock.elapsed()) / 1000;

    RecordingRepositoryImpl store(AppPaths::pathOf(AppPaths::storeURL()));
    const auto recordings = await(store.list(std::nullopt, std::nullopt));
    ASSERT_EQ(recordings.size(), 1) << "the recording is not in the library";
    const Recording& r = recordings.first();
    EXPECT_NEAR(secondsOf(r.micAudioURL), recorded, 0.5);
    EXPECT_NEAR(secondsOf(r.systemAudioURL), recorded, 0.5);
    EXPECT_TRUE(PendingProcessing().ids().contains(r.id)) << "its processing waits for a start";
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

} // namespace
} // namespace ql::test
