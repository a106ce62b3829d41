/*
 * Checks the speech service end to end against a running Whisper engine, with synthesised voices
 * whose exact words are known. The recordings are written once for the suite into a temporary
 * directory, together with their lengths and the times at which sentences start, and the tests
 * share them. Before each test the engine's address goes into an environment variable and a new
 * service is made. A test then feeds the service finished files, growing files or live buffers,
 * collects the resulting segments and judges them by error rate, source and time. Other tests
 * cover engine discovery, cancelling and an engine that dies. That variable is process-wide, so a
 * test that points it elsewhere relies on the next set-up to put it back.
 */
#include "SyntheticVoice.h"
#include "TranscriptionFixtures.h"

#include "platform/speech/SpeechModelCatalog.h"
#include "platform/speech/WhisperEngineDiscovery.h"
#include "transcriptionkit/SpeechAnalyzerService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

namespace ql {
namespace {

using namespace std::chrono_literals;
using Source = TranscriptSegment::Source;

// A double, so that dividing sample counts by it gives fractional seconds; it is cast where a
// whole rate or count is needed.
constexpr double kRate = 48000;

// Each list is both the text to be spoken and the reference that the transcript is scored against,
// so changing a sentence changes the recording and the expectation together.
const QStringList kMicJapanese = {QStringLiteral("本日の会議を始めます。"),
                                  QStringLiteral("まず、来月の予算について確認しましょう。"),
                                  QStringLiteral("資料は昨日の夜に共有しました。")};
const QStringList kSystemJapanese = {QStringLiteral("おはようございます。よろしくお願いします。"),
                                     QStringLiteral("新しい製品の発売日が決まりました。"),
                                     QStringLiteral("次回の会議は金曜日の午後に行います。")};
const QStringList kMicEnglish = {QStringLiteral("Hello world."),
                                 QStringLiteral("Please open the door."),
                                 QStringLiteral("We need a new budget for the project."),
                                 QStringLiteral("The computer is very fast.")};
const QStringList kSystemEnglish = {
    QStringLiteral("Good morning everyone."), QStringLiteral("I agree with the plan."),
    QStringLiteral("Thank you very much."), QStringLiteral("The weather is nice today.")};

// Measured with the rig's engine (Whisper base, int8) on these recordings: Japanese CER 0.00 to
// 0.06 per source, English WER 0.00 to 0.06; the bounds leave room for other CPUs' arithmetic.
constexpr double kMaxJapaneseCer = 0.15;
// The mic's reference has 19 words and the system's 17, so two wrong words pass in either (2/19 is
// 0.11, 2/17 is 0.12) and three fail (0.16 and 0.18).
constexpr double kMaxEnglishWer = 0.15;

// Gives the engine's address without its scheme, the form in which the endpoint list and the
// reported status hold it. The result is empty when the rig's file cannot be opened, which SetUp
// turns into a failure.
QString rigEngineAddress()
{
    QFile url(qEnvironmentVariable("QL_ENGINES_RIG_DIR") + QStringLiteral("/speech.url"));
    if (!url.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLatin1(url.readAll().trimmed()).remove(QStringLiteral("http://"));
}

// Takes effect for the whole process and lasts until the next call. Tests also call it after the
// service is made and expect that same service to follow the change.
void useEngineAt(const QString& address)
{
    qputenv("QL_SPEECH_ENDPOINTS", address.toLatin1());
}

// Two-source recordings written with the project's writer, made once for the suite: Japanese
// (two voices), English (flite), silence and low noise.
class WhisperTranscriptionTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite. Speech synthesis and encoding are done here,
    // so the tests must only read these files; a test that needs a file to change writes its own.
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        write("ja-mic.m4a",
              test::japaneseSpeech(QStringLiteral("jf_alpha"), kMicJapanese, int(kRate), 1), 1);
        write("ja-system.m4a",
              test::japaneseSpeech(QStringLiteral("jm_kumo"), kSystemJapanese, int(kRate), 2), 2);
        // Six sentences four times over, 24 in all, so that the cancel and engine-failure tests
        // still have work in progress when they interrupt it.
        std::vector<int16_t> longer;
        const auto once = test::japaneseSpeech(QStringLiteral("jf_alpha"),
                                               kMicJapanese + kSystemJapanese, int(kRate), 1);
        for (int i = 0; i < 4; ++i) {
            longer.insert(longer.end(), once.begin(), once.end());
        }
        write("ja-long.m4a", longer, 1);
        write("en-mic.m4a", test::speech(kMicEnglish, int(kRate), 1), 1);
        write("en-system.m4a", test::speech(kSystemEnglish, int(kRate), 2), 2);
        // The other party played quietly, and a microphone that hisses louder than a quiet voice.
        auto quiet = test::speech(kSystemEnglish, int(kRate), 2);
        test::scaleTo(quiet, -50);
        write("en-quiet-system.m4a", quiet, 2);
        auto noisy = test::speech(kMicEnglish, int(kRate), 1);
        // The voice is set to its level before the hiss is added; the other way round, the hiss
        // would be scaled along with it. Speech at -22 and hiss at -35 are 13 dB apart, and the
        // hiss is 15 dB above the quiet party's -50.
        test::scaleTo(noisy, -22);
        test::addNoise(noisy, -35);
        write("en-noisy-mic.m4a", noisy, 1);
        // Forty seconds of mono zeros, 1,920,000 samples.
        write("silent.m4a", std::vector<int16_t>(size_t(kRate) * 40, 0), 1);
        // The fixed seed gives the same noise on each run, so a failure can be repeated.
        std::mt19937 random(11);
        // The level follows from the deviation: 20·log10(60 / 32768) is about -54.7 dB. Values
        // stay far inside the 16-bit range, as overflow would take more than 500 deviations.
        std::normal_distribution<double> noise(0, 60); // about -55 dBFS
        std::vector<int16_t> hiss;
        // Counts interleaved samples: 48000 × 2 channels × 40 s is 3,840,000, each drawn
        // separately, so the two channels differ.
        for (size_t i = 0; i < size_t(kRate) * 2 * 40; ++i) {
            hiss.push_back(int16_t(noise(random)));
        }
        write("noise.m4a", hiss, 2);
        writeExchange();
    }

