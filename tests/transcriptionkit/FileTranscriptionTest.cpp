/*
 * Runs the speech service on audio files made from spoken sentences and checks the segments, the
 * errors and the clean-up afterwards. The suite writes one mic and one system file into a
 * temporary folder shared by its tests, and every test gets a new service. A test starts
 * transcribe, collects the stream up to its end or error, and then usually checks that the
 * service's registries of tasks and analyzers are empty. The last test works one level lower, on
 * the function that feeds a file to the recogniser piece by piece.
 */
#include "TranscriptionFixtures.h"

#include "platform/audio/AudioFile.h"
#include "transcriptionkit/FileTranscription.h"
#include "transcriptionkit/SpeechAnalyzerService.h"
#include "transcriptionkit/TranscriptionKitModule.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ql {
namespace {

using namespace std::chrono_literals;
using Source = TranscriptSegment::Source;

// The sentences are spoken into the files and the word lists are looked for in the result. No word
// is in both lists, so a mic word in the system transcript points to mixed-up sources. Keep the
// lists apart when changing a sentence.
const QStringList kMicSentences = {QStringLiteral("Hello world."),
                                   QStringLiteral("Please open the door."),
                                   QStringLiteral("We need a new budget for the project."),
                                   QStringLiteral("The computer is very fast.")};
const QStringList kMicWords = {QStringLiteral("hello"),   QStringLiteral("world"),
                               QStringLiteral("door"),    QStringLiteral("budget"),
                               QStringLiteral("project"), QStringLiteral("computer"),
                               QStringLiteral("fast")};
const QStringList kSystemSentences = {
    QStringLiteral("Good morning everyone."), QStringLiteral("I agree with the plan."),
    QStringLiteral("Thank you very much."), QStringLiteral("The weather is nice today.")};
const QStringList kSystemWords = {QStringLiteral("morning"), QStringLiteral("everyone"),
                                  QStringLiteral("agree"),   QStringLiteral("plan"),
                                  QStringLiteral("thank"),   QStringLiteral("weather"),
                                  QStringLiteral("today")};

constexpr double kRate = 48000;

// mic.m4a (mono) and system.m4a (stereo) at 48 kHz, written by the project's writer once for
// the whole suite.
class FileTranscriptionTest : public ::testing::Test
{
protected:
    // Speech is generated once, before the first test, because all tests can read the same two
    // files.
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        const auto mic = test::speech(kMicSentences, int(kRate), 1);
        const auto system = test::speech(kSystemSentences, int(kRate), 2);
        test::writeAudioFile(path("mic.m4a"), mic, kRate, 1);
        test::writeAudioFile(path("system.m4a"), system, kRate, 2);
        s_micDuration = double(mic.size()) / kRate;
        // The stereo samples are interleaved, so two values make one frame: 480000 values at 48000
        // Hz last 5 s, not 10.
        s_systemDuration = double(system.size()) / 2 / kRate;
    }
    // Deleting the QTemporaryDir also removes the folder, including files that single tests have
    // added to it.
    static void TearDownTestSuite() { delete s_dir; }
    static QString path(const char* name) { return s_dir->filePath(QString::fromLatin1(name)); }
    static QUrl url(const char* name) { return QUrl::fromLocalFile(path(name)); }

    // With a new service for each test, the registry counts cannot include work left over from
    // another test.
    void SetUp() override { m_service = SpeechAnalyzerService::make(); }

    // Call this only after the stream has been collected or cancelAll has been awaited; while a
    // transcription runs, the counts are above zero.
    void expectRegistriesEmpty()
    {
        const auto sizes = test::await(m_service->registrySizes());
        EXPECT_EQ(sizes.tasks, 0);
        EXPECT_EQ(sizes.analyzers, 0);
    }

    static inline QTemporaryDir* s_dir = nullptr;
    static inline double s_micDuration = 0;
    static inline double s_systemDuration = 0;
    std::shared_ptr<SpeechAnalyzerService> m_service;
};

