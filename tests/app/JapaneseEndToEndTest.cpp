// The whole program in a Japanese session on the private sound server, with the rig's Whisper
// engine: two Japanese voices play into the system and microphone sinks while the program
// records; after stop the stored transcript holds each voice's words under its own source.
#include "app/QuorumLedgerApp.h"

#include "PulseRigSupport.h"
#include "SpeechAudio.h"
#include "TestUtil.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/ViewModelTexts.h"

#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>

namespace ql::test {
namespace {

using namespace std::chrono_literals;

const QString kTheirs =
    QStringLiteral("本日はお忙しいところありがとうございます。新しい製品の発売日が決まりました。");
const QString kMine = QStringLiteral("ありがとうございます。資料は昨日の夜に共有しました。");

QString joinedText(const SegmentList& segments, TranscriptSegment::Source source)
{
    QString text;
    for (const auto& s : segments) {
        if (s.source == source) {
            text += s.text;
        }
    }
    return text;
}

// The rig's speech engine for the program, in a Japanese session.
void useRigEngineInJapanese()
{
    QFile url(qEnvironmentVariable("QL_ENGINES_RIG_DIR") + QStringLiteral("/speech.url"));
    ASSERT_TRUE(url.open(QIODevice::ReadOnly)) << "the speech engine fixture is not running";
    qputenv("QL_SPEECH_ENDPOINTS", url.readAll().trimmed().replace("http://", ""));
    ASSERT_EQ(QLocale::system().name(), QStringLiteral("ja_JP")) << "the session is Japanese";
}

// Records one meeting: `theirsWav` into the system sink, then `mineWav` into the microphone's,
// and stops. Returns the stored recording, once the library lists it.
Recording recordMeeting(AppViewModel* vm, const QString& theirsWav, const QString& mineWav)
{
    await(vm->startRecording(), 30s);
    EXPECT_TRUE(
        waitUntil([&] { return vm->captureState().kind() == CaptureState::Kind::recording; }, 20s))
        << (vm->lastError() ? vm->lastError()->toStdString() : std::string("no error"));
    spin(500ms);
    {
        rig::Playback theirs(theirsWav, rig::kSystemSink);
        EXPECT_TRUE(waitUntil([&] { return theirs.wait(5ms); }, 60s));
    }
    spin(400ms);
    {
        rig::Playback mine(mineWav, rig::kMicSink);
        EXPECT_TRUE(waitUntil([&] { return mine.wait(5ms); }, 60s));
    }
    spin(800ms);
    Recording stored;
    QObject context;
    QObject::connect(vm, &AppViewModel::recordingStored, &context,
                     [&](const Recording& r) { stored = r; });
    await(vm->stopRecording(), 60s);
    EXPECT_FALSE(vm->lastError().has_value()) << vm->lastError()->toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
            return std::any_of(vm->recordings().begin(), vm->recordings().end(),
                               [&](const Recording& r) { return r.id == stored.id; });
        },
        10s));
    return stored;
}

// Each source's stored words against what its voice said.
void expectTranscribed(AppViewModel* vm, const Recording& recording, const QString& theirs,
                       const QString& mine)
{
    await(vm->select(recording), 20s);
    ASSERT_TRUE(waitUntil([&] { return !vm->segments().isEmpty(); }, 20s))
        << (vm->lastError() ? vm->lastError()->toStdString() : std::string("no segments"));
    const QString system = joinedText(vm->segments(), TranscriptSegment::Source::system);
    const QString mic = joinedText(vm->segments(), TranscriptSegment::Source::mic);
    const double systemCer = characterErrorRate(theirs, system);
    const double micCer = characterErrorRate(mine, mic);
    std::printf("heard on system (CER %.3f): %s\nheard on mic (CER %.3f): %s\n", systemCer,
                qPrintable(system), micCer, qPrintable(mic));
    // The recording passes through the sound server and the lossless files; the bound is the
    // transcription suite's, with room for the recording's edges.
    EXPECT_LE(systemCer, 0.2);
    EXPECT_LE(micCer, 0.2);
    EXPECT_GT(characterErrorRate(theirs, mic), 0.6) << "the other party's words are not mine";
}