    // The user asks, the other party answers, the user goes on: each file is silent while the
    // other party speaks, so the user's two sentences are one pack with the answer left out.
    static void writeExchange()
    {
        // Both tracks grow by the same number of samples in each turn, speech on one and zeros on
        // the other. They therefore stay aligned, and the length of either is the current position
        // in the conversation.
        std::vector<int16_t> mic;
        std::vector<int16_t> system;
        for (size_t i = 0; i < kExchange.size(); ++i) {
            // Even sentences are the user's and odd ones the other party's; the exchange test uses
            // the same parity to know which source a sentence belongs to.
            const bool user = i % 2 == 0;
            auto said =
                test::japaneseSpeech(user ? QStringLiteral("jf_alpha") : QStringLiteral("jm_kumo"),
                                     {kExchange[i]}, int(kRate), 1, 0.4);
            // Must be read before this turn is appended. If the tracks are 3 s long and the voice
            // rises 0.5 s into the new samples, the sentence is expected at 3.5 s.
            const double at = double(mic.size()) / kRate;
            s_exchangeStarts.push_back(at + firstLoud(said) / kRate);
            std::vector<int16_t>& speaker = user ? mic : system;
            std::vector<int16_t>& listener = user ? system : mic;
            speaker.insert(speaker.end(), said.begin(), said.end());
            listener.insert(listener.end(), said.size(), 0);
        }
        write("exchange-mic.m4a", mic, 1);
        std::vector<int16_t> stereo;
        // Doubles each mono sample into a left and right pair, so 5, 7 becomes 5, 5, 7, 7. The
        // number of frames, and with it the timing, stays the same.
        for (int16_t sample : system) {
            stereo.insert(stereo.end(), 2, sample);
        }
        write("exchange-system.m4a", stereo, 2);
    }
    // Gives the index of the first sample above 300 in size, roughly -41 dBFS, which skips the
    // quiet lead-in before the voice. The index equals a time only for mono samples. When nothing
    // is that loud, the result is the length of the whole vector.
    static double firstLoud(const std::vector<int16_t>& samples)
    {
        const auto loud = std::find_if(samples.begin(), samples.end(),
                                       [](int16_t s) { return std::abs(int(s)) > 300; });
        return double(loud - samples.begin());
    }
    // Deleting the object also removes the directory with the recordings, so it has to wait until
    // the last test has finished.
    static void TearDownTestSuite() { delete s_dir; }

