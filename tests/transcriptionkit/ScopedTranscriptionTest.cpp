// A transcription limited to some stretches of a recording recognises those only, on the
// recording's own timeline; stopping one recording's transcription leaves the others running.
#include "TranscriptionFixtures.h"

#include "transcriptionkit/SpeechAnalyzerService.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ql {
namespace {

using namespace std::chrono_literals;
using Source = TranscriptSegment::Source;
using Span = TranscriptionScope::Span;

constexpr double kRate = 48000;

const QStringList kFirstHalf = {QStringLiteral("Hello world."),
                                QStringLiteral("Please open the door.")};
// None of these words occurs in kSecondHalf or kSystemSentences, and the other two lists are just
// as distinct, so a word that is found tells which stretch it was heard in.
const QStringList kFirstWords = {QStringLiteral("hello"), QStringLiteral("world"),
                                 QStringLiteral("open"), QStringLiteral("door")};
const QStringList kSecondHalf = {QStringLiteral("We need a new budget for the project."),
                                 QStringLiteral("The computer is very fast.")};
const QStringList kSecondWords = {QStringLiteral("budget"), QStringLiteral("project"),
                                  QStringLiteral("computer"), QStringLiteral("fast")};
const QStringList kSystemSentences = {QStringLiteral("Good morning everyone."),
                                      QStringLiteral("I agree with the plan.")};
const QStringList kSystemWords = {QStringLiteral("morning"), QStringLiteral("everyone"),
                                  QStringLiteral("agree"), QStringLiteral("plan")};

// mic.m4a holds two halves spoken one after the other (the second starts at s_half seconds);
// system.m4a other words.
class ScopedTranscriptionTest : public ::testing::Test
{
protected:
    // The speech is synthesised and written once for the whole suite; the tests share the files
    // and the two measured times, which is why these members are static.
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        std::vector<int16_t> mic = test::speech(kFirstHalf, int(kRate), 1);
        // Taken before the second half is appended, as the length of synthesised speech is not
        // known beforehand: 96000 samples, for instance, would put the boundary at 2 s.
        s_half = double(mic.size()) / kRate;
        const std::vector<int16_t> second = test::speech(kSecondHalf, int(kRate), 1);
        mic.insert(mic.end(), second.begin(), second.end());
        s_micEnd = double(mic.size()) / kRate;
        test::writeAudioFile(path("mic.m4a"), mic, kRate, 1);
        test::writeAudioFile(path("system.m4a"), test::speech(kSystemSentences, int(kRate), 1),
                             kRate, 1);
    }
    // Deleting the QTemporaryDir also removes the directory with the audio files in it.
    static void TearDownTestSuite() { delete s_dir; }
    static QUrl url(const char* name) { return QUrl::fromLocalFile(path(name)); }
    // Needs s_dir, so it works only between SetUpTestSuite() and TearDownTestSuite().
    static QString path(const char* name) { return s_dir->filePath(QString::fromLatin1(name)); }

    void SetUp() override { m_service = SpeechAnalyzerService::make(); }

    static inline QTemporaryDir* s_dir = nullptr;
    static inline double s_half = 0;
    static inline double s_micEnd = 0;
    std::shared_ptr<SpeechAnalyzerService> m_service;
};

