// Recordings that outlive the process that made them: stored at quit, recovered at the next
// start from folders the store does not know, and processed then.
#include "app/CaptureShutdown.h"
#include "app/QuitOnSignal.h"
#include "app/QuorumLedgerApp.h"
#include "app/RecordingRecovery.h"
#include "app/StartupRecovery.h"
#include "processing/PendingProcessing.h"

#include "../appui/ScriptedCapture.h"
#include "../appui/ScriptedDoubles.h"
#include "TestUtil.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/ViewModelTexts.h"
#include "audiotapkit/WAVFileWriter.h"
#include "contracts/AppPaths.h"
#include "datastore/RecordingRepositoryImpl.h"
#include "testsupport/FakeSummaryService.h"
#include "testsupport/FakeTranscriptionService.h"
#include "testsupport/InMemoryRecordingRepository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <utime.h>

namespace ql::test {
namespace {

// Writes a real ALAC file of `seconds` of a quiet tone and dates its last write `mtime`.
void writeM4a(const QString& path, double seconds, const QDateTime& mtime)
{
    const AudioFormat format(SampleFormat::float32, 48000, 2, true);
    {
        WAVFileWriter writer(QUrl::fromLocalFile(path), format, WAVFileWriter::Format::alac);
        const uint32_t chunk = 4800;
        for (int64_t done = 0; done < int64_t(seconds * 48000); done += chunk) {
            auto buffer = PcmBuffer::make(format, chunk);
            buffer->setFrameLength(chunk);
            float* samples = buffer->floatChannelData(0);
            for (uint32_t i = 0; i < chunk * 2; ++i) {
                samples[i] = 0.1f * float((i / 2) % 48) / 48.0f;
            }
            writer.write(*buffer);
        }
    }
    const utimbuf times{mtime.toSecsSinceEpoch(), mtime.toSecsSinceEpoch()};
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// Overwrites the middle leaf page of the recordings table of the (closed) store with bytes no
// page has; returns how many recordings that page held.
int damageRecordingsPage(const QString& storePath)
{
    int page = 0;
    int cells = 0;
    int pageSize = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "damage");
        db.setDatabaseName(storePath);
        EXPECT_TRUE(db.open());
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec("SELECT pageno, ncell FROM dbstat WHERE name = 'recordings' AND"
                           " pagetype = 'leaf' ORDER BY pageno"));
        QList<std::pair<int, int>> leaves;
        while (q.next()) {
            leaves.append({q.value(0).toInt(), q.value(1).toInt()});
        }
        EXPECT_GE(leaves.size(), 3);
        std::tie(page, cells) = leaves.value(leaves.size() / 2);
        EXPECT_TRUE(q.exec("PRAGMA page_size") && q.next());
        pageSize = q.value(0).toInt();
    }
    QSqlDatabase::removeDatabase("damage");
    QFile file(storePath);
    EXPECT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(qint64(page - 1) * pageSize);
    file.write(QByteArray(pageSize, char(0xff)));
    return cells;
}

class RecoveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        root = m_dir.filePath(QStringLiteral("Recordings"));
        ASSERT_TRUE(QDir().mkpath(root));
        repository = std::make_shared<RecordingRepositoryImpl>(m_dir.filePath("Store.sqlite"));
    }
    QString folder(const QUuid& id) const
    {
        const QString path = root + QLatin1Char('/') + id.toString(QUuid::WithoutBraces).toUpper();
        QDir().mkpath(path);
        return path;
    }

    QTemporaryDir m_dir;
    QString root;
    std::shared_ptr<RecordingRepositoryImpl> repository;
    PendingProcessing pending{m_dir.filePath(QStringLiteral("PendingProcessing"))};
};

