#include "platform/speech/WhisperRecognizer.h"
#include "platform/speech/CancellationError.h"
#include "platform/speech/EngineLanguageMemory.h"
#include "platform/speech/SpeechPieceError.h"

#include "RecognitionRun.h"
#include "SpeechEngineStandIn.h"
#include "SyntheticVoice.h"
#include "TestUtil.h"

#include "contracts/QuorumError.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <iostream>

namespace ql {
namespace {

using namespace std::chrono_literals;
using test::appendSilence;
using test::appendVoice;
using test::RecognitionRun;
using test::SpeechEngineStandIn;

WhisperClient::Policy quickPolicy(std::chrono::milliseconds stall = 5s)
{
    WhisperClient::Policy policy;
    policy.retryPauses = {50ms, 100ms};
    policy.stallBase = stall;
    policy.stallPerPieceSecond = 0;
    return policy;
}

// An engine that answers each upload with one segment from its first to its last loud sample.
SpeechEngineStandIn::Reply oneSegmentPerUpload(const SpeechEngineStandIn::Request& request, int n)
{
    return SpeechEngineStandIn::transcript({SpeechEngineStandIn::segment(
        request.firstLoud(200), request.lastLoud(200), QStringLiteral("upload %1").arg(n))});
}

TEST(WhisperRecognizerTest, SegmentTimesAreCountedFromTheFirstSampleAcrossCuts)
{
    struct Case
    {
        const char* name;
        std::vector<int16_t> samples;
        std::vector<std::pair<double, double>> voice; // expected segments, absolute seconds
    };
    std::vector<Case> cases;
    {
        // Three pieces, cut in the pauses at 12.75 s and 21 s; the first holds a short pause.
        Case c{"pauses", {}, {{1, 12}, {13.5, 20}, {22, 26}}};
        appendSilence(c.samples, 1);
        appendVoice(c.samples, 5, -20);
        appendSilence(c.samples, 1);
        appendVoice(c.samples, 5, -20);
        appendSilence(c.samples, 1.5);
        appendVoice(c.samples, 6.5, -20);
        appendSilence(c.samples, 2);
        appendVoice(c.samples, 4, -20);
        appendSilence(c.samples, 1);
        cases.push_back(std::move(c));
    }
    {
        // 40 s without a pause: cut where the voice is quietest, the two halves meeting there.
        Case c{"forced cut", {}, {{1, 41}}};
        appendSilence(c.samples, 1);
        appendVoice(c.samples, 40, -20);
        appendSilence(c.samples, 1);
        cases.push_back(std::move(c));
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechEngineStandIn engine;
        engine.setHandler(oneSegmentPerUpload);
        RecognitionRun run(engine.engine(), c.samples, QStringLiteral("en"), quickPolicy());
        ASSERT_TRUE(run.waitDone());
        ASSERT_NO_THROW(run.rethrow());
        const auto results = run.results();
        if (std::string(c.name) == "forced cut") {
            ASSERT_EQ(results.size(), 2u);
            EXPECT_NEAR(results[0].rangeStart, 1.0, 0.02);
            EXPECT_LE(results[0].rangeDuration, 28.0);
            EXPECT_GT(results[0].rangeEnd(), 15.0);
            EXPECT_NEAR(results[1].rangeStart, results[0].rangeEnd(), 0.02) << "no time lost";
            EXPECT_NEAR(results[1].rangeEnd(), 41.0, 0.02);
            continue;
        }
        ASSERT_EQ(results.size(), c.voice.size());
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_NEAR(results[i].rangeStart, c.voice[i].first, 0.02) << i;
            EXPECT_NEAR(results[i].rangeEnd(), c.voice[i].second, 0.02) << i;
            EXPECT_TRUE(results[i].isFinal);
        }
    }
}

// Three pieces of voice: 1-9 s, 10-18 s, 19-21 s, cut at 9.5 s and 18.5 s.
std::vector<int16_t> threePieces()
{
    std::vector<int16_t> s;
    appendSilence(s, 1);
    appendVoice(s, 8, -20);
    appendSilence(s, 1);
    appendVoice(s, 8, -20);
    appendSilence(s, 1);
    appendVoice(s, 2, -20);
    appendSilence(s, 0.5);
    return s;
}

// A failed piece is tried again for passing trouble only; when it fails for good, what came
// before stays reported, the error names where the failed piece starts, and nothing after it is
// sent.
TEST(WhisperRecognizerTest, FailedPiecesAreRetriedAndAFinalFailureNamesWhereItStarts)
{
    using Reply = SpeechEngineStandIn::Reply;
    struct Case
    {
        const char* name;
        std::function<Reply(int attempt)> secondPiece; // attempt 0, 1, 2
        int attempts;                                  // uploads of the second piece
        bool recovers;
        std::chrono::milliseconds stall = 5s;
    };
    const auto failingFor = [](int times, Reply failure) {
        return [times, failure](int attempt) {
            return attempt < times ? failure : Reply{Reply::Mode::answer, 200, {}};
        };
    };
    const Case cases[] = {
        {"500 once", failingFor(1, SpeechEngineStandIn::status(500)), 2, true},
        {"429 twice", failingFor(2, SpeechEngineStandIn::status(429)), 3, true},
        {"408 once", failingFor(1, SpeechEngineStandIn::status(408)), 2, true},
        {"503 for good", failingFor(9, SpeechEngineStandIn::status(503)), 3, false},
        {"dropped connections", failingFor(9, SpeechEngineStandIn::drop()), 3, false},
        {"not a transcript", failingFor(9, SpeechEngineStandIn::status(200, "<html></html>")), 3,
         false},
        {"stalled", failingFor(9, SpeechEngineStandIn::hang()), 3, false, 300ms},
        {"400 is final", failingFor(9, SpeechEngineStandIn::status(400)), 1, false},
        {"404 is final", failingFor(9, SpeechEngineStandIn::status(404)), 1, false},
        {"413 is final", failingFor(9, SpeechEngineStandIn::status(413)), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechEngineStandIn engine;
        int secondPieceAttempts = 0;
        engine.setHandler([&](const SpeechEngineStandIn::Request& request, int n) {
            if (n == 0 || secondPieceAttempts == -1) {
                return oneSegmentPerUpload(request, n);
            }
            Reply reply = c.secondPiece(secondPieceAttempts++);
            if (reply.mode == Reply::Mode::answer && reply.status == 200 && reply.body.isEmpty()) {
                secondPieceAttempts = -1; // recovered: later pieces are answered as usual
                return oneSegmentPerUpload(request, n);
            }
            return reply;
        });
        RecognitionRun run(engine.engine(), threePieces(), QStringLiteral("en"),
                           quickPolicy(c.stall));
        ASSERT_TRUE(run.waitDone());
        const auto results = run.results();
        ASSERT_FALSE(results.empty());
        EXPECT_NEAR(results[0].rangeStart, 1.0, 0.02) << "the first piece is kept";
        if (c.recovers) {
            EXPECT_NO_THROW(run.rethrow());
            EXPECT_EQ(results.size(), 3u);
            EXPECT_EQ(engine.requests().size(), c.attempts + 2);
            continue;
        }
        try {
            run.rethrow();
            ADD_FAILURE() << "the piece did not fail";
        } catch (const SpeechPieceError& e) {
            EXPECT_NEAR(e.startSec(), 9.5, 0.02);
            EXPECT_TRUE(e.message().contains(engine.engine().address()))
                << e.describe().toStdString();
        }
        EXPECT_EQ(results.size(), 1u);
        // Qt's HTTP layer itself sends a request once more when the connection closes before
        // any answer, taking it for a stale kept-alive connection.
        const int uploadsPerAttempt = c.name == std::string("dropped connections") ? 2 : 1;
        EXPECT_EQ(engine.requests().size(), c.attempts * uploadsPerAttempt + 1)
            << "the third piece is never sent";
        for (qsizetype i = 1; i < engine.requests().size(); ++i) {
            EXPECT_EQ(engine.requests()[i].samples, engine.requests()[1].samples)
                << "a retry sends the same piece";
        }
    }
}

// Cancelling stops the work at once: the upload in flight is aborted (the engine sees its
// connection closed), a pause before a retry is cut short, and no further piece is sent.
TEST(WhisperRecognizerTest, CancellingAbortsTheRequestInFlightAndSendsNothingMore)
{
    struct Case
    {
        const char* name;
        SpeechEngineStandIn::Reply reply;
        bool connectionHeld;
    };
    for (const Case& c : {Case{"hanging request", SpeechEngineStandIn::hang(), true},
                          Case{"waiting to retry", SpeechEngineStandIn::status(500), false}}) {
        SCOPED_TRACE(c.name);
        SpeechEngineStandIn engine;
        engine.setHandler([&](const auto&, int) { return c.reply; });
        WhisperClient::Policy patient;
        patient.retryPauses = {30s, 30s};
        RecognitionRun run(engine.engine(), threePieces(), QStringLiteral("en"), patient);
        ASSERT_TRUE(test::waitUntil([&] { return !engine.requests().isEmpty(); }));
        test::spin(300ms);
        QElapsedTimer sinceCancel;
        sinceCancel.start();
        run.cancel();
        ASSERT_TRUE(run.waitDone(5s));
        std::cout << c.name << ": the recogniser ended " << sinceCancel.elapsed()
                  << " ms after the cancel" << std::endl;
        EXPECT_LT(sinceCancel.elapsed(), 400) << "ms from the cancel to the recogniser's end";
        EXPECT_THROW(run.rethrow(), CancellationError);
        if (c.connectionHeld) {
            EXPECT_TRUE(test::waitUntil([&] { return engine.abandonedByClient() == 1; }, 2s))
                << "the engine sees the upload abandoned";
        }
        test::spin(300ms);
        EXPECT_EQ(engine.requests().size(), 1) << "no retry and no further piece";
        EXPECT_TRUE(run.results().empty());
    }
}

// Which segments the recogniser keeps, by the engine's scores and by how much voice is under
// them. The meeting holds voice at 1-4 s and 7-10 s with silence between; the short one holds
// 0.6 s of voice.
TEST(WhisperRecognizerTest, FiltersDropMadeUpTextAndKeepSpeech)
{
    std::vector<int16_t> meeting;
    appendSilence(meeting, 1);
    appendVoice(meeting, 3, -20);
    appendSilence(meeting, 3);
    appendVoice(meeting, 3, -20);
    appendSilence(meeting, 1);
    std::vector<int16_t> shortVoice;
    appendSilence(shortVoice, 1);
    appendVoice(shortVoice, 0.6, -20);
    appendSilence(shortVoice, 1);

    struct Case
    {
        const char* name;
        const std::vector<int16_t>* audio;
        double start; // absolute seconds
        double end;
        const char* text;
        double noSpeech;
        double logProbability;
        double compression;
        bool kept;
    };
    const Case cases[] = {
        {"ordinary speech", &meeting, 1, 4, "Good morning everyone.", 0.01, -0.2, 1.3, true},
        {"likely silence but confident words", &meeting, 1, 4, "Good morning.", 0.9, -0.3, 1.3,
         true},
        {"likely silence and unsure words", &meeting, 1, 4, "Good morning.", 0.7, -1.5, 1.3, false},
        {"no-speech probability at the limit", &meeting, 1, 4, "Good morning.", 0.6, -1.5, 1.3,
         true},
        {"log probability at the limit", &meeting, 1, 4, "Good morning.", 0.9, -1.0, 1.3, true},
        {"repetition loop", &meeting, 7, 10, "the the the the the the the", 0.01, -0.4, 2.6, false},
        {"compression ratio at the limit", &meeting, 7, 10, "and so on", 0.01, -0.4, 2.4, true},
        {"closing phrase over silence", &meeting, 4.2, 6.8, "Thanks for watching!", 0.1, -0.5, 1.0,
         false},
        {"Japanese closing phrase over silence", &meeting, 4.2, 6.8,
         "ご視聴ありがとうございました。", 0.1, -0.5, 1.0, false},
        {"full-width closing phrase over silence", &meeting, 4.2, 6.8,
         "Ｔｈａｎｋ ｙｏｕ ｆｏｒ ｗａｔｃｈｉｎｇ", 0.1, -0.5, 1.0, false},
        {"closing phrase spoken", &meeting, 7, 10, "Thank you for watching.", 0.1, -0.5, 1.0, true},
        {"other words over silence", &meeting, 4.2, 6.8, "See you then.", 0.1, -0.5, 1.0, true},
        {"closing phrase in a piece with little voice", &shortVoice, 1, 1.6,
         "ご視聴ありがとうございました", 0.1, -0.5, 1.0, false},
        {"other words in a piece with little voice", &shortVoice, 1, 1.6, "はい、そうです", 0.1,
         -0.5, 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechEngineStandIn engine;
        engine.setHandler([&](const SpeechEngineStandIn::Request& request, int) {
            const double uploadStart = 1.0 - request.firstLoud(200); // the voice starts at 1 s
            return SpeechEngineStandIn::transcript({SpeechEngineStandIn::segment(
                c.start - uploadStart, c.end - uploadStart, QString::fromUtf8(c.text), c.noSpeech,
                c.logProbability, c.compression)});
        });
        RecognitionRun run(engine.engine(), *c.audio, QStringLiteral("en"), quickPolicy());
        ASSERT_TRUE(run.waitDone());
        ASSERT_NO_THROW(run.rethrow());
        ASSERT_EQ(engine.requests().size(), 1);
        const auto results = run.results();
        ASSERT_EQ(results.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(results[0].text, QString::fromUtf8(c.text));
            EXPECT_NEAR(results[0].rangeStart, c.start, 0.02);
        }
    }
}

// An engine that answers a request for one language in another cannot serve it (an
// English-only model forced to Japanese): the first piece's answer shows it, the recogniser
// stops with an error instead of storing a wrong-language transcript, and the engine is
// remembered as not serving that language.
TEST(WhisperRecognizerTest, AnEngineAnsweringInAnotherLanguageIsRememberedAsNotServingIt)
{
    struct Case
    {
        const char* name;
        const char* model;
        const char* requested;
        const char* firstAnswer;
        const char* laterAnswers;
        bool refused;
    };
    const Case cases[] = {
        {"English-only model asked for Japanese", "base.en", "ja", "en", "en", true},
        {"whisper.cpp naming the language", "ggml-base.en", "ja", "english", "english", true},
        {"the language asked for, by code", "base", "ja", "ja", "ja", false},
        {"the language asked for, by name", "base", "ja", "Japanese", "japanese", false},
        {"only the first piece is checked", "small", "ja", "japanese", "english", false},
        {"no language asked for", "tiny", "", "english", "german", false},
        {"an answer without a language", "medium", "ja", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechEngineStandIn engine;
        engine.setHandler([&](const SpeechEngineStandIn::Request& request, int n) {
            return SpeechEngineStandIn::transcript(
                {SpeechEngineStandIn::segment(request.firstLoud(200), request.lastLoud(200),
                                              QStringLiteral("words"))},
                QString::fromLatin1(n == 0 ? c.firstAnswer : c.laterAnswers));
        });
        const WhisperEngine whisper = engine.engine(QString::fromLatin1(c.model));
        const QString requested = QString::fromLatin1(c.requested);
        RecognitionRun run(whisper, threePieces(), requested, quickPolicy());
        ASSERT_TRUE(run.waitDone());
        if (!c.refused) {
            EXPECT_NO_THROW(run.rethrow());
            EXPECT_EQ(run.results().size(), 3u);
            EXPECT_FALSE(EngineLanguageMemory::refuses(whisper, requested));
            continue;
        }
        try {
            run.rethrow();
            ADD_FAILURE() << "the wrong language was accepted";
        } catch (const SpeechPieceError&) {
            ADD_FAILURE() << "a language the engine cannot serve is not a failed piece";
        } catch (const PlatformError& e) {
            EXPECT_TRUE(e.describe().contains(QStringLiteral("does not serve")))
                << e.describe().toStdString();
        }
        EXPECT_TRUE(run.results().empty()) << "nothing of the wrong language is reported";
        EXPECT_EQ(engine.requests().size(), 1);
        EXPECT_TRUE(EngineLanguageMemory::refuses(whisper, requested));
        EXPECT_FALSE(EngineLanguageMemory::refuses(whisper, QStringLiteral("en")));
        EXPECT_FALSE(
            EngineLanguageMemory::refuses(engine.engine(QStringLiteral("other-model")), requested))
            << "another model at the same address may serve it";
        EXPECT_FALSE(EngineLanguageMemory::remember(whisper, requested)) << "already known";
    }
}

} // namespace
} // namespace ql