    // Samples are interleaved, so the length in seconds divides by the channel count as well:
    // 3,840,000 stereo samples are 40 s, not 80 s. The length is kept under the bare file name for
    // the timing checks.
    static void write(const char* name, const std::vector<int16_t>& samples, uint32_t channels)
    {
        test::writeAudioFile(path(name), samples, kRate, channels);
        s_seconds[QString::fromLatin1(name)] = double(samples.size()) / channels / kRate;
    }
    static QString path(const char* name) { return s_dir->filePath(QString::fromLatin1(name)); }
    static QUrl url(const char* name) { return QUrl::fromLocalFile(path(name)); }
    // A name that was not written gives 0, which makes the end-time check fail for segments that
    // end later than 0.05 s.
    static double seconds(const char* name) { return s_seconds.value(QString::fromLatin1(name)); }

    // The address is set before the service is made, which also undoes whatever address the
    // previous test left. A fatal failure here keeps the test body from running. Each test gets a
    // new service, so no registered task carries over.
    void SetUp() override
    {
        const QString address = rigEngineAddress();
        ASSERT_FALSE(address.isEmpty()) << "the SpeechEngine fixture did not start the engine";
        useEngineAt(address);
        m_service = SpeechAnalyzerService::make();
    }

    // Blocks until the stream ends or the 600 s limit is reached. A failure of the stream is held
    // in the transcript's error, so callers check that before they look at the words.
    test::Transcript transcribe(const char* mic, const char* system, const char* locale)
    {
        const Recording recording = test::recordingWith(url(mic), url(system));
        return test::collect(m_service->transcribe(recording, Locale(QString::fromLatin1(locale))),
                             600s);
    }

    // Within one source, starts may not go back, no segment may end before it starts, and none may
    // run more than 0.05 s past the file. Overlap is allowed: 1.0 to 3.0 followed by 2.5 to 4.0
    // passes. An empty transcript passes too, so callers check the words as well.
    static void expectTimedInOrder(const test::Transcript& t, Source source, double fileSeconds)
    {
        double previousStart = 0;
        for (const auto& s : t.finals(source)) {
            EXPECT_GE(s.startSec, previousStart) << s.text.toStdString();
            EXPECT_LE(s.startSec, s.endSec) << s.text.toStdString();
            EXPECT_LE(s.endSec, fileSeconds + 0.05) << s.text.toStdString();
            previousStart = s.startSec;
        }
    }

    // The position matters: even entries are spoken into the mic file and odd ones into the system
    // file, in this order.
    static inline const QStringList kExchange = {
        QStringLiteral("印刷会社への発注は誰が担当しますか。"), QStringLiteral("私がやります。"),
        QStringLiteral("では、来週の月曜日までにお願いします。")};
    // Filled by writeExchange with one entry per sentence, in seconds from the start of both
    // files, under the same index as kExchange.
    static inline std::vector<double> s_exchangeStarts; // where each sentence's voice starts
    static inline QTemporaryDir* s_dir = nullptr;
    static inline QHash<QString, double> s_seconds;
    std::shared_ptr<SpeechAnalyzerService> m_service;
};

// The probe blocks its thread; the application runs it on workers.
std::optional<WhisperEngine> probeOnWorker(const QString& endpoints)
{
    // Written by the worker and read here after the join, which orders the two accesses, so no
    // lock is needed.
    std::optional<WhisperEngine> found;
    std::thread([&] {
        found = WhisperEngineDiscovery::probe(loopback::parseEndpoints(endpoints), {2s, 30s});
    }).join();
    return found;
}

TEST_F(WhisperTranscriptionTest, DiscoveryFindsTheEngineAndItsMultilingualModel)
{
    const QString address = rigEngineAddress();
    // The first endpoint is one where no engine is expected to answer, so discovery has to pass
    // over it and reach the second. The last check of this test uses it alone to show that no
    // engine is then reported.
    const auto found = probeOnWorker(QStringLiteral("127.0.0.1:9,") + address);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->address(), address);
    EXPECT_EQ(found->transcriptionURL.path(), QStringLiteral("/v1/audio/transcriptions"));
    EXPECT_EQ(found->modelID, QStringLiteral("whisper-base"));
    EXPECT_TRUE(found->serves(QStringLiteral("ja")));
    EXPECT_FALSE(probeOnWorker(QStringLiteral("127.0.0.1:9")));
}