TEST_F(RecoveryTest, AddsUnknownFoldersWithTheirFilesTimesOnceAndLeavesTheRestAlone)
{
    const QDateTime end = QDateTime::currentDateTime().addSecs(-3600);
    const QUuid crashed = QUuid::createUuid();
    writeM4a(folder(crashed) + "/mic.m4a", 2.5, end);
    writeM4a(folder(crashed) + "/system.m4a", 2.4, end.addSecs(-1));

    const QUuid onlySystem = QUuid::createUuid();
    writeM4a(folder(onlySystem) + "/system.m4a", 1.0, end);

    const QUuid stored = QUuid::createUuid();
    writeM4a(folder(stored) + "/mic.m4a", 1.0, end);
    Recording known;
    known.id = QUuid::createUuid(); // the capture's own id differs from its folder's
    known.title = QStringLiteral("Meeting");
    known.startedAt = end.addSecs(-1);
    known.endedAt = end;
    known.createdAt = end;
    known.micAudioURL = QUrl::fromLocalFile(folder(stored) + "/mic.m4a");
    known.systemAudioURL = QUrl::fromLocalFile(folder(stored) + "/system.m4a");
    await(repository->create(known));

    const QUuid garbage = QUuid::createUuid();
    {
        QFile file(folder(garbage) + "/mic.m4a");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not audio at all");
    }
    const QUuid empty = QUuid::createUuid();
    folder(empty);
    // Being written by a capture running now (stored only when it stops).
    const QUuid live = QUuid::createUuid();
    writeM4a(folder(live) + "/mic.m4a", 1.0, QDateTime::currentDateTime());

    const QList<Recording> added =
        RecordingRecovery::recover(*repository, root, pending, [] { return true; });
    ASSERT_EQ(added.size(), 2);
    const Recording& first = added[0].id == crashed ? added[0] : added[1];
    EXPECT_EQ(first.id, crashed);
    EXPECT_NEAR(first.duration(), 2.5, 0.05) << "the longer file's length";
    EXPECT_EQ(first.endedAt.toSecsSinceEpoch(), end.toSecsSinceEpoch()) << "the last write";
    EXPECT_TRUE(first.title.endsWith(QStringLiteral(" (復元)")));
    EXPECT_TRUE(first.title.startsWith(QStringLiteral("Meeting ")));
    EXPECT_EQ(first.micAudioURL, QUrl::fromLocalFile(folder(crashed) + "/mic.m4a"));
    EXPECT_TRUE(await(repository->get(crashed)).has_value());
    EXPECT_TRUE(await(repository->get(onlySystem)).has_value());
    EXPECT_FALSE(await(repository->get(garbage)).has_value());
    EXPECT_EQ(await(repository->list(std::nullopt, std::nullopt)).size(), 3);
    EXPECT_EQ(pending.ids().size(), 2);
    EXPECT_TRUE(pending.ids().contains(crashed));

    EXPECT_FALSE(await(repository->get(live)).has_value()) << "the running capture's folder";

    const QList<Recording> later = RecordingRecovery::recover(*repository, root, pending);
    ASSERT_EQ(later.size(), 1) << "with no capture running, a fresh folder is recovered too";
    EXPECT_EQ(later.first().id, live);
    EXPECT_TRUE(RecordingRecovery::recover(*repository, root, pending).isEmpty())
        << "a second start adds nothing twice";
    EXPECT_TRUE(QFile::exists(folder(garbage) + "/mic.m4a")) << "recovery deletes nothing";
    EXPECT_TRUE(QDir(folder(empty)).exists());
}

// A capture of this process is never recovered by its own start-up scan, however long it has
// been paused (its files unwritten past the freshness window) or while it is being stored.
TEST_F(RecoveryTest, FoldersMadeSinceThisProcessStartedAreItsOwnCaptures)
{
    const QDateTime ownSince = QDateTime::currentDateTime().addSecs(-1);
    const QUuid paused = QUuid::createUuid();
    writeM4a(folder(paused) + "/mic.m4a", 1.0, QDateTime::currentDateTime().addSecs(-60));
    EXPECT_TRUE(RecordingRecovery::recover(*repository, root, pending, {}, ownSince).isEmpty());
    EXPECT_FALSE(await(repository->get(paused)).has_value());
    EXPECT_TRUE(pending.ids().isEmpty());
    // The next process recovers it, should this one die before storing it.
    const QList<Recording> next = RecordingRecovery::recover(
        *repository, root, pending, {}, QDateTime::currentDateTime().addSecs(5));
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next.first().id, paused);
}

// A recording paused for a while has files shorter than the time it ran: it started when its
// first file was made, not its length before the last write.
TEST_F(RecoveryTest, StartTimeIsTheFilesBirthWhereTheFileSystemKeepsIt)
{
    const QUuid id = QUuid::createUuid();
    const QDateTime made = QDateTime::currentDateTime();
    const QDateTime lastWrite = made.addSecs(120); // two minutes later, 1 s of audio
    writeM4a(folder(id) + "/mic.m4a", 1.0, lastWrite);
    if (!QFileInfo(folder(id) + "/mic.m4a").birthTime().isValid()) {
        GTEST_SKIP() << "the file system here keeps no birth time";
    }
    const auto recording = RecordingRecovery::recordingFromFolder(folder(id));
    ASSERT_TRUE(recording);
    EXPECT_LE(std::abs(recording->startedAt.secsTo(made)), 5)
        << "started " << recording->startedAt.toString(Qt::ISODate).toStdString();
    EXPECT_EQ(recording->endedAt.toSecsSinceEpoch(), lastWrite.toSecsSinceEpoch());
}

// Files written faster than real time (copied or converted into the folder) were not born when
// the meeting started: the start is their length before the last write.
TEST_F(RecoveryTest, FilesWrittenFasterThanRealTimeStartTheirLengthBeforeTheLastWrite)
{
    const QUuid id = QUuid::createUuid();
    const QDateTime lastWrite = QDateTime::currentDateTime();
    writeM4a(folder(id) + "/mic.m4a", 9.0, lastWrite);
    const auto recording = RecordingRecovery::recordingFromFolder(folder(id));
    ASSERT_TRUE(recording);
    EXPECT_NEAR(double(recording->startedAt.msecsTo(recording->endedAt)) / 1000, 9.0, 0.1);
}

