/*
 * Runs the speech analyser on synthesised sentences and checks the words, times and endings of its
 * results. Most tests go through analyze(), which fills and closes an input stream, analyses it on
 * the calling thread, finalises, and then drains the results. The suite shares one recording, made
 * before the first test and read but not changed by the tests. The tests of a wrong rate, of
 * cancellation and of the length limit build their own objects, because they need an error, a
 * second thread or direct access to the recogniser.
 */
#include "SpeechAudio.h"

#include "platform/speech/CancellationError.h"
#include "platform/speech/PocketSphinxRecognizer.h"
#include "platform/speech/SpeechAnalyzer.h"
#include "platform/speech/SpeechTranscriber.h"

#include "contracts/QuorumError.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace ql {
namespace {

using namespace std::chrono_literals;

const QStringList kSentences = {QStringLiteral("Hello world."),
                                QStringLiteral("Please open the door."),
                                QStringLiteral("We need a new budget for the project."),
                                QStringLiteral("The computer is very fast.")};
const QStringList kKeyWords = {QStringLiteral("hello"),   QStringLiteral("world"),
                               QStringLiteral("door"),    QStringLiteral("budget"),
                               QStringLiteral("project"), QStringLiteral("computer"),
                               QStringLiteral("fast")};
const AudioFormat kProposed(SampleFormat::int16, 16000, 1, true);

struct Analysis
{
    // Empty when no audio went in, which is how analyze() knows which finalising call to use.
    std::optional<double> lastSampleTime;
    std::vector<SpeechTranscriptionResult> results;
};

std::shared_ptr<SpeechTranscriber> usEnglish()
{
    return std::make_shared<SpeechTranscriber>(Locale(QStringLiteral("en-US")),
                                               SpeechTranscriber::Preset::transcription);
}

// Feeds `samples` (16 kHz mono) in pieces of `pieceFrames` and finalises like the file feed does.
Analysis analyze(const std::vector<int16_t>& samples, size_t pieceFrames,
                 const AudioFormat& format = kProposed, bool volatileResults = true)
{
    auto transcriber = usEnglish();
    SpeechAnalyzer analyzer({transcriber}, SpeechAnalyzer::Options{volatileResults});
    auto [input, sink] = AsyncStream<AnalyzerInput>::make();
    // The step counts interleaved values, so 8000 is half a second of mono but 4000 frames of
    // stereo. It must be a multiple of the channel count: toBuffer() drops an incomplete frame,
    // and the next piece would then start on the wrong channel.
    for (size_t at = 0; at < samples.size(); at += pieceFrames) {
        const auto end = std::min(samples.size(), at + pieceFrames);
        sink.yield(
            {test::toBuffer({samples.begin() + long(at), samples.begin() + long(end)}, format)});
    }
    // The stream has to be closed before the analysis starts: analyzeSequence() runs on this same
    // thread and waits for more input while the stream is open, so nothing could close it
    // afterwards.
    sink.finish();
    Analysis a;
    auto results = transcriber->results().reader();
    a.lastSampleTime = analyzer.analyzeSequence(input);
    if (a.lastSampleTime) {
        analyzer.finalizeAndFinish(*a.lastSampleTime);
    } else {
        analyzer.finalizeAndFinishThroughEndOfInput();
    }
    // Results are read after finalising, on the same thread, so the stream has to hold them until
    // now. The loop ends when the stream does, and would block if finalising left it open.
    while (auto r = results.next()) {
        a.results.push_back(*r);
    }
    return a;
}

class SpeechAnalyzerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Held by a static pointer so that flite and sox run once for the suite and not once per
        // test. The last argument puts one second of silence at both ends.
        s_speech = new std::vector<int16_t>(test::speech(kSentences, 16000, 1, 1.0));
    }
    static void TearDownTestSuite() { delete s_speech; }
    static inline std::vector<int16_t>* s_speech = nullptr;
};