TEST_F(WhisperTranscriptionTest, DiagnosticsNameTheEngineModelAndLocale)
{
    const TranscriptionEngineStatus status = test::await(m_service->engineStatus());
    EXPECT_EQ(status.engine, QStringLiteral("Whisper"));
    EXPECT_EQ(status.model, QStringLiteral("whisper-base"));
    EXPECT_EQ(status.address, rigEngineAddress());
    EXPECT_EQ(status.locale, SpeechAnalyzerService::currentLocale().identifier());
    const QList<Locale> locales = test::await(m_service->installedLocales());
    EXPECT_TRUE(std::any_of(locales.begin(), locales.end(), [](const Locale& l) {
        return l.isEquivalent(SpeechAnalyzerService::currentLocale());
    })) << "the current locale is served, by Whisper";

    // The service stays the same and only the address changes, so this also shows that the status
    // is worked out anew and not kept from the first call.
    useEngineAt(QStringLiteral("127.0.0.1:9"));
    const TranscriptionEngineStatus fallback = test::await(m_service->engineStatus());
    // The expected fallback depends on the machine: PocketSphinx if a model for the current locale
    // is found, otherwise no engine name at all.
    const bool pocketSphinxServes =
        SpeechModelCatalog::model(SpeechAnalyzerService::currentLocale()).has_value();
    EXPECT_EQ(fallback.engine, pocketSphinxServes ? QStringLiteral("PocketSphinx") : QString());
}

TEST_F(WhisperTranscriptionTest, JapaneseRecordingGivesEachSourceItsOwnWords)
{
    const test::Transcript t = transcribe("ja-mic.m4a", "ja-system.m4a", "ja_JP");
    ASSERT_FALSE(t.error) << describeError(t.error).toStdString();
    for (const auto& s : t.segments) {
        EXPECT_TRUE(s.isFinal) << "file transcription gives final segments only";
    }
    const QString mic = t.finalText(Source::mic);
    const QString system = t.finalText(Source::system);
    // The sentences are joined with nothing between them, because Japanese has no spaces and a
    // separator would count as extra reference characters.
    const double micCer = test::characterErrorRate(kMicJapanese.join(QString()), mic);
    const double systemCer = test::characterErrorRate(kSystemJapanese.join(QString()), system);
    std::cout << "Japanese CER mic " << micCer << " system " << systemCer
              << "\n  mic: " << mic.toStdString() << "\n  system: " << system.toStdString()
              << std::endl;
    EXPECT_LE(micCer, kMaxJapaneseCer) << mic.toStdString();
    EXPECT_LE(systemCer, kMaxJapaneseCer) << system.toStdString();
    // Scores the mic's text against the other party's sentences. Mixed-up sources would bring this
    // near 0, while unrelated sentences stay high. An empty text would score high as well, but the
    // mic's own bound above catches that.
    EXPECT_GT(test::characterErrorRate(kSystemJapanese.join(QString()), mic), 0.6)
        << "the mic's words are not the other party's";
    expectTimedInOrder(t, Source::mic, seconds("ja-mic.m4a"));
    expectTimedInOrder(t, Source::system, seconds("ja-system.m4a"));
    // The first sentence starts after half a second of silence.
    ASSERT_FALSE(t.finals(Source::mic).empty());
    // The bound lies 0.2 s below the real silence, which leaves room for a segment that begins a
    // little before the voice. It fails if times are counted from the first speech instead of from
    // the start of the file.
    EXPECT_GE(t.finals(Source::mic).front().startSec, 0.3);
}