// A capture transcribed while it ran, killed before its first second reached the files: its
// entry, stored at the start, has no length and nothing to complete; it leaves the library and
// the queue, and its folder stays.
TEST_F(RecoveryTest, ACaptureCutOffBeforeAnyAudioLeavesNoEntryBehind)
{
    const QUuid id = QUuid::createUuid();
    const QDir dir(folder(id));
    QFile empty(dir.filePath("mic.m4a"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    Recording atStart;
    atStart.id = id;
    atStart.title = QStringLiteral("Meeting 2026-12-17 11:00");
    atStart.startedAt = QDateTime::currentDateTime().addSecs(-60);
    atStart.endedAt = atStart.startedAt;
    atStart.createdAt = atStart.startedAt;
    atStart.micAudioURL = QUrl::fromLocalFile(dir.filePath("mic.m4a"));
    atStart.systemAudioURL = QUrl::fromLocalFile(dir.filePath("system.m4a"));
    await(repository->create(atStart));
    PendingProcessing pending{m_dir.filePath(QStringLiteral("PendingProcessing"))};
    pending.add(id);

    EXPECT_TRUE(RecordingRecovery::recover(*repository, root, pending).isEmpty());
    EXPECT_FALSE(await(repository->get(id)).has_value());
    EXPECT_TRUE(pending.ids().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("mic.m4a"))) << "the files are left as they are";
}

// A capture transcribed while it ran, its program killed: the recording stored at its start
// gets its end from the files, keeps what was settled, and the next start transcribes only
// what was not.
TEST_F(RecoveryTest, ACaptureCutOffWhileTranscribedKeepsWhatWasSettledAndDoesOnlyTheRest)
{
    using Source = TranscriptSegment::Source;
    const QUuid id = QUuid::createUuid();
    const QDir dir(folder(id));
    const QDateTime lastWrite = QDateTime::currentDateTime().addSecs(-30);
    writeM4a(dir.filePath("mic.m4a"), 12, lastWrite);
    writeM4a(dir.filePath("system.m4a"), 12, lastWrite);
    Recording atStart;
    atStart.id = id;
    atStart.title = QStringLiteral("Meeting 2026-12-17 10:00");
    atStart.startedAt = lastWrite.addSecs(-12);
    atStart.endedAt = atStart.startedAt;
    atStart.createdAt = atStart.startedAt;
    atStart.micAudioURL = QUrl::fromLocalFile(dir.filePath("mic.m4a"));
    atStart.systemAudioURL = QUrl::fromLocalFile(dir.filePath("system.m4a"));
    await(repository->create(atStart));
    const TranscriptSegment settled{QUuid::createUuid(),
                                    id,
                                    Source::mic,
                                    1.0,
                                    3.0,
                                    QStringLiteral("settled before the kill"),
                                    true};
    const QString notYet = QStringLiteral("not transcribed yet");
    await(repository->saveTranscript(
        {settled}, {{Source::mic, 8.0, 1e9, notYet}, {Source::system, 0.0, 1e9, notYet}}, id));

    const QList<Recording> recovered = RecordingRecovery::recover(*repository, root, pending);
    ASSERT_EQ(recovered.size(), 1);
    EXPECT_EQ(recovered[0].id, id);
    EXPECT_EQ(recovered[0].startedAt, atStart.startedAt);
    EXPECT_NEAR(recovered[0].duration(), 12.0, 1.0);
    EXPECT_EQ(recovered[0].title, atStart.title + RecordingRecovery::kTitleMark);
    EXPECT_EQ(await(repository->get(id)), recovered[0]);
    EXPECT_EQ(pending.ids(), QList<QUuid>{id});
    EXPECT_TRUE(RecordingRecovery::recover(*repository, root, pending).isEmpty())
        << "completed once";

    const TranscriptSegment rest{QUuid::createUuid(),        id,  Source::system, 4.0, 6.0,
                                 QStringLiteral("the rest"), true};
    auto transcription = std::make_shared<ScriptedTranscription>();
    transcription->script(id, {{rest}, {}});
    auto summary = std::make_shared<ScriptedSummary>();
    auto capture = std::make_shared<ScriptedCapture>();
    AppViewModel vm(capture, repository, transcription, summary);
    await(vm.refreshList()); // as the program's window does
    EXPECT_EQ(vm.status(id), RecordingStatus::failed) << "its transcript has stretches not done";
    auto queue =
        std::make_shared<PendingProcessing>(m_dir.filePath(QStringLiteral("PendingProcessing")));
    recoverAndProcessAtStartup(&vm, capture, repository, queue);
    ASSERT_TRUE(waitUntil([&] { return queue->ids().isEmpty(); }, 10s));

    ASSERT_EQ(transcription->requestCount(id), 1);
    const auto scope = transcription->scopes().last();
    ASSERT_TRUE(scope);
    EXPECT_TRUE(scope->covers(Source::mic, 8.0) && !scope->covers(Source::mic, 7.9));
    EXPECT_TRUE(scope->covers(Source::system, 0.0));
    EXPECT_EQ(await(repository->loadSegments(id)), (QList<TranscriptSegment>{settled, rest}));
    EXPECT_TRUE(await(repository->loadTranscriptGaps(id)).isEmpty());
    EXPECT_EQ(summary->requests, QList<QUuid>{id});
}

// A library of six recordings, one page of it damaged: the repaired store keeps what reads, the
// recovery of folders brings back the rest, and the user's message counts both.
TEST_F(RecoveryTest, ADamagedLibraryIsRebuiltFromWhatReadsAndFromTheFolders)
{
    const QDateTime end = QDateTime::currentDateTime().addSecs(-3600);
    QList<QUuid> ids;
    for (int i = 0; i < 6; ++i) {
        const QUuid id = QUuid::createUuid();
        writeM4a(folder(id) + "/mic.m4a", 0.5, end.addSecs(i));
        writeM4a(folder(id) + "/system.m4a", 0.5, end.addSecs(i));
        Recording r;
        r.id = id;
        // Long titles: two recordings to a page of the store.
        r.title = QStringLiteral("Meeting %1 ").arg(i) + QString(1800, QLatin1Char('x'));
        r.startedAt = end.addSecs(i - 1);
        r.endedAt = end.addSecs(i);
        r.createdAt = r.endedAt;
        r.micAudioURL = QUrl::fromLocalFile(folder(id) + "/mic.m4a");
        r.systemAudioURL = QUrl::fromLocalFile(folder(id) + "/system.m4a");
        await(repository->create(r));
        ids << id;
    }
    const QString storePath = repository->storePath();
    repository.reset();
    const int lost = damageRecordingsPage(storePath);
    ASSERT_GT(lost, 0);

    repository = std::make_shared<RecordingRepositoryImpl>(storePath);
    ASSERT_TRUE(repository->repairAtOpen().has_value());
    const auto repair = *repository->repairAtOpen();
    EXPECT_EQ(repair.recoveredRecordings, 6 - lost);
    const QList<Recording> rebuilt = RecordingRecovery::recover(*repository, root, pending);
    EXPECT_EQ(rebuilt.size(), lost);
    QSet<QUuid> listed;
    for (const Recording& r : await(repository->list(std::nullopt, std::nullopt))) {
        listed.insert(r.id);
    }
    EXPECT_EQ(listed, QSet<QUuid>(ids.begin(), ids.end())) << "every recording whose folder exists";
    EXPECT_TRUE(QFile::exists(repair.setAsidePath));
    EXPECT_EQ(
        texts::libraryRepaired(repair.recoveredRecordings, int(rebuilt.size()),
                               repair.setAsidePath),
        QStringLiteral(
            "ライブラリが破損していたため修復しました: %1 件を復元、%2 件を録音フォルダから再構築"
            "。破損したファイルは %3 に残してあります。")
            .arg(6 - lost)
            .arg(lost)
            .arg(repair.setAsidePath));
}

// The start tells the user once, in the panel's message, what the repair at open brought back and
// where the damaged file is.
TEST(DamagedLibrary, TheStartSaysWhatTheRepairBroughtBack)
{
    // A support root of its own: no folder of another test is recovered.
    struct OwnDataHome
    {
        QTemporaryDir dir;
        QByteArray saved = qgetenv("XDG_DATA_HOME");
        OwnDataHome() { qputenv("XDG_DATA_HOME", (dir.path() + "/share").toUtf8()); }
        ~OwnDataHome() { qputenv("XDG_DATA_HOME", saved); }
    } home;
    const QString storePath = AppPaths::pathOf(AppPaths::storeURL());
    {
        RecordingRepositoryImpl store(storePath);
        for (int i = 0; i < 6; ++i) {
            Recording r;
            r.id = QUuid::createUuid();
            r.title = QStringLiteral("Meeting %1 ").arg(i) + QString(1800, QLatin1Char('x'));
            r.startedAt = QDateTime::currentDateTime().addSecs(-600 + i);
            r.endedAt = r.startedAt.addSecs(60);
            r.createdAt = r.endedAt;
            r.micAudioURL = QUrl::fromLocalFile("/nonexistent/mic.m4a");
            r.systemAudioURL = QUrl::fromLocalFile("/nonexistent/system.m4a");
            await(store.create(r));
        }
    }
    const int lost = damageRecordingsPage(storePath);
    auto repository = std::make_shared<RecordingRepositoryImpl>(storePath);
    ASSERT_TRUE(repository->repairAtOpen().has_value());
    {
        QuorumLedgerApp app({std::make_shared<ScriptedCapture>(), repository,
                             FakeTranscriptionService::make(), FakeSummaryService::make()},
                            {false, nullptr, {}});
        AppViewModel* vm = app.scene()->viewModel();
        const QString expected = QStringLiteral("ライブラリが破損していたため修復しました: %1 "
                                                "件を復元、0 件を録音フォルダから再構築"
                                                "。破損したファイルは %2 に残してあります。")
                                     .arg(6 - lost)
                                     .arg(repository->repairAtOpen()->setAsidePath);
        EXPECT_TRUE(waitUntil([&] { return vm->lastError() == expected; }, 10s))
            << vm->lastError().value_or("(none)").toStdString();
        await(vm->refreshList());
        EXPECT_EQ(vm->recordings().size(), 6 - lost);
    }
}

TEST(QuitDuringCapture, StoresTheRecordingAndQueuesItsProcessing)
{
    QTemporaryDir dir;
    PendingProcessing pending(dir.filePath(QStringLiteral("PendingProcessing")));
    auto capture = std::make_shared<ScriptedCapture>();
    auto repository = InMemoryRecordingRepository::make();

    EXPECT_FALSE(finishCaptureBeforeQuit(*capture, *repository, pending))
        << "nothing to store while idle";
    await(capture->start(QUrl::fromLocalFile(dir.path() + "/rec/"), std::nullopt));
    const auto stored = finishCaptureBeforeQuit(*capture, *repository, pending);
    ASSERT_TRUE(stored);
    EXPECT_EQ(await(capture->currentState()), CaptureState::idle());
    EXPECT_TRUE(await(repository->get(stored->id)).has_value());
    EXPECT_EQ(pending.ids(), QList<QUuid>{stored->id});
}

// 終了 right after 停止, while the stop still stores its recording: the quit waits for that store
// and queues the recording for the next start, instead of leaving it to recovery.
TEST(QuitDuringStop, WaitsForTheStopsStoreAndQueuesTheRecording)
{
    QTemporaryDir dir;
    auto capture = std::make_shared<ScriptedCapture>();
    auto repository = std::make_shared<ScriptedRepository>();
    QuorumLedgerApp app(
        {capture, repository, FakeTranscriptionService::make(), FakeSummaryService::make()},
        {false, nullptr, {}});
    AppViewModel* viewModel = app.scene()->viewModel();
    EXPECT_FALSE(app.finishRunningCapture()) << "neither capturing nor stopping";

    await(capture->start(QUrl::fromLocalFile(dir.path() + "/rec/"), std::nullopt));
    repository->holdNext(ScriptedRepository::Op::create);
    auto stopping = viewModel->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return repository->hasHeld(ScriptedRepository::Op::create); }, 5s));
    QObject context;
    QTimer::singleShot(300, &context, [&] { repository->release(ScriptedRepository::Op::create); });

    const auto stored = app.finishRunningCapture();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(await(repository->get(stored->id)).has_value());
    PendingProcessing pending; // the support root of this run, as the program uses it
    EXPECT_TRUE(pending.ids().contains(stored->id));
    pending.remove(stored->id);
}

