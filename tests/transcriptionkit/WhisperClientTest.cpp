#include "platform/speech/WhisperClient.h"
#include "platform/speech/CancellationError.h"
#include "platform/speech/EngineLanguageMemory.h"
#include "platform/speech/SpeechPieceError.h"
#include "platform/speech/WhisperRecognizer.h"

#include "SpeechEngineStandIn.h"
#include "SyntheticVoice.h"
#include "TestUtil.h"

#include "contracts/QuorumError.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <algorithm>

#include <QElapsedTimer>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

namespace ql {
namespace {

using namespace std::chrono_literals;
using test::appendSilence;
using test::appendVoice;
using test::SpeechEngineStandIn;

TEST(WhisperClientTest, UploadIsOneMultipartWavWithTheDocumentedFields)
{
    const std::vector<int16_t> samples{0, 1000, -1000, 32767};
    const auto upload = WhisperClient::makeUpload(samples, QStringLiteral("ja"), QString());
    const QByteArray wav = WhisperClient::encodeWav(samples);
    // A 44-byte header, then four samples of two bytes each.
    EXPECT_EQ(wav.size(), 44 + 8);
    EXPECT_TRUE(wav.startsWith("RIFF"));
    // Bytes 8 to 15 follow "RIFF" and its four-byte size. The space belongs to the four-character
    // chunk name.
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    // No temperature: a fixed one would switch off the engine's fallback against loops.
    const QList<loopback::FormField> expected{{"file", wav, "piece.wav", "audio/wav"},
                                              {"model", "whisper-1", {}, {}},
                                              {"language", "ja", {}, {}},
                                              {"response_format", "verbose_json", {}, {}},
                                              {"timestamp_granularities[]", "segment", {}, {}},
                                              {"timestamp_granularities[]", "word", {}, {}}};
    // The whole list is compared, so order counts too. The granularity field is sent twice under
    // one name, once for each value, rather than as a joined list.
    EXPECT_EQ(upload.fields, expected);
    const auto detect = WhisperClient::makeUpload(samples, QString(), QStringLiteral("m"));
    // The search is by name, so a language field sent with an empty value would fail here as well.
    EXPECT_TRUE(std::none_of(detect.fields.begin(), detect.fields.end(), [](const auto& f) {
        return f.name == "language";
    })) << "no language: the engine detects";
}

TEST(WhisperClientTest, AnswersAreReadFromBothEngineFamilies)
{
    // faster-whisper servers name the language by its code, whisper.cpp's server by its name.
    const QByteArray verbose = R"({"task":"transcribe","language":"japanese","duration":9.5,
        "text":"本日の会議 まず","segments":[
        {"id":0,"start":0.0,"end":2.5,"text":" 本日の会議","no_speech_prob":0.01,"avg_logprob":-0.2,
         "compression_ratio":1.1},
        {"id":1,"start":2.5,"end":9.5,"text":"まず","no_speech_prob":0.7,"avg_logprob":-1.5}]})";
    const WhisperAnswer answer = WhisperClient::parseAnswer(verbose, 9.5);
    EXPECT_EQ(answer.language, QStringLiteral("ja"));
    ASSERT_EQ(answer.segments.size(), 2);
    EXPECT_EQ(answer.segments[0].text, QStringLiteral("本日の会議")) << "trimmed";
    EXPECT_DOUBLE_EQ(answer.segments[0].end, 2.5);
    EXPECT_DOUBLE_EQ(answer.segments[0].compressionRatio, 1.1);
    EXPECT_DOUBLE_EQ(answer.segments[1].noSpeechProbability, 0.7);
    EXPECT_DOUBLE_EQ(answer.segments[1].averageLogProbability, -1.5);
    // The second segment has no compression_ratio. Zero stands for that and lies below any limit
    // on repetition, so a missing score can't get a segment dropped.
    EXPECT_DOUBLE_EQ(answer.segments[1].compressionRatio, 0) << "absent: no judgement";