TEST_F(WhisperTranscriptionTest, EnglishRecordingIsRecognisedWordForWord)
{
    const test::Transcript t = transcribe("en-mic.m4a", "en-system.m4a", "en_US");
    ASSERT_FALSE(t.error) << describeError(t.error).toStdString();
    // Joined with spaces, since the rate counts words; without them the end of one sentence and
    // the start of the next would merge into one word.
    const double micWer =
        test::wordErrorRate(kMicEnglish.join(QLatin1Char(' ')), t.finalText(Source::mic));
    const double systemWer =
        test::wordErrorRate(kSystemEnglish.join(QLatin1Char(' ')), t.finalText(Source::system));
    std::cout << "English WER mic " << micWer << " system " << systemWer << std::endl;
    EXPECT_LE(micWer, kMaxEnglishWer) << t.finalText(Source::mic).toStdString();
    EXPECT_LE(systemWer, kMaxEnglishWer) << t.finalText(Source::system).toStdString();
    expectTimedInOrder(t, Source::mic, seconds("en-mic.m4a"));
    expectTimedInOrder(t, Source::system, seconds("en-system.m4a"));
}

// The user's question and follow-up lie in one upload with the other party's answer left out
// between them: they come back as two segments, each at its own time, around the answer, so
// that the transcript reads in the order the meeting was held.
TEST_F(WhisperTranscriptionTest, AnAnswerBetweenTwoSentencesOfTheOtherSideStaysBetweenThem)
{
    const test::Transcript t = transcribe("exchange-mic.m4a", "exchange-system.m4a", "ja_JP");
    ASSERT_FALSE(t.error) << describeError(t.error).toStdString();
    std::vector<TranscriptSegment> all = t.finals(Source::mic);
    const auto system = t.finals(Source::system);
    all.insert(all.end(), system.begin(), system.end());
    // Merges the two sources into one reading order by start time alone, which is what the order
    // check at the end of the test depends on.
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.startSec < b.startSec; });
    QString read;
    for (const auto& s : all) {
        read += QStringLiteral("\n  %1 %2-%3 %4")
                    .arg(s.source == Source::mic ? QStringLiteral("mic") : QStringLiteral("system"))
                    .arg(s.startSec, 0, 'f', 2)
                    .arg(s.endSec, 0, 'f', 2)
                    .arg(s.text);
    }
    std::cout << "exchange:" << read.toStdString() << std::endl;

    // Which sentence each segment is, by its words.
    std::vector<int> order;
    // Picks the sentence with the lowest error rate for each segment. The comparison is strict, so
    // on a tie the earlier sentence is kept.
    for (const auto& s : all) {
        int best = 0;
        for (int i = 1; i < int(kExchange.size()); ++i) {
            if (test::characterErrorRate(kExchange[i], s.text) <
                test::characterErrorRate(kExchange[best], s.text)) {
                best = i;
            }
        }
        // A segment that held both of the user's sentences would carry a whole sentence of extra
        // characters against either one, an error rate near 1, so 0.3 tells a merged segment from
        // a slightly misheard one.
        EXPECT_LE(test::characterErrorRate(kExchange[best], s.text), 0.3)
            << "one sentence a segment: " << s.text.toStdString();
        EXPECT_EQ(s.source, best % 2 == 0 ? Source::mic : Source::system) << s.text.toStdString();
        // Compares with the moment the voice becomes audible. If the answer's length were not
        // added back after it was left out of the upload, the user's second sentence would come
        // too early here.
        EXPECT_NEAR(s.startSec, s_exchangeStarts[size_t(best)], 0.5) << s.text.toStdString();
        order.push_back(best);
    }
    // The whole list is compared, so a missing, repeated or split sentence fails as well as a
    // wrong order: a follow-up in two parts would give 0, 1, 2, 2.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2})) << read.toStdString();
}