// 終了 while the minutes of a meeting just stopped are being written: the recording stays queued
// while it is processed, and the next start writes its minutes without transcribing it again.
// Processing that reaches its end leaves nothing queued.
TEST(QuitDuringMinutes, TheCutOffMinutesAreWrittenAtTheNextStart)
{
    auto repository = InMemoryRecordingRepository::make();
    PendingProcessing pending; // the support root of this run, as the program uses it
    const auto meeting = [](QuorumLedgerApp& app) {
        AppViewModel* vm = app.scene()->viewModel();
        Recording stored;
        QObject context;
        QObject::connect(vm, &AppViewModel::recordingStored, &context,
                         [&](const Recording& r) { stored = r; });
        await(vm->startRecording());
        await(vm->stopRecording());
        return stored;
    };
    {
        auto summary = std::make_shared<ScriptedSummary>();
        QuorumLedgerApp app({std::make_shared<ScriptedCapture>(), repository,
                             FakeTranscriptionService::make(), summary},
                            {false, nullptr, {}});
        const Recording finished = meeting(app);
        ASSERT_TRUE(waitUntil([&] { return summary->requests.contains(finished.id); }, 10s));
        ASSERT_TRUE(waitUntil([&] { return pending.ids().isEmpty(); }, 10s))
            << "processing that reached its end is not queued";
        EXPECT_TRUE(await(repository->loadSummary(finished.id)).has_value());
    }
    Recording cutOff;
    {
        auto summary = std::make_shared<ScriptedSummary>();
        summary->holdGenerations = true;
        QuorumLedgerApp app({std::make_shared<ScriptedCapture>(), repository,
                             FakeTranscriptionService::make(), summary},
                            {false, nullptr, {}});
        cutOff = meeting(app);
        ASSERT_TRUE(waitUntil([&] { return summary->hasHeld(); }, 10s));
        EXPECT_EQ(pending.ids(), QList<QUuid>{cutOff.id});
    } // 終了
    EXPECT_EQ(pending.ids(), QList<QUuid>{cutOff.id});
    ASSERT_FALSE(await(repository->loadSegments(cutOff.id)).isEmpty());

    auto transcription = std::make_shared<ScriptedTranscription>();
    auto summary = std::make_shared<ScriptedSummary>();
    QuorumLedgerApp next({std::make_shared<ScriptedCapture>(), repository, transcription, summary},
                         {false, nullptr, {}});
    ASSERT_TRUE(waitUntil([&] { return pending.ids().isEmpty(); }, 10s));
    EXPECT_EQ(summary->requests, QList<QUuid>{cutOff.id});
    EXPECT_TRUE(transcription->requests().isEmpty()) << "its transcript was already stored";
    EXPECT_TRUE(await(repository->loadSummary(cutOff.id)).has_value());
}

