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
#include <QJsonArray>

#include <functional>
#include <iostream>
#include <optional>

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

// An engine that answers each loud stretch of an upload with one segment.
SpeechEngineStandIn::Reply oneSegmentPerLoudRun(const SpeechEngineStandIn::Request& request, int n)
{
    QJsonArray segments;
    for (const auto& [start, end] : request.loudRuns()) {
        segments.append(SpeechEngineStandIn::segment(
            start, end, QStringLiteral("upload %1 run %2").arg(n).arg(segments.size())));
    }
    return SpeechEngineStandIn::transcript(segments);
}

// The voice of a file goes to the engine packed into windows of at most 28 s, the silence
// between stretches shortened to the air around them; each segment comes back at the time it
// was spoken, across several stretches of a pack, across packs and across a stretch cut for
// being longer than the window.
TEST(WhisperRecognizerTest, PackedStretchesComeBackAtTheTimesTheyWereSpoken)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<double, double>> parts; // seconds of voice, then of silence
        int uploads;
    };
    const Case cases[] = {
        {"short pauses", {{5, 1}, {5, 1.5}, {6.5, 2}, {4, 1}}, 1},
        {"the other party's turns", {{4, 6}, {5, 8}, {3, 7}, {4, 1}}, 1},
        {"more than a window", {{10, 3}, {10, 3}, {10, 3}, {10, 1}}, 2},
        {"a stretch longer than the window", {{40, 1}}, 2},
        {"a forced cut among packed stretches", {{5, 3}, {35, 2}, {4, 1}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> samples;
        std::vector<std::pair<double, double>> voice; // absolute seconds
        double voiceSeconds = 0;
        bool longStretch = false;
        appendSilence(samples, 1);
        for (const auto& [spoken, silent] : c.parts) {
            const double at = double(samples.size()) / 16000;
            voice.emplace_back(at, at + spoken);
            voiceSeconds += spoken;
            longStretch = longStretch || spoken > 28;
            appendVoice(samples, spoken, -20);
            appendSilence(samples, silent);
        }
        SpeechEngineStandIn engine;
        engine.setHandler(oneSegmentPerLoudRun);
        RecognitionRun run(engine.engine(), samples, QStringLiteral("en"), quickPolicy());
        ASSERT_TRUE(run.waitDone());
        ASSERT_NO_THROW(run.rethrow());

        ASSERT_EQ(engine.requests().size(), c.uploads);
        double uploaded = 0;
        for (const auto& request : engine.requests()) {
            uploaded += request.seconds();
            EXPECT_LE(request.seconds(), 28.0);
            if (!longStretch) {
                EXPECT_GE(request.seconds() - request.lastLoud(200), 0.15)
                    << "an upload ends in the air after a stretch, not inside one";
            }
        }
        EXPECT_LE(uploaded, voiceSeconds + 0.5 * double(c.parts.size()))
            << "the silence between stretches is shortened to the air around them";

        // The halves of a stretch cut for its length meet where it was cut.
        std::vector<std::pair<double, double>> placed;
        for (const auto& r : run.results()) {
            EXPECT_TRUE(r.isFinal);
            if (!placed.empty() && std::abs(r.rangeStart - placed.back().second) < 0.02) {
                placed.back().second = r.rangeEnd();
            } else {
                placed.emplace_back(r.rangeStart, r.rangeEnd());
            }
        }
        ASSERT_EQ(placed.size(), voice.size());
        for (size_t i = 0; i < voice.size(); ++i) {
            EXPECT_NEAR(placed[i].first, voice[i].first, 0.02) << i;
            EXPECT_NEAR(placed[i].second, voice[i].second, 0.02) << i;
        }
    }
}

// A segment that starts or ends in the air around a stretch's voice belongs to the voice next to
// it, and is placed where that voice starts or ends. Voice at 1-4 s and 10-14 s.
TEST(WhisperRecognizerTest, SegmentStartAndEndArePlacedInTheirOwnStretches)
{
    using Runs = std::vector<std::pair<double, double>>;
    struct Case
    {
        const char* name;
        std::function<std::pair<double, double>(const Runs&)> segment; // in the upload
        double start;
        double end;
    };
    const Case cases[] = {
        {"starting in the air after a stretch",
         [](const Runs& r) {
             return std::pair{r[0].second + 0.1, r[1].second};
         },
         10, 14},
        {"ending in the air before a stretch",
         [](const Runs& r) {
             return std::pair{r[0].first, r[1].first - 0.1};
         },
         1, 4},
        {"starting with the upload",
         [](const Runs& r) {
             return std::pair{0.0, r[0].second};
         },
         1, 4},
    };
    std::vector<int16_t> samples;
    appendSilence(samples, 1);
    appendVoice(samples, 3, -20);
    appendSilence(samples, 6);
    appendVoice(samples, 4, -20);
    appendSilence(samples, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechEngineStandIn engine;
        engine.setHandler([&](const SpeechEngineStandIn::Request& request, int) {
            const Runs runs = request.loudRuns();
            EXPECT_EQ(runs.size(), 2u);
            const auto [start, end] = runs.size() == 2 ? c.segment(runs) : std::pair{0.0, 0.0};
            return SpeechEngineStandIn::transcript(
                {SpeechEngineStandIn::segment(start, end, QStringLiteral("words"))});
        });
        RecognitionRun run(engine.engine(), samples, QStringLiteral("en"), quickPolicy());
        ASSERT_TRUE(run.waitDone());
        ASSERT_NO_THROW(run.rethrow());
        ASSERT_EQ(engine.requests().size(), 1);
        const auto results = run.results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_NEAR(results[0].rangeStart, c.start, 0.05);
        EXPECT_NEAR(results[0].rangeEnd(), c.end, 0.05);
    }
}

// A segment the engine returns across the join of two stretches (voice at 1-4 s and 10-14 s, the
// pause between them, where the other party spoke, left out of the upload) is split at the join:
// by its words' times where the engine gives them, otherwise by its text in proportion to the
// voice on either side. Each part is placed in its own stretch and no word is lost.
TEST(WhisperRecognizerTest, ASegmentAcrossAJoinIsSplitThereKeepingAllItsWords)
{
    using Runs = std::vector<std::pair<double, double>>;
    struct Word
    {
        const char* text;
        int run;         // the loud run it is spoken in
        double fraction; // where in the run it starts, 0 to 1
    };
    struct Expected
    {
        const char* text;
        double start;
        double end;
    };
    struct Case
    {
        const char* name;
        const char* text;
        std::vector<Word> words;
        std::vector<Expected> expected;
    };
    const Case cases[] = {
        {"by word times",
         " We start now. Fine, thanks.",
         {{" We", 0, 0},
          {" start", 0, 0.3},
          {" now.", 0, 0.7},
          {" Fine,", 1, 0},
          {" thanks.", 1, 0.5}},
         {{"We start now.", 1, 4}, {"Fine, thanks.", 10, 14}}},
        {"punctuation timed past the join stays with its sentence",
         "はい。そうです",
         {{"はい", 0, 0}, {"。", 1, 0}, {"そう", 1, 0.1}, {"です", 1, 0.6}},
         {{"はい。", 1, 4}, {"そうです", 10, 14}}},
        {"words that do not spell the text: by the text",
         " We start now. Fine, thanks and you?",
         {{" We", 0, 0}, {" go", 1, 0}},
         {{"We start now.", 1, 4}, {"Fine, thanks and you?", 10, 14}}},
        {"no word times, a sentence on each side",
         "本日の会議を始めます。資料は昨日共有しました。",
         {},
         {{"本日の会議を始めます。", 1, 4}, {"資料は昨日共有しました。", 10, 14}}},
        // Shared out by the voice on either side, 3 s and 4 s.
        {"no word times, Japanese without punctuation",
         "本日の会議を始めます資料は昨日共有しました",
         {},
         {{"本日の会議を始めま", 1, 4}, {"す資料は昨日共有しました", 10, 14}}},
        {"one word: on the side with more voice", " Words", {}, {{"Words", 10, 14}}},
    };
    std::vector<int16_t> samples;
    appendSilence(samples, 1);
    appendVoice(samples, 3, -20);
    appendSilence(samples, 6);
    appendVoice(samples, 4, -20);
    appendSilence(samples, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechEngineStandIn engine;
        engine.setHandler([&](const SpeechEngineStandIn::Request& request, int) {
            const Runs runs = request.loudRuns();
            EXPECT_EQ(runs.size(), 2u);
            if (runs.size() != 2) {
                return SpeechEngineStandIn::status(500);
            }
            QJsonObject segment = SpeechEngineStandIn::segment(runs[0].first, runs[1].second,
                                                               QString::fromUtf8(c.text));
            QJsonArray words;
            for (size_t i = 0; i < c.words.size(); ++i) {
                const auto [from, to] = runs[size_t(c.words[i].run)];
                const double start = from + c.words[i].fraction * (to - from);
                const bool lastInRun =
                    i + 1 == c.words.size() || c.words[i + 1].run != c.words[i].run;
                const double end = lastInRun ? to : from + c.words[i + 1].fraction * (to - from);
                words.append(QJsonObject{
                    {"word", QString::fromUtf8(c.words[i].text)}, {"start", start}, {"end", end}});
            }
            if (!words.isEmpty()) {
                segment.insert(QStringLiteral("words"), words);
            }
            return SpeechEngineStandIn::transcript({segment});
        });
        RecognitionRun run(engine.engine(), samples, QStringLiteral("en"), quickPolicy());
        ASSERT_TRUE(run.waitDone());
        ASSERT_NO_THROW(run.rethrow());
        ASSERT_EQ(engine.requests().size(), 1);

        const auto results = run.results();
        ASSERT_EQ(results.size(), c.expected.size());
        QString joined;
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].text, QString::fromUtf8(c.expected[i].text)) << i;
            EXPECT_NEAR(results[i].rangeStart, c.expected[i].start, 0.15) << i;
            EXPECT_NEAR(results[i].rangeEnd(), c.expected[i].end, 0.15) << i;
            joined += results[i].text;
        }
        EXPECT_EQ(joined.remove(QLatin1Char(' ')),
                  QString::fromUtf8(c.text).remove(QLatin1Char(' ')))
            << "every word is kept";
    }
}