// Each file is judged against its own noise floor: the quiet party is heard and the hissing
// microphone's sentences are recognised as well as in a quiet room.
TEST_F(WhisperTranscriptionTest, AQuietPartyAndANoisyMicrophoneAreRecognised)
{
    const test::Transcript t = transcribe("en-noisy-mic.m4a", "en-quiet-system.m4a", "en_US");
    ASSERT_FALSE(t.error) << describeError(t.error).toStdString();
    const double micWer =
        test::wordErrorRate(kMicEnglish.join(QLatin1Char(' ')), t.finalText(Source::mic));
    const double systemWer =
        test::wordErrorRate(kSystemEnglish.join(QLatin1Char(' ')), t.finalText(Source::system));
    std::cout << "English WER noisy mic (-35 dBFS hiss) " << micWer << ", quiet party (-50 dBFS) "
              << systemWer << std::endl;
    EXPECT_LE(micWer, kMaxEnglishWer) << t.finalText(Source::mic).toStdString();
    EXPECT_LE(systemWer, kMaxEnglishWer) << t.finalText(Source::system).toStdString();
}

TEST_F(WhisperTranscriptionTest, SilenceAndLowNoiseGiveNoText)
{
    // The same two files are tried in both languages. The error check comes first because a failed
    // transcription would also have no segments and would look like a pass.
    for (const char* locale : {"ja_JP", "en_US"}) {
        const test::Transcript t = transcribe("silent.m4a", "noise.m4a", locale);
        ASSERT_FALSE(t.error) << describeError(t.error).toStdString();
        for (const auto& s : t.segments) {
            ADD_FAILURE() << locale << ": made up over silence: " << s.text.toStdString();
        }
    }
}

TEST_F(WhisperTranscriptionTest, CancelAllEndsATranscriptionWithinOnePiece)
{
    // The same long file serves as both sources, which doubles the work that is left to cancel.
    const Recording recording = test::recordingWith(url("ja-long.m4a"), url("ja-long.m4a"));
    auto stream = m_service->transcribe(recording, Locale(QStringLiteral("ja_JP")));
    test::spin(1500ms); // the set-up is done and the first pieces are on their way
    QElapsedTimer clock;
    clock.start();
    // The clock covers both the cancel call and the draining of the stream, so the 10 s bound
    // applies to the time until the stream has really ended.
    test::await(m_service->cancelAll());
    const test::Transcript t = test::collect(std::move(stream), 60s);
    EXPECT_LT(clock.elapsed(), 10000) << "a cancel aborts the upload in progress";
    const auto error = t.transcriptionError();
    ASSERT_TRUE(error.has_value()) << "the stream ends with an error";
    // Read after the stream has ended: a task or analyzer still registered now would have been
    // left behind by the cancel.
    const auto sizes = test::await(m_service->registrySizes());
    EXPECT_EQ(sizes.tasks, 0);
    EXPECT_EQ(sizes.analyzers, 0);
}

// A second engine of our own is stopped while it transcribes: the stream ends with the engine's
// failure instead of waiting.
TEST_F(WhisperTranscriptionTest, AnEngineThatGoesAwayEndsTheTranscriptionWithItsError)
{
    // This engine has its own directory, so killing it leaves the engine that the other tests use
    // running.
    QTemporaryDir rig;
    const QString script = QStringLiteral(QL_ENGINES_SCRIPT);
    QProcess start;
    start.start(script, {QStringLiteral("start"), rig.path(), QStringLiteral("speech")});
    // Starting may take up to 300000 ms, five minutes. The exit code is looked at only once the
    // script has finished in time.
    ASSERT_TRUE(start.waitForFinished(300000) && start.exitCode() == 0)
        << start.readAllStandardError().toStdString();
    QFile urlFile(rig.filePath(QStringLiteral("speech.url")));
    QFile pidFile(rig.filePath(QStringLiteral("speech.pid")));
    ASSERT_TRUE(urlFile.open(QIODevice::ReadOnly) && pidFile.open(QIODevice::ReadOnly));
    const QString address = QString::fromLatin1(urlFile.readAll().trimmed()).remove("http://");
    // Text that is not a number gives 0. The check that follows matters because kill with 0
    // signals the test's own process group, and with -1 every process it may signal.
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    ASSERT_GT(pid, 0);
    useEngineAt(address);
    // A new address proves itself by transcribing near-silence, which takes a loaded machine
    // seconds: the engine is proved first, so that it is killed while it works on our pieces.
    ASSERT_EQ(test::await(m_service->engineStatus(), 60s).address, address);

    const Recording recording = test::recordingWith(url("ja-long.m4a"), url("ja-long.m4a"));
    auto stream = m_service->transcribe(recording, Locale(QStringLiteral("ja_JP")));
    test::spin(1000ms);
    ::kill(pid, SIGKILL);
    // Started right after the kill, so the printed figure is how long the stream took to notice
    // the loss.
    QElapsedTimer sinceKill;
    sinceKill.start();
    const test::Transcript t = test::collect(std::move(stream), 60s);
    std::cout << "the stream ended " << sinceKill.elapsed()
              << " ms after the engine was killed, with " << t.segments.size() << " segments"
              << std::endl;
    // Done before the checks below, so that a failure there does not skip the stop. The script
    // needs the directory, which is removed when the test returns.
    QProcess::execute(script, {QStringLiteral("stop"), rig.path()});

    const auto error = t.transcriptionError();
    ASSERT_TRUE(error.has_value()) << "a transcription whose engine died does not end normally";
    EXPECT_EQ(error->kind(), TranscriptionError::Kind::analyzerFailed);
    EXPECT_TRUE(error->describe().contains(address)) << error->describe().toStdString();
}