// The session ending sends SIGTERM: it quits through the event loop, so the quit path runs.
TEST(QuitOnSignal, SigtermIsAnOrdinaryQuit)
{
    QuitOnSignal quitOnSignal;
    bool aboutToQuit = false;
    QObject context;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] { aboutToQuit = true; });
    bool timedOut = false;
    QTimer::singleShot(0, &context, [] { ::raise(SIGTERM); });
    QTimer::singleShot(5000, &context, [&] {
        timedOut = true;
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    EXPECT_TRUE(aboutToQuit);
    EXPECT_FALSE(timedOut);
}

// What the quit left queued is transcribed and summarised at the next start, then dequeued;
// an id the store no longer knows is dropped.
TEST(NextStart, ProcessesTheQueuedRecordingsAndEmptiesTheQueue)
{
    Recording recording;
    recording.id = QUuid::createUuid();
    recording.title = QStringLiteral("Meeting 2026-01-02 10:00");
    recording.startedAt = QDateTime::currentDateTime().addSecs(-60);
    recording.endedAt = recording.startedAt.addSecs(30);
    recording.createdAt = recording.endedAt;
    recording.micAudioURL = QUrl::fromLocalFile("/nonexistent/mic.m4a");
    recording.systemAudioURL = QUrl::fromLocalFile("/nonexistent/system.m4a");
    auto repository = InMemoryRecordingRepository::make({recording});
    PendingProcessing pending; // the support root of this run, as the program uses it
    pending.add(recording.id);
    pending.add(QUuid::createUuid());

    TranscriptSegment said;
    said.recordingID = recording.id;
    said.text = QStringLiteral("we ship on Friday");
    said.endSec = 2;
    auto transcription = FakeTranscriptionService::make({said});
    QuorumLedgerApp app({std::make_shared<ScriptedCapture>(), repository, transcription,
                         FakeSummaryService::make()},
                        {false, nullptr, {}});
    ASSERT_TRUE(waitUntil([&] { return pending.ids().isEmpty(); }, 10s));
    EXPECT_FALSE(await(repository->loadSegments(recording.id)).isEmpty());
    EXPECT_TRUE(await(repository->loadSummary(recording.id)).has_value());
}

// A ten-minute meeting stored `minutesAgo` minutes ago, its files gone.
Recording queuedRecording(const char* title, int minutesAgo)
{
    Recording r;
    r.id = QUuid::createUuid();
    r.title = QString::fromUtf8(title);
    r.createdAt = QDateTime::currentDateTime().addSecs(-60 * minutesAgo);
    r.startedAt = r.createdAt.addSecs(-600);
    r.endedAt = r.createdAt;
    r.micAudioURL = QUrl::fromLocalFile("/nonexistent/mic.m4a");
    r.systemAudioURL = QUrl::fromLocalFile("/nonexistent/system.m4a");
    return r;
}

// The queue after a crash: a recording stored by the quit (no transcript), an older recovered
// one (no transcript), one whose minutes were cut off (a transcript, no minutes) and one a
// previous start finished but could not take off the queue.
TEST(NextStart, DoesWhatEachQueuedRecordingLacksOnceTheNewestFirst)
{
    const QDateTime now = QDateTime::currentDateTime();
    const Recording recovered = queuedRecording("recovered", 120);
    const Recording cutOff = queuedRecording("minutes cut off", 60);
    const Recording done = queuedRecording("done", 30);
    const Recording storedByQuit = queuedRecording("stored by the quit", 5);
    auto repository = InMemoryRecordingRepository::make({recovered, cutOff, done, storedByQuit});
    const auto said = [](const Recording& r, const char* text) {
        TranscriptSegment s;
        s.recordingID = r.id;
        s.text = QString::fromUtf8(text);
        s.endSec = 2;
        s.isFinal = true;
        return s;
    };
    await(repository->saveSegments({said(cutOff, "kept")}, cutOff.id));
    await(repository->saveSegments({said(done, "done")}, done.id));
    SummaryDocument minutes;
    minutes.recordingID = done.id;
    minutes.overview = QStringLiteral("minutes");
    minutes.generatedAt = now;
    await(repository->saveSummary(minutes));
    PendingProcessing pending;
    for (const Recording& r : {recovered, cutOff, done, storedByQuit}) {
        pending.add(r.id);
    }

    auto transcription = std::make_shared<ScriptedTranscription>();
    transcription->script(recovered.id, {{said(recovered, "old meeting")}, {}});
    transcription->script(storedByQuit.id, {{said(storedByQuit, "new meeting")}, {}});
    auto summary = std::make_shared<ScriptedSummary>();
    QuorumLedgerApp app({std::make_shared<ScriptedCapture>(), repository, transcription, summary},
                        {false, nullptr, {}});
    ASSERT_TRUE(waitUntil([&] { return pending.ids().isEmpty(); }, 10s));
    EXPECT_EQ(transcription->requests(), (QList<QUuid>{storedByQuit.id, recovered.id}))
        << "only the missing transcripts, the newest first";
    EXPECT_EQ(summary->requests, (QList<QUuid>{storedByQuit.id, cutOff.id, recovered.id}))
        << "then only the missing minutes, the newest first";
    EXPECT_EQ(await(repository->loadSummary(done.id))->overview, "minutes");
}

// At a login start the speech engine is still loading its model: the queued recording's
// transcription fails. It gets no minutes of the part that was settled, stays queued, reads as
// failed after yet another start, and is completed without the user's 再実行 once the engine
// answers, keeping the rows stored before.
TEST(NextStart, ARecordingWhoseTranscriptCannotBeCompletedKeepsItsPlaceUntilItIs)
{
    using Source = TranscriptSegment::Source;
    const Recording cutOff = queuedRecording("cut off by a crash", 10);
    auto repository = InMemoryRecordingRepository::make({cutOff});
    TranscriptSegment settled;
    settled.id = QUuid::createUuid();
    settled.recordingID = cutOff.id;
    settled.source = Source::mic;
    settled.startSec = 1;
    settled.endSec = 3;
    settled.text = QStringLiteral("settled before the crash");
    settled.isFinal = true;
    const QString notYet = QStringLiteral("not transcribed yet");
    const QList<TranscriptGap> open{{Source::mic, 8.0, 1e9, notYet},
                                    {Source::system, 0.0, 1e9, notYet}};
    await(repository->saveTranscript({settled}, open, cutOff.id));
    PendingProcessing pending;
    pending.add(cutOff.id);
    const auto engineGone = std::make_exception_ptr(
        TranscriptionError::analyzerFailed(QStringLiteral("接続が拒否されました"))
            .withGaps(open)
            .withEngineFault(EngineFault::unreachable));
    const auto passOver = [](AppViewModel* vm, const QUuid& id) {
        return waitUntil([&] { return !vm->hasPipelineTask(id) && !vm->isTranscribing(); }, 10s);
    };

    {
        auto transcription = std::make_shared<ScriptedTranscription>();
        transcription->script(cutOff.id, {{}, engineGone});
        auto summary = std::make_shared<ScriptedSummary>();
        QuorumLedgerApp app(
            {std::make_shared<ScriptedCapture>(), repository, transcription, summary},
            {false, nullptr, {}});
        AppViewModel* vm = app.scene()->viewModel();
        ASSERT_TRUE(waitUntil([&] { return transcription->requestCount(cutOff.id) == 1; }));
        ASSERT_TRUE(passOver(vm, cutOff.id));
        spin(300ms);
        EXPECT_TRUE(summary->requests.isEmpty()) << "no minutes of half a transcript";
        EXPECT_EQ(await(repository->loadTranscriptGaps(cutOff.id)), open);
        EXPECT_EQ(vm->status(cutOff.id), RecordingStatus::failed);
        EXPECT_EQ(pending.ids(), QList<QUuid>{cutOff.id});
    }
    EXPECT_EQ(pending.ids(), QList<QUuid>{cutOff.id}) << "still queued after the quit";

    {
        // What the list says after a restart comes from the store alone.
        AppViewModel vm(std::make_shared<ScriptedCapture>(), repository,
                        std::make_shared<ScriptedTranscription>(),
                        std::make_shared<ScriptedSummary>());
        await(vm.refreshList());
        EXPECT_EQ(vm.status(cutOff.id), RecordingStatus::failed);
    }

    auto transcription = std::make_shared<ScriptedTranscription>();
    transcription->script(cutOff.id, {{}, engineGone});
    auto summary = std::make_shared<ScriptedSummary>();
    QuorumLedgerApp app({std::make_shared<ScriptedCapture>(), repository, transcription, summary},
                        {false, nullptr, {}});
    AppViewModel* vm = app.scene()->viewModel();
    vm->setEngineRecheckInterval(50);
    ASSERT_TRUE(waitUntil([&] { return transcription->requestCount(cutOff.id) == 1; }));
    spin(300ms);
    EXPECT_EQ(transcription->requestCount(cutOff.id), 1) << "nothing is sent while none answers";

    TranscriptSegment rest = settled;
    rest.id = QUuid::createUuid();
    rest.source = Source::system;
    rest.startSec = 4;
    rest.endSec = 6;
    rest.text = QStringLiteral("the rest");
    transcription->script(cutOff.id, {{rest}, {}});
    transcription->engineAnswer = {"ja_JP", "Whisper", "base", "127.0.0.1:8000"};
    ASSERT_TRUE(waitUntil([&] { return pending.ids().isEmpty(); }, 10s));
    EXPECT_EQ(transcription->requestCount(cutOff.id), 2);
    EXPECT_EQ(await(repository->loadSegments(cutOff.id)), (QList<TranscriptSegment>{settled, rest}))
        << "the rows stored before are kept";
    EXPECT_TRUE(await(repository->loadTranscriptGaps(cutOff.id)).isEmpty());
    EXPECT_EQ(summary->requests, QList<QUuid>{cutOff.id}) << "minutes once, when complete";
    ASSERT_TRUE(waitUntil([&] { return vm->status(cutOff.id) == RecordingStatus::completed; }));
}

// 終了 with two recordings at work (one transcribed, one summarised): both are cancelled, the
// quit waits for nothing that goes on, and the next start completes both.
TEST(QuitWhileProcessing, EndsEveryJobAndTheNextStartCompletesThem)
{
    const Recording transcribing = queuedRecording("being transcribed", 10);
    const Recording summarising = queuedRecording("being summarised", 20);
    auto repository = InMemoryRecordingRepository::make({transcribing, summarising});
    TranscriptSegment said;
    said.recordingID = summarising.id;
    said.text = QStringLiteral("said");
    said.endSec = 2;
    said.isFinal = true;
    await(repository->saveSegments({said}, summarising.id));
    PendingProcessing pending;
    pending.add(transcribing.id);
    pending.add(summarising.id);
    {
        auto transcription = std::make_shared<ScriptedTranscription>(); // streams held open
        auto summary = std::make_shared<ScriptedSummary>();
        summary->holdGenerations = true;
        QuorumLedgerApp app(
            {std::make_shared<ScriptedCapture>(), repository, transcription, summary},
            {false, nullptr, {}});
        AppViewModel* vm = app.scene()->viewModel();
        ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(transcribing.id); }));
        vm->summarizeRecording(summarising, QList<TranscriptSegment>{said});
        ASSERT_TRUE(waitUntil([&] { return summary->hasHeld(); }));
        app.endAllWork(); // 終了
        EXPECT_EQ(transcription->cancelAllCalls, 1);
        ASSERT_TRUE(waitUntil([&] { return !vm->isTranscribing() && !vm->isSummarizing(); }))
            << "every job ends";
        spin(300ms);
        EXPECT_EQ(transcription->requests(), QList<QUuid>{transcribing.id})
            << "nothing starts once the quit began";
    }
    EXPECT_EQ(pending.ids().size(), 2) << "what was not finished stays queued";

    TranscriptSegment heard = said;
    heard.recordingID = transcribing.id;
    auto transcription = std::make_shared<ScriptedTranscription>();
    transcription->script(transcribing.id, {{heard}, {}});
    auto summary = std::make_shared<ScriptedSummary>();
    QuorumLedgerApp next({std::make_shared<ScriptedCapture>(), repository, transcription, summary},
                         {false, nullptr, {}});
    ASSERT_TRUE(waitUntil([&] { return pending.ids().isEmpty(); }, 10s));
    EXPECT_TRUE(await(repository->loadSummary(transcribing.id)).has_value());
    EXPECT_TRUE(await(repository->loadSummary(summarising.id)).has_value());
}

