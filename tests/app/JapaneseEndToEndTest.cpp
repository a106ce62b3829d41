// The whole program in a Japanese session on the private sound server, with the rig's Whisper
// engine: two Japanese voices play into the system and microphone sinks while the program
// records; after stop the stored transcript holds each voice's words under its own source.
#include "app/QuorumLedgerApp.h"

#include "PulseRigSupport.h"
#include "SpeechAudio.h"
#include "TestUtil.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/ViewModelTexts.h"
#include "contracts/RecordingRepository.h"
#include "contracts/TranscriptionService.h"

#include <QFile>
#include <QHash>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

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

// Two voices taking turns, `turns` sentences each: the system file holds theirs and the
// microphone's file mine, each silent while the other party speaks (48 kHz mono WAV), and where
// in them each party speaks (seconds from the start).
struct Meeting
{
    using Stretches = QList<std::pair<double, double>>;
    QString theirsWav;
    QString mineWav;
    Stretches theirsSpeaking;
    Stretches mineSpeaking;
};

Meeting takeTurns(const QString& dir, int turns)
{
    const QStringList lines = {
        QStringLiteral("本日の会議を始めます。"),
        QStringLiteral("まず、来月の予算について確認しましょう。"),
        QStringLiteral("資料は昨日の夜に共有しました。"),
        QStringLiteral("新しい製品の発売日が決まりました。"),
        QStringLiteral("お客様からの問い合わせが増えています。"),
        QStringLiteral("この件は来週までに検討します。"),
        QStringLiteral("品質の確認に少し時間がかかりそうです。"),
        QStringLiteral("今月の売り上げは目標を上回りました。"),
    };
    constexpr int kRate = 48000;
    const std::vector<int16_t> pause(size_t(0.8 * kRate), 0);
    QHash<QString, std::vector<int16_t>> spoken;
    std::vector<int16_t> theirs;
    std::vector<int16_t> mine;
    Meeting meeting{dir + QStringLiteral("/theirs.wav"), dir + QStringLiteral("/mine.wav"), {}, {}};
    for (int turn = 0; turn < turns; ++turn) {
        for (const bool isTheirs : {true, false}) {
            const QString voice = isTheirs ? QStringLiteral("jm_kumo") : QStringLiteral("jf_alpha");
            const QString& line = lines[(turn + (isTheirs ? 0 : 3)) % lines.size()];
            const QString key = voice + line;
            if (!spoken.contains(key)) {
                const QString wav = QStringLiteral("%1/%2.wav").arg(dir).arg(spoken.size());
                speakJapanese(voice, line, wav);
                spoken.insert(key, loadSamples(wav, kRate, 1));
            }
            const std::vector<int16_t>& speech = spoken[key];
            std::vector<int16_t>& speaking = isTheirs ? theirs : mine;
            std::vector<int16_t>& listening = isTheirs ? mine : theirs;
            const double at = double(speaking.size()) / kRate;
            (isTheirs ? meeting.theirsSpeaking : meeting.mineSpeaking)
                .append({at, at + double(speech.size()) / kRate});
            speaking.insert(speaking.end(), speech.begin(), speech.end());
            listening.resize(listening.size() + speech.size(), 0);
            for (std::vector<int16_t>* track : {&theirs, &mine}) {
                track->insert(track->end(), pause.begin(), pause.end());
            }
        }
    }
    for (const auto& [samples, wav] :
         {std::pair{&theirs, meeting.theirsWav}, {&mine, meeting.mineWav}}) {
        QFile raw(wav + QStringLiteral(".raw"));
        EXPECT_TRUE(raw.open(QIODevice::WriteOnly));
        raw.write(reinterpret_cast<const char*>(samples->data()), qint64(samples->size() * 2));
        raw.close();
        runSox({QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-r"),
                QString::number(kRate), QStringLiteral("-e"), QStringLiteral("signed-integer"),
                QStringLiteral("-b"), QStringLiteral("16"), QStringLiteral("-c"),
                QStringLiteral("1"), raw.fileName(), wav});
    }
    return meeting;
}

QList<TranscriptSegment> ofSource(QList<TranscriptSegment> segments,
                                  TranscriptSegment::Source source)
{
    segments.removeIf([&](const TranscriptSegment& s) { return s.source != source || !s.isFinal; });
    std::sort(segments.begin(), segments.end(),
              [](const auto& a, const auto& b) { return a.startSec < b.startSec; });
    return segments;
}

// What the transcription after a stop gives for the recording's files.
QList<TranscriptSegment> transcribedAfterwards(TranscriptionService& service,
                                               const Recording& recording)
{
    auto stream = service.transcribe(recording, Locale(QStringLiteral("ja_JP")), std::nullopt);
    QList<TranscriptSegment> segments;
    std::exception_ptr error;
    std::atomic<bool> ended = false;
    std::thread reader([&] {
        auto next = stream.reader();
        try {
            while (auto segment = next.next()) {
                segments.append(*segment);
            }
        } catch (...) {
            error = std::current_exception();
        }
        ended = true;
    });
    EXPECT_TRUE(waitUntil([&] { return ended.load(); }, 600s));
    reader.join();
    EXPECT_FALSE(error) << "the transcription afterwards failed";
    return segments;
}