// A recording transcribed while it is written: the pieces complete in the growing files are
// settled before its end, and the whole equals what the transcription after the fact gives for
// the same files.
TEST_F(WhisperTranscriptionTest, FollowingGrowingFilesGivesWhatTheTranscriptionAfterwardsGives)
{
    QTemporaryDir dir;
    const QString micPath = dir.filePath(QStringLiteral("mic.m4a"));
    const QString systemPath = dir.filePath(QStringLiteral("system.m4a"));
    // Nine sentences against the system's three, so the two files stop growing at different times.
    const auto mic = test::japaneseSpeech(
        QStringLiteral("jf_alpha"), kMicJapanese + kSystemJapanese + kMicJapanese, int(kRate), 1);
    const auto system =
        test::japaneseSpeech(QStringLiteral("jm_kumo"), kSystemJapanese, int(kRate), 2);
    const double micSeconds = double(mic.size()) / kRate;
    // Written at four times real time, each file from the start of the capture.
    auto growth = std::make_shared<RecordingGrowth>();
    std::thread micWriter([&] { test::writeAudioFile(micPath, mic, kRate, 1, 25ms); });
    std::thread systemWriter([&] { test::writeAudioFile(systemPath, system, kRate, 2, 25ms); });
    // Gives the writers a head start, so that following begins with files that are already being
    // written.
    test::spin(300ms);

    const Recording recording =
        test::recordingWith(QUrl::fromLocalFile(micPath), QUrl::fromLocalFile(systemPath));
    auto updates =
        m_service->transcribeWhileRecording(recording, Locale(QStringLiteral("ja_JP")), growth);
    // Guards the segments and settled times, which the reader thread fills while this thread polls
    // them. The error is not under the lock; it is read only after the reader has been joined.
    std::mutex mutex;
    std::vector<TranscriptSegment> followed;
    QHash<Source, double> settled;
    std::exception_ptr error;
    std::atomic<bool> ended = false;
    // Reading blocks between updates, so it has its own thread while this one waits for the
    // writers and then ends the growth.
    std::thread reader([&] {
        auto next = updates.reader();
        try {
            while (auto update = next.next()) {
                const std::lock_guard lock(mutex);
                // An update carries either a segment or, without one, the time up to which its
                // source is settled; a later time replaces the earlier one.
                if (update->segment) {
                    followed.push_back(*update->segment);
                } else {
                    settled[update->source] = update->settledThroughSec;
                }
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Set on both the normal and the failing way out, after the error is stored, so the wait
        // below ends in either case.
        ended = true;
    });
    micWriter.join();
    systemWriter.join();
    // What is complete in the files is done before the stop: all but the last piece.
    const auto settledOf = [&](Source source) {
        const std::lock_guard lock(mutex);
        return settled.value(source, 0.0);
    };
    // Allows the last 30 s to be open: with a 45 s mic file, more than 15 s must be settled before
    // finish() is called.
    EXPECT_TRUE(test::waitUntil([&] { return settledOf(Source::mic) > micSeconds - 30; }, 120s))
        << "settled through " << settledOf(Source::mic) << " s of " << micSeconds;
    // Both writers are done by now, so this shows that files which merely stop growing do not end
    // the transcription.
    EXPECT_FALSE(ended) << "the transcription waits for the end of the files";
    growth->finish();
    ASSERT_TRUE(test::waitUntil([&] { return ended.load(); }, 300s));
    // After the join the reader's error and segments can be read without the lock.
    reader.join();
    ASSERT_FALSE(error) << describeError(error).toStdString();

    const test::Transcript after =
        test::collect(m_service->transcribe(recording, Locale(QStringLiteral("ja_JP"))), 600s);
    ASSERT_FALSE(after.error) << describeError(after.error).toStdString();
    // Compared one source at a time, because the order in which segments of the two sources
    // interleave in the stream is not part of the promise.
    for (const Source source : TranscriptSegment::allSources) {
        std::vector<TranscriptSegment> mine;
        for (const TranscriptSegment& s : followed) {
            if (s.source == source) {
                mine.push_back(s);
            }
        }
        const auto theirs = after.finals(source);
        // Equal sizes are required before the loop, which uses one index for both lists. The check
        // for emptiness is needed since two empty lists would agree.
        ASSERT_EQ(mine.size(), theirs.size()) << rawValue(source).toStdString();
        ASSERT_FALSE(mine.empty());
        for (size_t i = 0; i < mine.size(); ++i) {
            // The text must match exactly, while the times may differ by up to 0.1 s.
            EXPECT_EQ(mine[i].text, theirs[i].text);
            EXPECT_NEAR(mine[i].startSec, theirs[i].startSec, 0.1) << mine[i].text.toStdString();
            EXPECT_NEAR(mine[i].endSec, theirs[i].endSec, 0.1) << mine[i].text.toStdString();
        }
    }
}

// Live transcription uses the same engine: Japanese capture buffers at the capture rate, faster
// than real time, give final Japanese segments of the source while they come.
TEST_F(WhisperTranscriptionTest, LiveJapaneseBuffersAreTranscribedByTheEngine)
{
    const AudioFormat captureFormat(SampleFormat::float32, 48000, 1, false);
    const auto samples =
        test::japaneseSpeech(QStringLiteral("jm_kumo"), kSystemJapanese, int(kRate), 1);
    // Unbounded, because the buffers arrive much faster than real time and a limited queue could
    // drop some, which would show up as missing words.
    auto [buffers, feed] = AsyncStream<PcmBufferPtr>::make(BufferingPolicy::unbounded());
    auto stream = m_service->transcribeLive(buffers, captureFormat, QUuid::createUuid(),
                                            Source::system, Locale(QStringLiteral("ja_JP")));
    // Declared after the samples and the format that it captures by reference. A jthread joins
    // when it is destroyed, so it has ended before they go away.
    std::jthread producer([&, sink = feed] {
        for (size_t at = 0; at < samples.size(); at += 4800) {
            // Each buffer holds 4800 samples, 0.1 s of sound, and goes out about every 2 ms. The
            // minimum shortens the last one: 10,000 samples go out as 4800, 4800 and 400.
            const auto end = std::min(samples.size(), at + 4800);
            sink.yield(test::toBuffer({samples.begin() + long(at), samples.begin() + long(end)},
                                      captureFormat));
            std::this_thread::sleep_for(2ms);
        }
        // Ends the input, which tells the service that no more sound will come, so that it can
        // settle the last piece and close its own stream.
        sink.finish();
    });
    const test::Transcript t = test::collect(stream, 300s);
    ASSERT_FALSE(t.error) << describeError(t.error).toStdString();
    for (const auto& s : t.segments) {
        // Segments come from the live path here, yet each must be final and carry the source given
        // to the call, as there is no file to tell it from.
        EXPECT_TRUE(s.isFinal);
        EXPECT_EQ(s.source, Source::system);
    }
    const QString text = t.finalText(Source::system);
    EXPECT_LE(test::characterErrorRate(kSystemJapanese.join(QString()), text), kMaxJapaneseCer)
        << text.toStdString();
}

} // namespace
} // namespace ql