// The engine answers one request at a time: a recording the user asks for while the queue works
// goes next, before the rest of the queue.
TEST(NextStart, TheUsersOwnRequestGoesBeforeTheRestOfTheQueue)
{
    const Recording first = queuedRecording("queued first", 10);
    const Recording second = queuedRecording("queued second", 20);
    const Recording asked = queuedRecording("asked for by the user", 600);
    auto repository = InMemoryRecordingRepository::make({first, second, asked});
    PendingProcessing pending;
    pending.add(first.id);
    pending.add(second.id);
    auto transcription = std::make_shared<ScriptedTranscription>(); // streams held open
    QuorumLedgerApp app({std::make_shared<ScriptedCapture>(), repository, transcription,
                         std::make_shared<ScriptedSummary>()},
                        {false, nullptr, {}});
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(first.id); }));
    app.scene()->viewModel()->transcribeRecording(asked);
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(asked.id); }));
    transcription->feed(first.id).finish();
    spin(1500ms);
    EXPECT_EQ(transcription->requests(), (QList<QUuid>{first.id, asked.id}))
        << "the rest of the queue waits for the user's request";
    transcription->feed(asked.id).finish();
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(second.id); }));
    transcription->feed(second.id).finish();
    ASSERT_TRUE(waitUntil([&] { return pending.ids().isEmpty(); }, 10s));
    EXPECT_EQ(transcription->requests(), (QList<QUuid>{first.id, asked.id, second.id}));
}