TEST_F(FileTranscriptionTest, BothFilesGiveTimedSegmentsOfTheirOwnSource)
{
    const Recording recording = test::recordingWith(url("mic.m4a"), url("system.m4a"));
    const test::Transcript t = test::collect(m_service->transcribe(recording, std::nullopt), 300s);
    ASSERT_FALSE(t.error) << describeError(t.error).toStdString();

    const QString mic = t.finalText(Source::mic);
    const QString system = t.finalText(Source::system);
    // Recognition is not expected to be perfect: 4 of the 7 words are enough, and a single word of
    // the other source is tolerated as a misheard one.
    EXPECT_GE(test::countWords(mic, kMicWords), 4) << mic.toStdString();
    EXPECT_GE(test::countWords(system, kSystemWords), 4) << system.toStdString();
    EXPECT_LE(test::countWords(mic, kSystemWords), 1) << mic.toStdString();
    EXPECT_LE(test::countWords(system, kMicWords), 1) << system.toStdString();

    QSet<QUuid> ids;
    for (const auto& s : t.segments) {
        EXPECT_EQ(s.recordingID, recording.id);
        ids.insert(s.id);
        // The two files differ in length, so each segment is checked against the file of its own
        // source, with 10 ms of slack at the end.
        const double duration = s.source == Source::mic ? s_micDuration : s_systemDuration;
        EXPECT_GE(s.startSec, 0.0);
        EXPECT_LE(s.startSec, s.endSec);
        EXPECT_LE(s.endSec, duration + 0.01);
    }
    EXPECT_EQ(ids.size(), qsizetype(t.segments.size())) << "every segment has its own id";
    // Order is only required within one source, as segments of the two sources may alternate in
    // the stream. At least two finals are needed for the comparison of neighbours to check
    // anything, and 1e-9 absorbs rounding in the times.
    for (const Source source : TranscriptSegment::allSources) {
        const auto finals = t.finals(source);
        EXPECT_GE(finals.size(), 2u);
        for (size_t i = 1; i < finals.size(); ++i) {
            EXPECT_GE(finals[i].startSec, finals[i - 1].endSec - 1e-9) << "in order per source";
        }
    }
    expectRegistriesEmpty();
}

TEST_F(FileTranscriptionTest, FilesWithoutSpeechEndNormallyWithoutSegments)
{
    // The first file holds 3 s of zero samples, 144000 values in mono, and the second holds no
    // frames at all. Silence and emptiness must both end the stream without an error.
    test::writeAudioFile(path("silent.m4a"), std::vector<int16_t>(size_t(kRate) * 3, 0), kRate, 1);
    test::writeAudioFile(path("empty.m4a"), {}, kRate, 2);
    const struct
    {
        const char* mic;
        const char* system;
    } cases[] = {
        {"silent.m4a", "silent.m4a"}, {"empty.m4a", "empty.m4a"}, {"silent.m4a", "empty.m4a"}};
    for (const auto& c : cases) {
        const test::Transcript t = test::collect(
            m_service->transcribe(test::recordingWith(url(c.mic), url(c.system)), std::nullopt),
            60s);
        EXPECT_FALSE(t.error) << c.mic << "+" << c.system << ": "
                              << describeError(t.error).toStdString();
        EXPECT_TRUE(t.segments.empty()) << c.mic << "+" << c.system;
    }
    expectRegistriesEmpty();
}

TEST_F(FileTranscriptionTest, MissingFileIsReportedBeforeAnyRecognition)
{
    const QUrl missingMic = url("absent-mic.m4a");
    const QUrl missingSystem = url("absent-system.m4a");
    // When both files are missing, the mic file is the one reported. In the other cases one file
    // is good, yet no segment may arrive from it, which shows that both files are checked before
    // recognition begins.
    const struct
    {
        QUrl mic;
        QUrl system;
        QUrl reported;
    } cases[] = {{url("mic.m4a"), missingSystem, missingSystem},
                 {missingMic, url("system.m4a"), missingMic},
                 {missingMic, missingSystem, missingMic}};
    for (const auto& c : cases) {
        const test::Transcript t = test::collect(
            m_service->transcribe(test::recordingWith(c.mic, c.system), std::nullopt), 30s);
        EXPECT_TRUE(t.segments.empty());
        ASSERT_TRUE(t.transcriptionError()) << describeError(t.error).toStdString();
        EXPECT_EQ(*t.transcriptionError(), TranscriptionError::fileNotReadable(c.reported));
        expectRegistriesEmpty();
    }
}

TEST_F(FileTranscriptionTest, UnsupportedLocaleIsReportedWithItsIdentifier)
{
    const Recording recording = test::recordingWith(url("mic.m4a"), url("system.m4a"));
    const test::Transcript t =
        test::collect(m_service->transcribe(recording, Locale(QStringLiteral("ja-JP"))), 30s);
    ASSERT_TRUE(t.transcriptionError());
    EXPECT_EQ(*t.transcriptionError(),
              TranscriptionError::unsupportedLocale(QStringLiteral("ja-JP")));
    // The description is compared literally, including the quotes around the identifier, so a
    // change to its wording has to be made here too.
    EXPECT_EQ(t.transcriptionError()->describe(),
              QStringLiteral("unsupportedLocale(identifier: \"ja-JP\")"));
    expectRegistriesEmpty();
}