    // Without a segments array the whole text becomes one segment, which ends at the piece length
    // passed in, here 4.0 s.
    const WhisperAnswer plain = WhisperClient::parseAnswer(R"({"text":" hello there"})", 4.0);
    ASSERT_EQ(plain.segments.size(), 1);
    EXPECT_EQ(plain.segments[0].text, QStringLiteral("hello there"));
    EXPECT_DOUBLE_EQ(plain.segments[0].end, 4.0);
    EXPECT_TRUE(plain.language.isEmpty());
    // Empty text gives no segment at all, not one with empty text.
    EXPECT_TRUE(WhisperClient::parseAnswer(R"({"text":""})", 4.0).segments.isEmpty());
    EXPECT_FALSE(answer.hasWordTimes);
    // A null segments value counts as an absent one, so the text is used in the same way as above.
    const WhisperAnswer nullSegments =
        WhisperClient::parseAnswer(R"({"text":" hello there","segments":null})", 4.0);
    ASSERT_EQ(nullSegments.segments.size(), 1) << "the text is not lost";
    EXPECT_EQ(nullSegments.segments[0].text, QStringLiteral("hello there"));

    // Three ways of being no transcript: not JSON, an object with neither text nor segments, and
    // JSON whose top level is not an object.
    for (const QByteArray& bad :
         {QByteArray("<html>"), QByteArray(R"({"error":"no file"})"), QByteArray("[]")}) {
        EXPECT_THROW(WhisperClient::parseAnswer(bad, 1.0), PlatformError) << bad.constData();
    }
}

// Word times come inside each segment (whisper.cpp's server) or beside the segments (the OpenAI
// API), where each word goes to the segment its middle lies in.
TEST(WhisperClientTest, WordTimesAreReadWhereverTheAnswerPutsThem)
{
    const QByteArray inside = R"({"text":"Hello there. Yes.","segments":[
        {"start":0.0,"end":2.0,"text":" Hello there.","words":[
            {"word":" Hello","start":0.1,"end":0.6},{"word":" there.","start":0.7,"end":1.4}]},
        {"start":2.0,"end":3.0,"text":" Yes.","words":[{"word":" Yes.","start":2.1,"end":2.5},
            {"word":"broken"}]}]})";
    // " Yes." runs from 1.9 to 2.5 s, so it starts inside the first segment, which ends at 2.0.
    // Its middle, 2.2, puts it in the second; sorting by start time would give the first segment
    // three words.
    const QByteArray beside = R"({"text":"Hello there. Yes.","segments":[
        {"start":0.0,"end":2.0,"text":" Hello there."},{"start":2.0,"end":3.0,"text":" Yes."}],
        "words":[{"word":" Hello","start":0.1,"end":0.6},{"word":" there.","start":0.7,"end":1.4},
                 {"word":" Yes.","start":1.9,"end":2.5}]})";
    for (const QByteArray& body : {inside, beside}) {
        const WhisperAnswer answer = WhisperClient::parseAnswer(body, 3.0);
        EXPECT_TRUE(answer.hasWordTimes);
        ASSERT_EQ(answer.segments.size(), 2);
        ASSERT_EQ(answer.segments[0].words.size(), 2);
        // Segment texts are trimmed but word texts are not: the leading space is what separates
        // one word from the next, and Japanese words come without it.
        EXPECT_EQ(answer.segments[0].words[1].text, QStringLiteral(" there.")) << "as given";
        EXPECT_DOUBLE_EQ(answer.segments[0].words[1].start, 0.7);
        EXPECT_DOUBLE_EQ(answer.segments[0].words[1].end, 1.4);
        ASSERT_EQ(answer.segments[1].words.size(), 1) << "an untimed word is left out";
        EXPECT_EQ(answer.segments[1].words[0].text, QStringLiteral(" Yes."));
    }
}