// Selecting a recording the start-up queue holds shows it and starts nothing: it keeps its turn.
TEST(NextStart, SelectingAQueuedRecordingStartsNothing)
{
    const Recording first = queuedRecording("queued first", 10);
    const Recording second = queuedRecording("queued second", 20);
    auto repository = InMemoryRecordingRepository::make({first, second});
    PendingProcessing pending;
    pending.add(first.id);
    pending.add(second.id);
    auto transcription = std::make_shared<ScriptedTranscription>(); // streams held open
    QuorumLedgerApp app({std::make_shared<ScriptedCapture>(), repository, transcription,
                         std::make_shared<ScriptedSummary>()},
                        {false, nullptr, {}});
    AppViewModel* vm = app.scene()->viewModel();
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(first.id); }));
    await(vm->select(second));
    spin(300ms);
    EXPECT_TRUE(vm->work().isWaiting(second.id)) << "it keeps its turn";
    EXPECT_EQ(transcription->requests(), QList<QUuid>{first.id});
    transcription->feed(first.id).finish();
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(second.id); }));
    transcription->feed(second.id).finish();
    ASSERT_TRUE(waitUntil([&] { return pending.ids().isEmpty(); }, 10s));
    EXPECT_EQ(transcription->requests(), (QList<QUuid>{first.id, second.id}));
    EXPECT_FALSE(vm->hasPipelineTask(first.id) || vm->hasPipelineTask(second.id))
        << "their turn is over";
}