// A meeting of a few minutes transcribed while it is recorded: at the stop all but the last
// piece of each file is stored, and the whole transcript equals what the transcription after
// the stop gives for the same files.
TEST(JapaneseEndToEnd, AMeetingTranscribedWhileRecordedIsAtTheStopWhatItWouldBeAfterIt)
{
    ASSERT_TRUE(rig::available()) << "the private sound server is not running";
    ASSERT_NO_FATAL_FAILURE(useRigEngineInJapanese());
    QTemporaryDir dir;
    const Meeting meeting = takeTurns(dir.path(), 26);

    views::MainScene::Options options{false, {}, {}};
    QuorumLedgerApp app(std::move(options));
    AppViewModel* vm = app.scene()->viewModel();
    vm->setTranscribesWhileRecording(true);
    ASSERT_TRUE(waitUntil([&] { return !vm->isBusy(); }));
    await(vm->startRecording(), 30s);
    ASSERT_TRUE(vm->isActivelyRecording()) << vm->lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return vm->transcribingIDs().size() == 1; }, 20s))
        << "the capture is not transcribed while it runs";
    const QUuid id = *vm->transcribingIDs().begin();
    {
        rig::Playback theirs(meeting.theirsWav, rig::kSystemSink);
        rig::Playback mine(meeting.mineWav, rig::kMicSink);
        EXPECT_TRUE(waitUntil([&] { return theirs.wait(5ms) && mine.wait(5ms); }, 600s));
    }
    spin(1s);
    const QList<TranscriptSegment> atStop = await(app.repository()->loadSegments(id));
    const QList<TranscriptGap> notDoneAtStop = await(app.repository()->loadTranscriptGaps(id));
    Recording stored;
    QObject context;
    QObject::connect(vm, &AppViewModel::recordingStored, &context,
                     [&](const Recording& r) { stored = r; });
    await(vm->stopRecording(), 60s);
    ASSERT_TRUE(
        waitUntil([&] { return stored.id == id && !vm->transcribingIDs().contains(id); }, 300s));
    const QList<TranscriptSegment> followed = await(app.repository()->loadSegments(id));
    EXPECT_TRUE(await(app.repository()->loadTranscriptGaps(id)).isEmpty());
    const QList<TranscriptSegment> afterwards = transcribedAfterwards(*vm->transcription(), stored);

    for (const auto source : TranscriptSegment::allSources) {
        const auto mine = ofSource(followed, source);
        const auto theirs = ofSource(afterwards, source);
        ASSERT_FALSE(mine.isEmpty());
        ASSERT_EQ(mine.size(), theirs.size()) << rawValue(source).toStdString();
        for (qsizetype i = 0; i < mine.size(); ++i) {
            EXPECT_EQ(mine[i].text, theirs[i].text);
            EXPECT_NEAR(mine[i].startSec, theirs[i].startSec, 0.1) << mine[i].text.toStdString();
            EXPECT_NEAR(mine[i].endSec, theirs[i].endSec, 0.1) << mine[i].text.toStdString();
        }
        // At the stop, what was settled was stored; what was left is the last piece: at most
        // one window (28 s) of speech. The recording starts before the playback: counted from
        // the file's start, the speech left is if anything more than it was.
        const auto gap = std::find_if(notDoneAtStop.begin(), notDoneAtStop.end(),
                                      [&](const TranscriptGap& g) { return g.source == source; });
        ASSERT_NE(gap, notDoneAtStop.end()) << "the end of the file was not left to the stop";
        qsizetype settled = 0;
        for (const TranscriptSegment& s : mine) {
            settled += s.endSec <= gap->startSec + 0.05 ? 1 : 0;
        }
        double left = 0;
        const bool isMine = source == TranscriptSegment::Source::mic;
        for (const auto& [start, end] : isMine ? meeting.mineSpeaking : meeting.theirsSpeaking) {
            left += std::max(0.0, end - std::max(start, gap->startSec));
        }
        std::printf(
            "%s: %lld of %lld segments stored at the stop, settled through %.1f s of %.1f s; "
            "%.1f s of speech left\n",
            qPrintable(rawValue(source)), qlonglong(ofSource(atStop, source).size()),
            qlonglong(mine.size()), gap->startSec, stored.duration(), left);
        EXPECT_GT(settled, 0);
        EXPECT_EQ(ofSource(atStop, source).size(), settled);
        EXPECT_LE(left, 30.0);
    }
}

} // namespace
} // namespace ql::test