// How the engine failed travels as a kind, not as words: under Qt's Japanese translations (which
// the program installs, and which translate the network layer's messages), a refused connection
// and an engine that drops the request mid-answer are both "no answer", so that the work waits
// for the engine; a failure status and an answer that is no transcript are the engine's own.
TEST(WhisperClientTest, HowTheEngineFailedIsAKindWhateverTheLanguageOfItsMessage)
{
    // Required, not optional: with English messages the cases below would pass without showing
    // that the kind is independent of the language.
    const auto japanese = test::installQtJapanese();
    ASSERT_NE(japanese, nullptr) << "Qt's Japanese translations are not installed";
    WhisperClient::Policy once;
    // Each pause allows one more attempt, so an empty list means a single attempt and the first
    // failure is the one reported.
    once.retryPauses = {};
    once.stallBase = std::chrono::seconds(5);
    once.stallPerPieceSecond = 0;
    using Reply = SpeechEngineStandIn::Reply;
    struct Case
    {
        const char* name;
        std::optional<Reply> reply; // none: nothing listens on the port
        EngineFault fault;
    };
    // The last case is answered with status 200, so the request itself succeeds and the failure
    // comes from reading the body. That is why it is malformed and not httpStatus.
    const Case cases[] = {
        {"refused", std::nullopt, EngineFault::unreachable},
        {"dropped mid-answer", SpeechEngineStandIn::drop(), EngineFault::unreachable},
        {"failure status", SpeechEngineStandIn::status(500), EngineFault::httpStatus},
        {"no transcript", Reply{Reply::Mode::answer, 200, "<html>"}, EngineFault::malformed},
    };
    std::vector<int16_t> samples;
    appendVoice(samples, 1.0, -20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechEngineStandIn engine;
        WhisperEngine target = engine.engine();
        if (c.reply) {
            engine.setHandler([&](const auto&, int) { return *c.reply; });
        } else { // a port that was just closed
            // Listening without naming a port lets the system choose a free one. The server is
            // destroyed at the end of this block, before the request is made, so the connection is
            // refused.
            QTcpServer closed;
            ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
            target.transcriptionURL.setPort(closed.serverPort());
        }
        std::optional<PlatformError> failure;
        // Atomic because the test thread polls it while the worker runs. The failure itself needs
        // no lock, being read only after the join.
        std::atomic<bool> done = false;
        // transcribe returns or throws only once the request is over, so it gets its own thread
        // and leaves this one free to wait.
        std::thread worker([&] {
            try {
                WhisperClient::transcribe(target, samples, QStringLiteral("ja"), {}, once);
            } catch (const PlatformError& e) {
                failure = e;
            }
            done = true;
        });
        const bool ended = test::waitUntil([&] { return done.load(); }, std::chrono::seconds(30));
        // Joined before the assertion: a failed ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the whole program.
        worker.join();
        ASSERT_TRUE(ended);
        ASSERT_TRUE(failure.has_value()) << "the request did not fail";
        // The translated message is only printed; the checks rest on the kind.
        std::cout << c.name << ": " << failure->message().toStdString() << std::endl;
        EXPECT_EQ(failure->engineFault(), c.fault);
        EXPECT_EQ(isNoAnswer(failure->engineFault()), c.fault == EngineFault::unreachable);
    }
}

TEST(WhisperClientTest, LanguagesAreNamedByTheirCodes)
{
    // Case and surrounding spaces are ignored, a region after "-" or "_" is cut off, and English
    // names become codes, which may have three letters. Empty stays empty, and an unknown name
    // such as "klingon" comes back as it is instead of being lost.
    const std::pair<const char*, const char*> cases[] = {
        {"ja", "ja"},      {"japanese", "ja"},     {"Japanese", "ja"},
        {" JA ", "ja"},    {"ja-JP", "ja"},        {"en_US", "en"},
        {"english", "en"}, {"cantonese", "yue"},   {"Haitian Creole", "ht"},
        {"", ""},          {"klingon", "klingon"},
    };
    for (const auto& [reported, code] : cases) {
        EXPECT_EQ(WhisperClient::languageCode(QString::fromUtf8(reported)),
                  QString::fromLatin1(code))
            << reported;
    }
}

} // namespace
} // namespace ql