// A queued recording the user had transcribed while it waited its turn is not transcribed again
// when its turn comes; its minutes are still written.
TEST(NextStart, WhatTheUserHadDoneMeanwhileIsNotDoneAgain)
{
    const Recording first = queuedRecording("queued first", 10);
    const Recording second = queuedRecording("queued second", 20);
    auto repository = InMemoryRecordingRepository::make({first, second});
    PendingProcessing pending;
    pending.add(first.id);
    pending.add(second.id);
    auto transcription = std::make_shared<ScriptedTranscription>(); // streams held open
    auto summary = std::make_shared<ScriptedSummary>();
    QuorumLedgerApp app({std::make_shared<ScriptedCapture>(), repository, transcription, summary},
                        {false, nullptr, {}});
    AppViewModel* vm = app.scene()->viewModel();
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(first.id); }));
    auto asked = vm->transcribeRecording(second); // 文字起こしを実行
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(second.id); }));
    TranscriptSegment said;
    said.recordingID = second.id;
    said.text = QStringLiteral("said while it waited");
    said.endSec = 2;
    transcription->feed(second.id).yield(said);
    transcription->feed(second.id).finish();
    await(std::move(asked));
    transcription->feed(first.id).finish();
    ASSERT_TRUE(waitUntil([&] { return pending.ids().isEmpty(); }, 10s));
    EXPECT_EQ(transcription->requests(), (QList<QUuid>{first.id, second.id}))
        << "each transcribed once";
    EXPECT_TRUE(summary->requests.contains(second.id));
}

} // namespace
} // namespace ql::test