TEST_F(SpeechAnalyzerTest, RecognisesSpokenWordsWithOrderedTimesInsideTheInput)
{
    const Analysis a = analyze(*s_speech, 8000);
    const double duration = double(s_speech->size()) / 16000.0;
    ASSERT_TRUE(a.lastSampleTime.has_value());
    // The time covers the whole input, trailing silence included: 160000 samples would give
    // exactly 10.0.
    EXPECT_DOUBLE_EQ(*a.lastSampleTime, duration);

    QString finalText;
    double previousEnd = 0;
    int finals = 0;
    for (const auto& r : a.results) {
        EXPECT_FALSE(r.text.isEmpty());
        EXPECT_GE(r.rangeStart, 0.0);
        EXPECT_GE(r.rangeDuration, 0.0);
        EXPECT_LE(r.rangeEnd(), duration + 1e-9);
        if (r.isFinal) {
            ++finals;
            // Order is asked of final results alone; volatile ones are not held to it. The 1e-9
            // absorbs rounding in times kept as floating-point seconds.
            EXPECT_GE(r.rangeStart, previousEnd - 1e-9) << "final utterances overlap";
            previousEnd = r.rangeEnd();
            // The space keeps the last word of one utterance apart from the first of the next;
            // "worldplease" would match neither word as a whole word.
            finalText += r.text + QLatin1Char(' ');
        }
    }
    EXPECT_GE(finals, 2) << "pauses between sentences end utterances";
    EXPECT_TRUE(std::any_of(a.results.begin(), a.results.end(), [](auto& r) { return !r.isFinal; }))
        << "partial hypotheses come as volatile results";
    // flite with this model is recognised only in part (the same words on every run: the fixture
    // audio is made repeatably): ask for four of the key words.
    EXPECT_GE(test::countWords(finalText, kKeyWords), 4) << finalText.toStdString();
    // The first word is spoken after one second of silence.
    ASSERT_FALSE(a.results.empty());
    // 0.6 instead of 1.0 leaves room for an utterance whose start is placed a little before its
    // first sound.
    EXPECT_GT(a.results.front().rangeStart, 0.6);
}

TEST_F(SpeechAnalyzerTest, ResultsDoNotDependOnHowTheInputIsCut)
{
    const Analysis big = analyze(*s_speech, 8000);
    const Analysis small = analyze(*s_speech, 1000);
    // Volatile results are left out of the comparison; the promise tested is that pieces of 0.5 s
    // and of 62.5 ms give the same final texts in the same order.
    auto finals = [](const Analysis& a) {
        QStringList texts;
        for (const auto& r : a.results) {
            if (r.isFinal) {
                texts << r.text;
            }
        }
        return texts;
    };
    EXPECT_EQ(finals(big), finals(small));
}

TEST_F(SpeechAnalyzerTest, AcceptsFloatAndStereoInputAtTheProposedRate)
{
    std::vector<int16_t> stereo;
    for (const int16_t s : *s_speech) {
        // The right channel carries the same speech at half level, so the words survive whether
        // the channels are mixed or one is picked.
        stereo.insert(stereo.end(), {s, int16_t(s / 2)});
    }
    const Analysis a = analyze(stereo, 8000, AudioFormat(SampleFormat::float32, 16000, 2, false));
    QString text;
    for (const auto& r : a.results) {
        text += r.isFinal ? r.text + QLatin1Char(' ') : QString();
    }
    EXPECT_GE(test::countWords(text, kKeyWords), 4) << text.toStdString();
}

TEST_F(SpeechAnalyzerTest, SilenceAndEmptyInputGiveNoResults)
{
    const Analysis silent = analyze(std::vector<int16_t>(16000 * 3, 0), 8000);
    // Silence still moves the clock: 48000 zero samples give no text but a last sample time of
    // 3.0.
    EXPECT_TRUE(silent.results.empty());
    ASSERT_TRUE(silent.lastSampleTime.has_value());
    EXPECT_DOUBLE_EQ(*silent.lastSampleTime, 3.0);

    const Analysis empty = analyze({}, 8000);
    EXPECT_FALSE(empty.lastSampleTime.has_value());
    EXPECT_TRUE(empty.results.empty());
}