// Three packs of voice: 1-16 s, 17-32 s and 33-48 s, each too long to share a window.
std::vector<int16_t> threePieces()
{
    std::vector<int16_t> s;
    appendSilence(s, 1);
    appendVoice(s, 15, -20);
    appendSilence(s, 1);
    appendVoice(s, 15, -20);
    appendSilence(s, 1);
    appendVoice(s, 15, -20);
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
        // The input is settled after each pack done, right after its last stretch's air; never
        // past a pack that failed.
        const auto marks = run.settledMarks();
        ASSERT_FALSE(marks.empty());
        EXPECT_NEAR(marks[0], 16.2, 0.05);
        if (c.recovers) {
            EXPECT_NO_THROW(run.rethrow());
            EXPECT_EQ(results.size(), 3u);
            ASSERT_EQ(marks.size(), 3u);
            EXPECT_NEAR(marks[1], 32.2, 0.05);
            EXPECT_NEAR(marks[2], 48.2, 0.05);
            EXPECT_EQ(engine.requests().size(), c.attempts + 2);
            continue;
        }
        try {
            run.rethrow();
            ADD_FAILURE() << "the piece did not fail";
        } catch (const SpeechPieceError& e) {
            EXPECT_NEAR(e.startSec(), 16.8, 0.05) << "the air before the second stretch";
            EXPECT_TRUE(e.message().contains(engine.engine().address()))
                << e.describe().toStdString();
        }
        EXPECT_EQ(results.size(), 1u);
        EXPECT_EQ(marks.size(), 1u);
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

// Where a time of a file lies in its packed upload: on the straight lines through the starts and
// ends of the voice in both, `fileRuns` and `packRuns` being the same stretches.
double packTime(double t, const std::vector<std::pair<double, double>>& fileRuns,
                const std::vector<std::pair<double, double>>& packRuns)
{
    std::vector<std::pair<double, double>> knots; // (file, pack)
    for (size_t i = 0; i < std::min(fileRuns.size(), packRuns.size()); ++i) {
        knots.emplace_back(fileRuns[i].first, packRuns[i].first);
        knots.emplace_back(fileRuns[i].second, packRuns[i].second);
    }
    if (t <= knots.front().first) {
        return knots.front().second - (knots.front().first - t);
    }
    for (size_t i = 1; i < knots.size(); ++i) {
        if (t <= knots[i].first) {
            const auto& [f0, p0] = knots[i - 1];
            const auto& [f1, p1] = knots[i];
            return p0 + (t - f0) * (p1 - p0) / (f1 - f0);
        }
    }
    return knots.back().second + (t - knots.back().first);
}

// Which segments the recogniser keeps, by the engine's scores and by how much voice is under
// them. The meeting holds voice at 1-4 s and 7-10 s, the silence between shortened in the
// upload; the short one holds 0.6 s of voice.
TEST(WhisperRecognizerTest, FiltersDropMadeUpTextAndKeepSpeech)
{
    struct Audio
    {
        std::vector<int16_t> samples;
        std::vector<std::pair<double, double>> voice;
    };
    Audio meeting{{}, {{1, 4}, {7, 10}}};
    appendSilence(meeting.samples, 1);
    appendVoice(meeting.samples, 3, -20);
    appendSilence(meeting.samples, 3);
    appendVoice(meeting.samples, 3, -20);
    appendSilence(meeting.samples, 1);
    Audio shortVoice{{}, {{1, 1.6}}};
    appendSilence(shortVoice.samples, 1);
    appendVoice(shortVoice.samples, 0.6, -20);
    appendSilence(shortVoice.samples, 1);

    struct Case
    {
        const char* name;
        const Audio* audio;
        double start; // absolute seconds
        double end;
        const char* text;
        double noSpeech;
        double logProbability;
        double compression;
        bool kept;
        // Where a kept segment starts; nothing: at `start`.
        std::optional<double> placedAt = std::nullopt;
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
        // The engine gives each segment its whole window's ratio: a window that repeats a
        // sentence compresses well though this segment's words are varied.
        {"varied words in a repetitive window", &meeting, 7, 10,
         "The price is too high. Please check the results again. We need a new budget.", 0.01, -0.4,
         2.6, true},
        {"a short answer said three times", &meeting, 7, 10, "はい、はい、はい。", 0.01, -0.4, 2.6,
         true},
        {"a phrase looped", &meeting, 7, 10,
         "ご視聴ありがとうございました。ご視聴ありがとうございました。ご視聴ありがとうございました"
         "。"
         "ご視聴ありがとうございました。",
         0.01, -0.4, 3.1, false},
        {"closing phrase over the gap", &meeting, 4.5, 6.5, "Thanks for watching!", 0.1, -0.5, 1.0,
         false},
        {"Japanese closing phrase over the gap", &meeting, 4.5, 6.5,
         "ご視聴ありがとうございました。", 0.1, -0.5, 1.0, false},
        {"full-width closing phrase over the gap", &meeting, 4.5, 6.5,
         "Ｔｈａｎｋ ｙｏｕ ｆｏｒ ｗａｔｃｈｉｎｇ", 0.1, -0.5, 1.0, false},
        {"closing phrase spoken", &meeting, 7, 10, "Thank you for watching.", 0.1, -0.5, 1.0, true},
        {"other words over the gap", &meeting, 4.5, 6.5, "See you then.", 0.1, -0.5, 1.0, true,
         6.9},
        {"closing phrase in a piece with little voice", &shortVoice, 1, 1.6,
         "ご視聴ありがとうございました", 0.1, -0.5, 1.0, false},
        {"other words in a piece with little voice", &shortVoice, 1, 1.6, "はい、そうです", 0.1,
         -0.5, 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechEngineStandIn engine;
        engine.setHandler([&](const SpeechEngineStandIn::Request& request, int) {
            const auto runs = request.loudRuns();
            EXPECT_EQ(runs.size(), c.audio->voice.size());
            return SpeechEngineStandIn::transcript({SpeechEngineStandIn::segment(
                packTime(c.start, c.audio->voice, runs), packTime(c.end, c.audio->voice, runs),
                QString::fromUtf8(c.text), c.noSpeech, c.logProbability, c.compression)});
        });
        RecognitionRun run(engine.engine(), c.audio->samples, QStringLiteral("en"), quickPolicy());
        ASSERT_TRUE(run.waitDone());
        ASSERT_NO_THROW(run.rethrow());
        ASSERT_EQ(engine.requests().size(), 1);
        const auto results = run.results();
        ASSERT_EQ(results.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(results[0].text, QString::fromUtf8(c.text));
            EXPECT_NEAR(results[0].rangeStart, c.placedAt.value_or(c.start), 0.02);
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
