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

TEST(JapaneseEndToEnd, RecordedMeetingIsTranscribedInJapaneseWithBothSources)
{
    ASSERT_TRUE(rig::available()) << "the private sound server is not running";
    QFile url(qEnvironmentVariable("QL_ENGINES_RIG_DIR") + QStringLiteral("/speech.url"));
    ASSERT_TRUE(url.open(QIODevice::ReadOnly)) << "the speech engine fixture is not running";
    qputenv("QL_SPEECH_ENDPOINTS", url.readAll().trimmed().replace("http://", ""));
    ASSERT_EQ(QLocale::system().name(), QStringLiteral("ja_JP")) << "the session is Japanese";

    QTemporaryDir dir;
    const QString theirsWav = dir.path() + "/theirs.wav";
    const QString mineWav = dir.path() + "/mine.wav";
    speakJapanese(QStringLiteral("jm_kumo"), kTheirs, theirsWav);
    speakJapanese(QStringLiteral("jf_alpha"), kMine, mineWav);

    views::MainScene::Options options{false, {}, {}};
    QuorumLedgerApp app(std::move(options));
    AppViewModel* vm = app.scene()->viewModel();

    ASSERT_TRUE(waitUntil([&] { return !vm->isBusy(); }));
    await(vm->startRecording(), 30s);
    ASSERT_TRUE(
        waitUntil([&] { return vm->captureState().kind() == CaptureState::Kind::recording; }, 20s))
        << (vm->lastError() ? vm->lastError()->toStdString() : std::string("no error"));
    spin(500ms);
    {
        rig::Playback theirs(theirsWav, rig::kSystemSink);
        ASSERT_TRUE(waitUntil([&] { return theirs.wait(5ms); }, 60s));
    }
    spin(400ms);
    {
        rig::Playback mine(mineWav, rig::kMicSink);
        ASSERT_TRUE(waitUntil([&] { return mine.wait(5ms); }, 60s));
    }
    spin(800ms);
    await(vm->stopRecording(), 60s);
    ASSERT_FALSE(vm->lastError().has_value()) << vm->lastError()->toStdString();
    ASSERT_TRUE(waitUntil([&] { return vm->recordings().size() == 1; }, 10s));
    const Recording recording = vm->recordings().first();
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(recording.id); }, 300s));

    await(vm->select(recording), 20s);
    ASSERT_TRUE(waitUntil([&] { return !vm->segments().isEmpty(); }, 20s))
        << (vm->lastError() ? vm->lastError()->toStdString() : std::string("no segments"));
    const QString system = joinedText(vm->segments(), TranscriptSegment::Source::system);
    const QString mic = joinedText(vm->segments(), TranscriptSegment::Source::mic);
    const double systemCer = characterErrorRate(kTheirs, system);
    const double micCer = characterErrorRate(kMine, mic);
    std::printf("heard on system (CER %.3f): %s\nheard on mic (CER %.3f): %s\n", systemCer,
                qPrintable(system), micCer, qPrintable(mic));
    // The recording passes through the sound server and the lossless files; the bound is the
    // transcription suite's, with room for the recording's edges.
    EXPECT_LE(systemCer, 0.2);
    EXPECT_LE(micCer, 0.2);
    EXPECT_GT(characterErrorRate(kTheirs, mic), 0.6) << "the other party's words are not mine";
}

} // namespace
} // namespace ql::test