TEST_F(SpeechAnalyzerTest, RejectsAudioAtAnotherRate)
{
    auto transcriber = usEnglish();
    SpeechAnalyzer analyzer({transcriber});
    auto [input, sink] = AsyncStream<AnalyzerInput>::make();
    sink.yield({test::toBuffer(std::vector<int16_t>(4410, 0),
                               AudioFormat(SampleFormat::int16, 44100, 1, true))});
    sink.finish();
    // Putting the buffer into the stream is outside the expectation, so the error has to come from
    // the analysis itself.
    EXPECT_THROW(analyzer.analyzeSequence(input), PlatformError);
}

// The analysis waits for more input on another thread; both ways of stopping it end it at once.
TEST_F(SpeechAnalyzerTest, CancellationEndsAWaitingAnalysis)
{
    for (const bool byStopToken : {false, true}) {
        auto transcriber = usEnglish();
        SpeechAnalyzer analyzer({transcriber});
        auto [input, sink] = AsyncStream<AnalyzerInput>::make();
        // The sink is deliberately left unfinished: after the last sample the analysis waits for
        // more, and that wait is what gets interrupted.
        sink.yield({test::toBuffer(*s_speech, kProposed)});
        // Written by the worker and read after join(), so it needs no lock.
        std::exception_ptr failure;
        std::jthread worker([&, in = input](std::stop_token stop) {
            try {
                analyzer.analyzeSequence(in, stop);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        // Gives the worker time to get into the analysis before it is stopped.
        std::this_thread::sleep_for(300ms);
        if (byStopToken) {
            worker.request_stop();
        } else {
            analyzer.cancelAndFinishNow();
        }
        worker.join();
        ASSERT_TRUE(failure) << "byStopToken=" << byStopToken;
        try {
            // The type of the error tells the two ways apart: a stop request gives
            // CancellationError, cancelAndFinishNow() gives PlatformError. Any other type escapes
            // and fails the test.
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            EXPECT_TRUE(byStopToken);
        } catch (const PlatformError&) {
            EXPECT_FALSE(byStopToken);
        }
        if (!byStopToken) {
            auto results = transcriber->results().reader();
            // Reaching the end of this loop is the check: if cancelAndFinishNow() left the results
            // open, next() would block here.
            while (results.next()) {
            }
            SUCCEED() << "the results stream ended";
        }
    }
}

// An utterance that goes on without a pause is ended at the recogniser's limit (30 s in use;
// 1.5 s here, so that the flite sentences are longer than it).
TEST_F(SpeechAnalyzerTest, UtterancesEndAtTheLengthLimit)
{
    const auto model = SpeechModelCatalog::model(Locale(QStringLiteral("en-US")));
    ASSERT_TRUE(model.has_value());
    // Returns the longest utterance in seconds and the number of results for a given limit,
    // feeding the whole recording in one call.
    auto longest = [&](double limit) {
        std::vector<SpeechTranscriptionResult> results;
        detail::PocketSphinxRecognizer recognizer(
            *model, false, [&](const SpeechTranscriptionResult& r) { results.push_back(r); },
            limit);
        recognizer.feed(s_speech->data(), s_speech->size(), 0, {});
        recognizer.finish(double(s_speech->size()) / 16000, {});
        double longestResult = 0;
        for (const auto& r : results) {
            EXPECT_TRUE(r.isFinal);
            longestResult = std::max(longestResult, r.rangeDuration);
        }
        return std::make_pair(longestResult, results.size());
    };
    const auto [unlimited, unlimitedCount] = longest(30);
    const auto [limited, limitedCount] = longest(1.5);
    // Guards the next check: if no utterance ran past 1.6 s by itself, staying below that under
    // the limit would prove nothing. The 0.1 s above the limit is tolerance.
    EXPECT_GT(unlimited, 1.6) << "the fixture has utterances longer than the test's limit";
    EXPECT_LE(limited, 1.6);
    // More results, not just shorter ones, show that speech after a cut goes on as a new
    // utterance.
    EXPECT_GT(limitedCount, unlimitedCount);
}

} // namespace
} // namespace ql