TEST_F(FileTranscriptionTest, CancelAllEndsALongTranscriptionAndEmptiesTheRegistries)
{
    QStringList longText;
    // Six rounds of eight sentences give 48 sentences, enough for the work to be still running
    // when it is cancelled.
    for (int i = 0; i < 6; ++i) {
        longText << kMicSentences << kSystemSentences;
    }
    test::writeAudioFile(path("long.m4a"), test::speech(longText, int(kRate), 1), kRate, 1);
    const Recording recording = test::recordingWith(url("long.m4a"), url("long.m4a"));

    auto stream = m_service->transcribe(recording, std::nullopt);
    // Cancelling too early would prove nothing, so the test first waits until the transcription is
    // registered as one task with two analyzers, one for each source.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto sizes = test::await(m_service->registrySizes());
            return sizes.tasks == 1 && sizes.analyzers == 2;
        },
        60s));
    test::await(m_service->cancelAll());
    // The registries must be empty as soon as cancelAll has completed, before anyone reads the
    // stream.
    expectRegistriesEmpty();

    const test::Transcript t = test::collect(stream, 30s);
    ASSERT_TRUE(t.transcriptionError()) << "the stream ends with an error";
    const auto kind = t.transcriptionError()->kind();
    // Either kind is accepted, because the cancellation can reach the stream directly or first
    // show up as a failure of an analyzer that was stopped.
    EXPECT_TRUE(kind == TranscriptionError::Kind::cancelled ||
                kind == TranscriptionError::Kind::analyzerFailed)
        << t.transcriptionError()->describe().toStdString();
    expectRegistriesEmpty();
}