TEST_F(ScopedTranscriptionTest, OnlyTheSpansAreRecognisedOnTheRecordingsTimeline)
{
    const struct
    {
        const char* name;
        std::function<QList<Span>()> spans;
        int firstWords;  // at least this many of the first half's words; 0: hardly any
        int secondWords; // likewise for the second half
        bool system;
    } cases[] = {
        {"the second half of the microphone",
         [] {
             // The span ends 5 s after the file does: a scope may reach past the end of the audio
             // without causing an error.
             return QList<Span>{{Source::mic, s_half, s_micEnd + 5}};
         },
         0, 2, false},
        {"the first half of the microphone and the whole system file",
         [] {
             // 1e9 seconds lies far beyond the end of the file and so takes in all of it.
             return QList<Span>{{Source::mic, 0, s_half}, {Source::system, 0, 1e9}};
         },
         2, 0, true},
        {"both halves as two spans",
         [] {
             // The later half comes first, so the outcome must not depend on the order of the
             // spans. No span names the system file, which must then give hardly any words.
             return QList<Span>{{Source::mic, s_half, s_micEnd}, {Source::mic, 0, s_half}};
         },
         2, 2, false},
    };
    const Recording recording = test::recordingWith(url("mic.m4a"), url("system.m4a"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TranscriptionScope scope{c.spans()};
        const test::Transcript t =
            test::collect(m_service->transcribe(recording, std::nullopt, scope), 300s);
        ASSERT_FALSE(t.error) << describeError(t.error).toStdString();

        const QString mic = t.finalText(Source::mic);
        if (c.firstWords > 0) {
            EXPECT_GE(test::countWords(mic, kFirstWords), c.firstWords) << mic.toStdString();
        } else {
            // One word is let through, as a recogniser can mishear something or catch a sound at
            // the cut.
            EXPECT_LE(test::countWords(mic, kFirstWords), 1) << mic.toStdString();
        }
        if (c.secondWords > 0) {
            EXPECT_GE(test::countWords(mic, kSecondWords), c.secondWords) << mic.toStdString();
        } else {
            EXPECT_LE(test::countWords(mic, kSecondWords), 1) << mic.toStdString();
        }
        const QString system = t.finalText(Source::system);
        // Compares two truth values: with system false, two or more of the system's words are a
        // failure, not merely unneeded.
        EXPECT_EQ(test::countWords(system, kSystemWords) >= 2, c.system) << system.toStdString();

        for (const TranscriptSegment& s : t.segments) {
            // Only the start has to lie inside a span; the end is checked against the halves
            // below.
            EXPECT_TRUE(scope.covers(s.source, s.startSec))
                << rawValue(s.source).toStdString() << " at " << s.startSec;
            EXPECT_LE(s.startSec, s.endSec);
            // Times are the recording's: a word of the second half is placed after its start.
            if (s.source == Source::mic && test::countWords(s.text, kSecondWords) > 0) {
                // Times counted from the start of the span would put these words near 0 and fail
                // here. The 0.3 s allows for inexact edges of words.
                EXPECT_GE(s.startSec, s_half - 0.3) << s.text.toStdString();
                EXPECT_LE(s.endSec, s_micEnd + 0.01) << s.text.toStdString();
            }
            // Together with the check above, a segment with words of both halves could pass only
            // if it lay within 0.3 s of the boundary on either side.
            if (s.source == Source::mic && test::countWords(s.text, kFirstWords) > 0) {
                EXPECT_LE(s.endSec, s_half + 0.3) << s.text.toStdString();
            }
        }
    }
}

TEST_F(ScopedTranscriptionTest, CancellingOneRecordingEndsItsTranscriptionAndNotAnothers)
{
    QStringList longText;
    // Eight rounds of four sentences make 32, long enough for this transcription to be still
    // running when it is cancelled.
    for (int i = 0; i < 8; ++i) {
        longText << kFirstHalf << kSecondHalf;
    }
    test::writeAudioFile(path("long.m4a"), test::speech(longText, int(kRate), 1), kRate, 1);
    const Recording deleted = test::recordingWith(url("long.m4a"), url("long.m4a"));
    const Recording kept = test::recordingWith(url("mic.m4a"), url("system.m4a"));

    auto deletedStream = m_service->transcribe(deleted, std::nullopt);
    auto keptStream = m_service->transcribe(kept, std::nullopt);
    // Both must be registered before the cancel, or it could come too early to stop anything. A
    // recording counts as one task here although it has two files.
    ASSERT_TRUE(
        test::waitUntil([&] { return test::await(m_service->registrySizes()).tasks == 2; }, 60s));
    test::await(m_service->cancel(deleted.id));
    // Not exactly 1: the kept recording is short and may already have finished.
    EXPECT_LE(test::await(m_service->registrySizes()).tasks, 1);

    // Read only after the cancel, so the error must still reach a reader that comes late.
    const test::Transcript stopped = test::collect(deletedStream, 30s);
    ASSERT_TRUE(stopped.transcriptionError());
    EXPECT_EQ(stopped.transcriptionError()->kind(), TranscriptionError::Kind::cancelled)
        << stopped.transcriptionError()->describe().toStdString();

    // Words from both of its files show that the kept transcription ran to its end and was not cut
    // short by the other's cancel.
    const test::Transcript finished = test::collect(keptStream, 300s);
    ASSERT_FALSE(finished.error) << describeError(finished.error).toStdString();
    EXPECT_GE(test::countWords(finished.finalText(Source::mic), kFirstWords + kSecondWords), 3)
        << finished.finalText(Source::mic).toStdString();
    EXPECT_GE(test::countWords(finished.finalText(Source::system), kSystemWords), 2)
        << finished.finalText(Source::system).toStdString();

    // Both streams have ended by now, one by the cancel and one normally, and neither may leave an
    // entry behind.
    const auto sizes = test::await(m_service->registrySizes());
    EXPECT_EQ(sizes.tasks, 0);
    EXPECT_EQ(sizes.analyzers, 0);
}

} // namespace
} // namespace ql