TEST(JapaneseEndToEnd, RecordedMeetingIsTranscribedInJapaneseWithBothSources)
{
    ASSERT_TRUE(rig::available()) << "the private sound server is not running";
    ASSERT_NO_FATAL_FAILURE(useRigEngineInJapanese());

    QTemporaryDir dir;
    const QString theirsWav = dir.path() + "/theirs.wav";
    const QString mineWav = dir.path() + "/mine.wav";
    speakJapanese(QStringLiteral("jm_kumo"), kTheirs, theirsWav);
    speakJapanese(QStringLiteral("jf_alpha"), kMine, mineWav);

    views::MainScene::Options options{false, {}, {}};
    QuorumLedgerApp app(std::move(options));
    AppViewModel* vm = app.scene()->viewModel();

    ASSERT_TRUE(waitUntil([&] { return !vm->isBusy(); }));
    const Recording recording = recordMeeting(vm, theirsWav, mineWav);
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(recording.id); }, 300s));
    expectTranscribed(vm, recording, kTheirs, kMine);
}

// Keeps the rig's engine transcribing `wav` request after request, as another meeting's
// transcription would: the engine answers no probe meanwhile.
class BusyEngine
{
public:
    explicit BusyEngine(const QString& wav)
    {
        const QString url = QStringLiteral("http://%1/v1/audio/transcriptions")
                                .arg(qEnvironmentVariable("QL_SPEECH_ENDPOINTS"));
        m_loop.start(QStringLiteral("sh"),
                     {QStringLiteral("-c"),
                      QStringLiteral("while :; do curl -s --noproxy '*' -o /dev/null -F file=@%1 "
                                     "-F model=whisper-1 -F language=ja %2; done")
                          .arg(wav, url)});
        m_loop.waitForStarted();
    }
    ~BusyEngine()
    {
        m_loop.kill();
        m_loop.waitForFinished();
    }

private:
    QProcess m_loop;
};

// A meeting stopped while the engine works for something else (the previous meeting, a
// recovered recording) waits for it instead of finding no engine for Japanese.
TEST(JapaneseEndToEnd, MeetingStoppedWhileTheEngineIsBusyWaitsForIt)
{
    ASSERT_TRUE(rig::available()) << "the private sound server is not running";
    ASSERT_NO_FATAL_FAILURE(useRigEngineInJapanese());

    const QString theirs = QStringLiteral("展示会の準備は順調に進んでいます。");
    const QString mine = QStringLiteral("今月の売り上げは目標を上回りました。");
    const QString busyText = kTheirs + kMine + kTheirs + kMine + kTheirs;
    QTemporaryDir dir;
    const QString theirsWav = dir.path() + "/theirs.wav";
    const QString mineWav = dir.path() + "/mine.wav";
    const QString busyWav = dir.path() + "/busy.wav";
    speakJapanese(QStringLiteral("jm_kumo"), theirs, theirsWav);
    speakJapanese(QStringLiteral("jf_alpha"), mine, mineWav);
    speakJapanese(QStringLiteral("jf_alpha"), busyText, busyWav);

    views::MainScene::Options options{false, {}, {}};
    QuorumLedgerApp app(std::move(options));
    AppViewModel* vm = app.scene()->viewModel();
    ASSERT_TRUE(waitUntil([&] { return !vm->isBusy(); }));

    Recording recording;
    {
        BusyEngine busy(busyWav);
        recording = recordMeeting(vm, theirsWav, mineWav);
        // The transcription has set up (and found the engine) while the engine was busy.
        ASSERT_TRUE(waitUntil([&] { return vm->transcribingIDs().contains(recording.id); }, 30s));
        spin(3s);
    }
    ASSERT_TRUE(waitUntil([&] { return !vm->transcribingIDs().contains(recording.id); }, 300s));
    if (vm->lastError()) {
        EXPECT_FALSE(vm->lastError()->startsWith(texts::transcriptionFailedPrefix()))
            << vm->lastError()->toStdString();
    }
    expectTranscribed(vm, recording, theirs, mine);
}

} // namespace
} // namespace ql::test