// Damaged or foreign input ends in the documented error or in segments; never a crash or hang.
TEST_F(FileTranscriptionTest, DamagedAndForeignFilesEndCleanly)
{
    QFile source(path("mic.m4a"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray whole = source.readAll();
    // ASSERT_TRUE returns from the enclosing function, so the lambda has to return void. A failure
    // here leaves only the lambda, and the test goes on.
    const auto writeBytes = [](const QString& p, const QByteArray& bytes) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    writeBytes(path("truncated.m4a"), whole.left(whole.size() / 2));
    QByteArray corrupt = whole;
    // Every seventh byte of the middle third is changed, while the first and last thirds stay
    // intact. For 21000 bytes that is 1000 bytes between 7000 and 13999. XOR with a value other
    // than zero changes each byte it touches.
    for (qsizetype i = corrupt.size() / 3; i < corrupt.size() * 2 / 3; i += 7) {
        corrupt[i] = char(corrupt[i] ^ 0x5A);
    }
    writeBytes(path("corrupt.m4a"), corrupt);
    writeBytes(path("notes.m4a"), QByteArray("These are meeting notes, not audio.\n").repeated(50));
    // These two files differ from the others in sample rate, at 8000 and 44100 Hz, and in mono
    // against stereo, so they only give text if the audio is converted properly for the
    // recogniser.
    test::writeAudioFile(path("speech8k.wav"), test::speech(kMicSentences, 8000, 1), 8000, 1);
    test::writeAudioFile(path("speech44k.wav"), test::speech(kMicSentences, 44100, 2), 44100, 2);

    const struct
    {
        const char* file;
        bool mustRecognise; // false: an analyzerFailed error naming the file is also fine
    } cases[] = {{"truncated.m4a", false},
                 {"corrupt.m4a", false},
                 {"notes.m4a", false},
                 {"speech8k.wav", true},
                 {"speech44k.wav", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const test::Transcript t =
            test::collect(m_service->transcribe(test::recordingWith(url(c.file), url("silent.m4a")),
                                                std::nullopt),
                          120s);
        if (c.mustRecognise) {
            ASSERT_FALSE(t.error) << describeError(t.error).toStdString();
            EXPECT_GE(test::countWords(t.finalText(Source::mic), kMicWords), 4)
                << t.finalText(Source::mic).toStdString();
        } else if (t.error) {
            // A damaged file may still give some text, so an error is optional. If there is one,
            // it must be a TranscriptionError that names the file, so that the user can tell which
            // one failed.
            ASSERT_TRUE(t.transcriptionError()) << describeError(t.error).toStdString();
            EXPECT_EQ(t.transcriptionError()->kind(), TranscriptionError::Kind::analyzerFailed);
            EXPECT_TRUE(t.transcriptionError()->text().contains(QString::fromLatin1(c.file)))
                << t.transcriptionError()->describe().toStdString();
        }
        expectRegistriesEmpty();
    }
    // The notes file is not audio at all: it cannot be opened.
    const test::Transcript notes =
        test::collect(m_service->transcribe(
                          test::recordingWith(url("notes.m4a"), url("silent.m4a")), std::nullopt),
                      30s);
    ASSERT_TRUE(notes.transcriptionError());
    // Only the start of the message is compared, as the reason after the colon comes from the
    // failed open and can vary.
    EXPECT_TRUE(notes.transcriptionError()->text().startsWith(
        QStringLiteral("AVAudioFile open failed for notes.m4a: ")))
        << notes.transcriptionError()->describe().toStdString();
}

TEST_F(FileTranscriptionTest, TwoTranscriptionsOfOneRecordingRunIndependently)
{
    const Recording recording = test::recordingWith(url("mic.m4a"), url("system.m4a"));
    // Both transcriptions are started before either stream is read, so their lifetimes in the
    // service overlap. The texts are compared and not the segments, whose ids are their own.
    auto first = m_service->transcribe(recording, std::nullopt);
    auto second = m_service->transcribe(recording, std::nullopt);
    const test::Transcript a = test::collect(first, 300s);
    const test::Transcript b = test::collect(second, 300s);
    ASSERT_FALSE(a.error);
    ASSERT_FALSE(b.error);
    EXPECT_EQ(a.finalText(Source::mic), b.finalText(Source::mic));
    EXPECT_EQ(a.finalText(Source::system), b.finalText(Source::system));
    expectRegistriesEmpty();
}

// The feed reads no further ahead of the recogniser than its budget: a one-hour file must not
// sit converted in memory while the engine works through it.
TEST_F(FileTranscriptionTest, FileFeedReadsOnlyAsFastAsThePiecesAreTaken)
{
    auto file = AudioFile::openForReading(url("mic.m4a"));
    // Rounds up to whole pieces of 24000 frames, half a second at 48 kHz. A file of 50000 frames
    // gives (50000 + 23999) / 24000 = 3 pieces, the last one shorter.
    const int64_t pieces = (file->length() + 23999) / 24000;
    // With no more pieces than the budget allows, the feed would finish without ever having to
    // wait, and the check below would fail.
    ASSERT_GT(pieces, detail::kPiecesInFlight + 2);
    // The stream itself sets no limit, so the budget is the only thing that can hold the feed
    // back.
    auto [stream, sink] = AsyncStream<AnalyzerInput>::make(BufferingPolicy::unbounded());
    auto budget = std::make_shared<detail::PieceBudget>(detail::kPiecesInFlight);
    std::atomic<bool> done = false;
    // The thread uses the file, the budget and the flag by reference, so it must be declared after
    // them. If an assertion leaves the test early, the jthread is destroyed first, which requests
    // a stop and joins before those objects go away.
    std::jthread feeder([&, sink = sink](std::stop_token stop) {
        detail::feedFile(*file, AudioFormat(SampleFormat::int16, 16000, 1, true), sink, budget,
                         stop);
        sink.finish();
        done = true;
    });
    ASSERT_TRUE(test::waitUntil([&] { return budget->available() == 0; }, 30s));
    // An available count of zero only shows that the budget is used up. The extra 300 ms give a
    // feed that does not wait the time to run on to the end of the file.
    test::spin(300ms);
    EXPECT_FALSE(done) << "the feed waits while the budget's pieces are held";
    auto reader = stream.reader();
    int64_t taken = 0;
    // Taking pieces gives room back to the budget, which lets the feed go on reading. The loop
    // ends when the feeder finishes the sink after the last piece.
    while (auto piece = reader.next()) {
        ++taken;
        EXPECT_GE(budget->available(), 0);
    }
    // The sink is finished before the flag is set, so the reader can reach the end while the flag
    // is still false. Joining first makes the next check reliable.
    feeder.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(taken, pieces);
    EXPECT_EQ(budget->available(), detail::kPiecesInFlight) << "every piece gave its room back";
}

} // namespace
} // namespace ql
