// The whole program in a Japanese session on the private sound server, with the rig's Whisper
// engine: two Japanese voices play into the system and microphone sinks while the program
// records; after stop the stored transcript holds each voice's words under its own source.
#include "app/QuorumLedgerApp.h"

#include "PulseRigSupport.h"
#include "SpeechAudio.h"
#include "TestUtil.h"

#include "appui/model/AppViewModel.h"

#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
// and stops. Returns the stored recording (the newest in the library).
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
    const qsizetype before = vm->recordings().size();
    await(vm->stopRecording(), 60s);
    EXPECT_FALSE(vm->lastError().has_value()) << vm->lastError()->toStdString();
    EXPECT_TRUE(waitUntil([&] { return vm->recordings().size() == before + 1; }, 10s));
    return vm->recordings().first();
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

// The engine answers no probe while it transcribes the first meeting: the second, stopped
// meanwhile, waits for it instead of finding no engine for Japanese.
TEST(JapaneseEndToEnd, MeetingStoppedWhileThePreviousIsTranscribedWaitsForTheBusyEngine)
{
    ASSERT_TRUE(rig::available()) << "the private sound server is not running";
    ASSERT_NO_FATAL_FAILURE(useRigEngineInJapanese());

    const QString theirsLong =
        kTheirs + QStringLiteral("次回の会議は金曜日の午後に行います。お客様からの問い合わせが"
                                 "増えています。広告の予算を見直す必要があります。");
    const QString mineLong =
        kMine + QStringLiteral("この件は来週までに検討します。担当者を決めてから進めましょう。");
    const QString theirsShort = QStringLiteral("展示会の準備は順調に進んでいます。");
    const QString mineShort = QStringLiteral("今月の売り上げは目標を上回りました。");
    QTemporaryDir dir;
    const QStringList wavs{dir.path() + "/theirs1.wav", dir.path() + "/mine1.wav",
                           dir.path() + "/theirs2.wav", dir.path() + "/mine2.wav"};
    speakJapanese(QStringLiteral("jm_kumo"), theirsLong, wavs[0]);
    speakJapanese(QStringLiteral("jf_alpha"), mineLong, wavs[1]);
    speakJapanese(QStringLiteral("jm_kumo"), theirsShort, wavs[2]);
    speakJapanese(QStringLiteral("jf_alpha"), mineShort, wavs[3]);

    views::MainScene::Options options{false, {}, {}};
    QuorumLedgerApp app(std::move(options));
    AppViewModel* vm = app.scene()->viewModel();
    ASSERT_TRUE(waitUntil([&] { return !vm->isBusy(); }));

    const Recording first = recordMeeting(vm, wavs[0], wavs[1]);
    ASSERT_TRUE(waitUntil([&] { return vm->transcribingIDs().contains(first.id); }, 20s));
    const Recording second = recordMeeting(vm, wavs[2], wavs[3]);
    EXPECT_TRUE(vm->hasPipelineTask(first.id))
        << "the first meeting was done before the second stopped: nothing was busy";

    ASSERT_TRUE(waitUntil(
        [&] { return !vm->hasPipelineTask(first.id) && !vm->hasPipelineTask(second.id); }, 600s));
    EXPECT_FALSE(vm->lastError().has_value()) << vm->lastError()->toStdString();
    expectTranscribed(vm, first, theirsLong, mineLong);
    expectTranscribed(vm, second, theirsShort, mineShort);
}

} // namespace
} // namespace ql::test
