// FoundationModelsSummaryService against a stand-in engine on a loopback port.
#include "StandInEngine.h"
#include "TestUtil.h"

#include "summarykit/FoundationModelsSummaryService.h"
#include "summarykit/MeetingSummaryDraft.h"
#include "summarykit/SummaryKitModule.h"
#include "summarykit/SummaryPrompt.h"

#include "contracts/SummaryError.h"
#include "platform/languagemodel/ChatCompletion.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

using namespace ql;
using namespace std::chrono_literals;
using ql::test::StandInEngine;
using Reason = SummaryAvailability::UnavailableReason;

namespace {

// The last segment carries false in its final field, and the prompt expected below has no line for
// it. Keep one such segment here, or that filtering goes untested.
const QList<TranscriptSegment> kSegments{
    {QUuid::createUuid(), QUuid(), TranscriptSegment::Source::mic, 0, 2,
     QStringLiteral("来月のリリースは A 案で行きます"), true},
    {QUuid::createUuid(), QUuid(), TranscriptSegment::Source::system, 2, 4,
     QStringLiteral("見積は佐藤さんが 4 月 1 日までに"), true},
    {QUuid::createUuid(), QUuid(), TranscriptSegment::Source::system, 4, 5,
     QStringLiteral("えーと"), false},
};

// The action items hold the edge cases of the conversion: an assignee padded with spaces, an empty
// assignee, a date that parses and a due date that is words instead of a date.
const QString kAnswer = QStringLiteral(
    R"({"overview":"リリース方針を決めた。","decisions":["A 案で行く"],)"
    R"("actionItems":[{"title":"見積","assignee":" 佐藤 ","dueDateString":"2025-04-01"},)"
    R"({"title":"告知","assignee":"","dueDateString":"未定"}],)"
    R"("openQuestions":[],"reviewItems":["見積の確認"]})");

// The generation time cannot be known beforehand, so callers pass the document's own value back
// in. Equality with this document therefore says nothing about the time, which the first test
// bounds separately.
SummaryDocument expectedDocument(const QUuid& id, const QDateTime& generatedAt)
{
    SummaryDocument doc;
    doc.recordingID = id;
    doc.overview = QStringLiteral("リリース方針を決めた。");
    doc.decisions = {QStringLiteral("A 案で行く")};
    // Traced from `kAnswer`: " 佐藤 " is trimmed to "佐藤", "2025-04-01" becomes midnight UTC on that
    // day, and both the empty assignee and "未定" become nullopt instead of failing the answer.
    doc.actionItems = {
        {QStringLiteral("見積"), QStringLiteral("佐藤"),
         QDateTime(QDate(2025, 4, 1), QTime(0, 0), Qt::UTC)},
        {QStringLiteral("告知"), std::nullopt, std::nullopt},
    };
    doc.reviewItems = {QStringLiteral("見積の確認")};
    doc.generatedAt = generatedAt;
    // Full coverage is expected even though one of the three segments is not sent.
    doc.coverage = 1.0;
    return doc;
}

// Runs the call and hands back its SummaryError, so a test can compare it in one expression. A
// call that succeeds or throws something else is recorded as a test failure.
SummaryError summaryErrorOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const SummaryError& error) {
        return error;
    } catch (const std::exception& other) {
        // Control leaves the handler after this and reaches the failure below too, so a foreign
        // exception is reported with both messages.
        ADD_FAILURE() << "not a SummaryError: " << other.what();
    }
    ADD_FAILURE() << "no error";
    // The test has already failed here; this value just lets the caller's comparison go on.
    return SummaryError::generationFailed(QStringLiteral("<none>"));
}

// GoogleTest builds a new fixture for each test, so request counts start at zero. Services are
// locals of the test body and are gone before `m_engine` is destroyed.
class SummaryServiceTest : public ::testing::Test
{
protected:
    // Goes through `regenerate`, the call that takes a hint, and blocks for up to 20 s. Errors
    // from the generation are rethrown to the caller by the await.
    SummaryDocument generate(FoundationModelsSummaryService& service,
                             const std::optional<QString>& hint = std::nullopt)
    {
        return test::await(service.regenerate(kSegments, m_id, hint), 20s);
    }

    StandInEngine m_engine;
    QUuid m_id = QUuid::createUuid();
};

} // namespace

TEST_F(SummaryServiceTest, SendsInstructionsPromptAndSchemaAndReturnsTheDocument)
{
    m_engine.setChatHandler([](const auto&) { return StandInEngine::answerWithContent(kAnswer); });
    FoundationModelsSummaryService service(m_engine.model());
    const QDateTime before = QDateTime::currentDateTimeUtc();
    // The spaces around the hint are deliberate: the expected prompt keeps them, so trimming the
    // hint would break the comparison below.
    const SummaryDocument doc = generate(service, QStringLiteral(" 簡潔に "));
    const QDateTime after = QDateTime::currentDateTimeUtc();

    // The two clock readings taken around the call bracket the time stamp, all of them in UTC.
    EXPECT_GE(doc.generatedAt, before);
    EXPECT_LE(doc.generatedAt, after);
    EXPECT_EQ(doc, expectedDocument(m_id, doc.generatedAt));

    // Has to stop the test on failure, because `first()` on an empty list is undefined.
    ASSERT_EQ(m_engine.chatRequests().size(), 1);
    const auto& request = m_engine.chatRequests().first();
    const QJsonObject body = request.json();
    EXPECT_EQ(body.value("model").toString(), QStringLiteral("stand-in-model"));
    const QJsonArray messages = body.value("messages").toArray();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].toObject().value("role").toString(), QStringLiteral("system"));
    EXPECT_EQ(messages[0].toObject().value("content").toString(), summaryprompt::instructions());
    EXPECT_EQ(messages[1].toObject().value("role").toString(), QStringLiteral("user"));
    // Segments become "source: text" lines in transcript order. After the colon of the last line
    // come two spaces, one from the template and one from the hint.
    const QString prompt = QStringLiteral(
        "次の会議の文字起こしを構造化要約にしてください。\n\n--- 文字起こし開始 ---\n"
        "mic: 来月のリリースは A 案で行きます\nsystem: 見積は佐藤さんが 4 月 1 日までに\n"
        "--- 文字起こし終了 ---\n\n追加の指示:  簡潔に \n");
    // The same schema bytes are expected twice: at the end of the user message, behind the lead
    // text, and in the request's response format.
    const QByteArray schema = MeetingSummaryDraft::generationSchema().jsonSchema();
    EXPECT_EQ(messages[1].toObject().value("content").toString(),
              prompt + lm::kSchemaInPromptLead + QString::fromUtf8(schema));
    // The schema goes out as the structured-output format, keys in their declared order.
    const QByteArray format =
        QByteArray(
            R"("response_format":{"type":"json_schema","json_schema":{"name":"MeetingSummaryDraft","strict":true,"schema":)") +
        schema + QByteArray("}}");
    // Searched in the raw bytes because QJsonObject sorts its keys, so the parsed body could not
    // show the declared order.
    EXPECT_TRUE(request.body.contains(format));
    // Sampling is left to the engine; the answer's length is bounded.
    EXPECT_FALSE(body.contains("temperature"));
    // An answer that reaches this bound ends with finish reason "length", the case that the
    // failure tests answer with.
    EXPECT_EQ(body.value("max_tokens").toInt(), 2048);
}

TEST_F(SummaryServiceTest, AcceptsAStreamedAnswer)
{
    // The same text arrives as an event stream and must give the same document as the one-piece
    // reply, so callers need not know which form the engine chose.
    m_engine.setChatHandler([](const auto&) { return StandInEngine::streamedContent(kAnswer, 7); });
    FoundationModelsSummaryService service(m_engine.model());
    const SummaryDocument doc = generate(service);
    EXPECT_EQ(doc, expectedDocument(m_id, doc.generatedAt));
}

TEST_F(SummaryServiceTest, EachGenerationSendsOnlyItsOwnPrompt)
{
    m_engine.setChatHandler([](const auto&) { return StandInEngine::answerWithContent(kAnswer); });
    FoundationModelsSummaryService service(m_engine.model());
    // This first generation exists to leave something behind that the second request could wrongly
    // carry along.
    generate(service);
    const QList<TranscriptSegment> second{{QUuid::createUuid(), QUuid(),
                                           TranscriptSegment::Source::mic, 0, 1,
                                           QStringLiteral("別の会議"), true}};
    test::await(service.generate(second, QUuid::createUuid()), 20s);

    ASSERT_EQ(m_engine.chatRequests().size(), 2);
    const QJsonArray messages = m_engine.chatRequests()[1].json().value("messages").toArray();
    ASSERT_EQ(messages.size(), 2);
    const QString user = messages[1].toObject().value("content").toString();
    EXPECT_TRUE(user.contains(QStringLiteral("mic: 別の会議")));
    EXPECT_FALSE(user.contains(QStringLiteral("来月のリリース")));
    // An earlier exchange would show up as a message with the role "assistant", so the raw body is
    // searched for that word.
    EXPECT_FALSE(m_engine.chatRequests()[1].body.contains("assistant"));
    // Both generations ran on one session, so keeping the prompts apart does not depend on making
    // a new session for each recording.
    EXPECT_EQ(service.sessionsMade(), 1u);
}

namespace {

// One way for the engine to fail, the error it must turn into, and what it does to the session
// that was in use.
struct FailureCase
{
    const char* name;
    // A function, so that the reply is built when the request arrives and a row can adjust its
    // parts first.
    std::function<StandInEngine::Reply()> reply;
    std::function<void(const SummaryError&)> check;
    // True means that the next good generation makes a second session; false means that it goes on
    // with the first.
    bool dropsSession;
};

// Compares the whole error, including its message and engine fault, where the rows that call
// `e.kind()` check selected parts.
void expectError(const SummaryError& actual, const SummaryError& expected)
{
    EXPECT_EQ(actual, expected) << actual.describe().toStdString();
}

} // namespace

TEST_F(SummaryServiceTest, EngineFailuresBecomeTheDocumentedErrors)
{
    using R = StandInEngine::Reply;
    // Rows are told apart by status, body and finish reason. In this table the session is kept for
    // the plain HTTP failures 500 and 302 and for the dropped connection; the other rows replace
    // it.
    const FailureCase cases[] = {
        {"context full",
         [] {
             // The error has its own kind, and the expected value carries none of the engine's
             // wording.
             return StandInEngine::errorReply(
                 400,
                 R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})");
         },
         [](const SummaryError& e) { expectError(e, SummaryError::contextWindowExceeded()); },
         true},
        {"answer that never finished",
         [] {
             // The text stops inside a string, so it could not be parsed either; the finish reason
             // "length" decides, and the user hears about the limit instead of bad JSON.
             return StandInEngine::answerWithContent(QStringLiteral("{\"overview\":\"途"),
                                                     "length");
         },
         [](const SummaryError& e) {
             expectError(e, SummaryError::generationFailed(
                                "The answer did not finish within its length limit. — " +
                                instructModelAdvice()));
         },
         true},
        {"malformed answer",
         [] { return StandInEngine::answerWithContent(QStringLiteral("了解しました。")); },
         [](const SummaryError& e) {
             // Just the start of the message is compared, which leaves the details after it free
             // to change.
             EXPECT_EQ(e.kind(), SummaryError::Kind::decodingFailed);
             EXPECT_TRUE(e.message().startsWith("The generated text is not one JSON object"))
                 << e.message().toStdString();
         },
         true},
        {"non-conforming answer",
         [] { return StandInEngine::answerWithContent(QStringLiteral(R"({"overview":"x"})")); },
         [](const SummaryError& e) {
             // This one is valid JSON, so it gets past parsing and fails on its fields. Four lists
             // are missing and the error names `decisions`, the first after the overview in
             // `kAnswer`.
             expectError(e, SummaryError::decodingFailed(
                                "MeetingSummaryDraft.decisions: expected the list, which is "
                                "missing — " +
                                instructModelAdvice()));
         },
         true},
        {"rate limited",
         [] { return StandInEngine::errorReply(429, R"({"error":{"message":"too busy"}})"); },
         [](const SummaryError& e) { expectError(e, SummaryError::generationFailed("too busy")); },
         true},
        {"refusal",
         [] {
             // The content is null and the finish reason is an ordinary "stop", so the `refusal`
             // field is the sole sign of failure. Its text becomes the error message unchanged.
             R r;
             r.body =
                 R"({"choices":[{"message":{"content":null,"refusal":"お答えできません"},"finish_reason":"stop"}]})";
             return r;
         },
         [](const SummaryError& e) {
             expectError(e, SummaryError::generationFailed(QStringLiteral("お答えできません")));
         },
         true},
        {"model loading",
         [] { return StandInEngine::errorReply(503, R"({"error":{"message":"Loading model"}})"); },
         [](const SummaryError& e) {
             // A 503 for a model that is still loading counts as unavailability, unlike the 500
             // below, which is reported as a failed generation.
             expectError(e, SummaryError::notAvailable(Reason::modelNotReady));
         },
         true},
        {"server error",
         [] { return StandInEngine::errorReply(500, R"({"error":{"message":"boom"}})"); },
         [](const SummaryError& e) {
             // Here the message gets an "HTTP 500: " prefix and the fault `httpStatus`, while the
             // 429 row expects the engine's bare text and no explicit fault.
             expectError(e,
                         SummaryError::generationFailed("HTTP 500: boom", EngineFault::httpStatus));
         },
         false},
        {"redirect elsewhere is not followed",
         [] {
             // The target lies in a range reserved for documentation. Had the redirect been
             // followed, the error could not be the 302 itself with the body "moved".
             R r = StandInEngine::errorReply(302, "moved");
             r.extraHeaders = {"Location: http://192.0.2.1/v1/chat/completions"};
             return r;
         },
         [](const SummaryError& e) {
             expectError(
                 e, SummaryError::generationFailed("HTTP 302: moved", EngineFault::httpStatus));
         },
         false},
        {"connection dropped mid-answer",
         [] {
             // The answer is a good one, so the lost connection is the single cause of failure.
             // The message opens with the engine's address, whose port differs from run to run.
             R r = StandInEngine::answerWithContent(kAnswer);
             r.mode = R::Mode::dropMidBody;
             return r;
         },
         [](const SummaryError& e) {
             EXPECT_EQ(e.kind(), SummaryError::Kind::generationFailed);
             EXPECT_TRUE(e.message().startsWith("http://127.0.0.1:")) << e.message().toStdString();
             EXPECT_EQ(e.engineFault(), EngineFault::unreachable) << "the engine went away";
         },
         false},
    };
    // Each row runs three generations on one service: a good one, the failing one and another good
    // one. The last also proves that the service recovers.
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        StandInEngine engine;
        FoundationModelsSummaryService service(engine.model());
        engine.setChatHandler(
            [](const auto&) { return StandInEngine::answerWithContent(kAnswer); });
        // Sets the baseline of one session; without it, a count of one at the end could not show
        // that the session was kept.
        test::await(service.generate(kSegments, m_id), 20s);
        ASSERT_EQ(service.sessionsMade(), 1u);

        // The handler refers to the row instead of copying it, which holds because the engine
        // lives no longer than this pass of the loop.
        engine.setChatHandler([&](const auto&) { return c.reply(); });
        c.check(summaryErrorOf([&] { test::await(service.generate(kSegments, m_id), 20s); }));

        engine.setChatHandler(
            [](const auto&) { return StandInEngine::answerWithContent(kAnswer); });
        test::await(service.generate(kSegments, m_id), 20s);
        // A dropped session gives 1 + 1 = 2; a kept one serves all three generations and the count
        // stays at 1.
        EXPECT_EQ(service.sessionsMade(), c.dropsSession ? 2u : 1u);
    }
}

TEST_F(SummaryServiceTest, AStalledConnectionIsAbandoned)
{
    m_engine.setChatHandler([](const auto&) { return StandInEngine::hanging(); });
    // The argument is the longest silence allowed, and the 400 ms return in the message as "0.4
    // s".
    FoundationModelsSummaryService service(m_engine.model(400ms));
    const SummaryError error = summaryErrorOf([&] { generate(service); });
    EXPECT_EQ(error.kind(), SummaryError::Kind::generationFailed);
    EXPECT_TRUE(error.message().contains("sent nothing for 0.4 s"))
        << error.message().toStdString();
}

// The answer as an event stream sent in `pieces` parts, one every `interval`.
StandInEngine::Reply trickled(int pieces, std::chrono::milliseconds interval)
{
    // Builds the complete stream first; the fields set afterwards change just how it is paced.
    // Total sending time is roughly `pieces` times `interval`.
    StandInEngine::Reply r = StandInEngine::streamedContent(kAnswer, pieces - 1);
    r.mode = StandInEngine::Reply::Mode::trickle;
    r.pieces = pieces;
    r.interval = interval;
    return r;
}

TEST_F(SummaryServiceTest, TheNoProgressLimitCountsFromTheLastByte)
{
    // Eight pieces 150 ms apart: 1.2 s in all, never 400 ms without a byte.
    m_engine.setChatHandler([](const auto&) { return trickled(8, 150ms); });
    // A limit counted from the start of the request would expire at 400 ms, long before the stream
    // ends. Counted from the last byte, it sees gaps of 150 ms and never fires.
    FoundationModelsSummaryService service(m_engine.model(400ms));
    QElapsedTimer clock;
    clock.start();
    const SummaryDocument doc = generate(service);
    // Proves that the answer really came slowly. Even if the first piece goes out at once, seven
    // gaps of 150 ms make 1050 ms, just above this bound.
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(doc, expectedDocument(m_id, doc.generatedAt));
}

TEST_F(SummaryServiceTest, AGenerationThatNeverEndsFailsAtItsOverallLimit)
{
    // A byte every 150 ms for 6 s: never stalled, but past the 1 s the generation is given.
    m_engine.setChatHandler([](const auto&) { return trickled(40, 150ms); });
    // The second argument limits the generation as a whole. The 400 ms limit on silence cannot
    // fire with a byte every 150 ms, so the overall limit is the one tested.
    FoundationModelsSummaryService service(m_engine.model(400ms, 1s));
    QElapsedTimer clock;
    clock.start();
    const SummaryError error = summaryErrorOf([&] { generate(service); });
    // Well under the 6 s that the stream would take, with room for a slow machine above the 1 s
    // limit.
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_EQ(error.kind(), SummaryError::Kind::generationFailed);
    // The wording differs from that of a stall, which shows which of the two limits ended the
    // generation.
    EXPECT_TRUE(error.message().contains("did not answer within 1000 ms"))
        << error.message().toStdString();
}

TEST_F(SummaryServiceTest, CancellingAbortsTheRequest)
{
    m_engine.setChatHandler([](const auto&) { return StandInEngine::hanging(); });
    FoundationModelsSummaryService service(m_engine.model());

    // Through a stop token: the future reports the cancellation.
    std::stop_source stop;
    auto future = service.regenerate(kSegments, m_id, std::nullopt, stop.get_token());
    // Waits until the engine holds the request, so that the stop aborts one in flight and not one
    // that was never sent.
    ASSERT_TRUE(test::waitUntil([&] { return m_engine.chatRequests().size() == 1; }));
    stop.request_stop();
    expectError(summaryErrorOf([&] { test::await(future, 5s); }), SummaryError::cancelled());
    // Seen from the engine's side: the connection must really close, not just the future finish.
    // The count adds up over the test, which is why the second cancellation waits for 2.
    EXPECT_TRUE(test::waitUntil([&] { return m_engine.abandonedByClient() >= 1; }, 5s));

    // Through the future: the engine sees the connection closed and the service goes on.
    auto cancelledFuture = service.generate(kSegments, m_id);
    ASSERT_TRUE(test::waitUntil([&] { return m_engine.chatRequests().size() == 2; }));
    // A cancelled future has no result or error to wait for, so the effect is checked through the
    // engine alone.
    cancelledFuture.cancel();
    EXPECT_TRUE(test::waitUntil([&] { return m_engine.abandonedByClient() >= 2; }, 5s));
    // Replaced before the next call, which would otherwise be left hanging like the first two.
    m_engine.setChatHandler([](const auto&) { return StandInEngine::answerWithContent(kAnswer); });
    EXPECT_EQ(generate(service).recordingID, m_id);
    EXPECT_EQ(service.sessionsMade(), 1u); // cancellation keeps the session
}

TEST_F(SummaryServiceTest, CancellingARecordingFreesTheQueueForTheNextOne)
{
    // A deleted recording's minutes: the engine never answers its request.
    m_engine.setChatHandler([](const auto&) { return StandInEngine::hanging(); });
    FoundationModelsSummaryService service(m_engine.model());
    const QUuid deleted = QUuid::createUuid();
    // The queue is built in a fixed order: one generation running, a second for the same recording
    // behind it, and then one for another recording.
    auto running = service.generate(kSegments, deleted);
    ASSERT_TRUE(test::waitUntil([&] { return m_engine.chatRequests().size() == 1; }));
    auto queuedSame = service.regenerate(kSegments, deleted, QStringLiteral("短く"));
    auto next = service.generate(kSegments, m_id);

    // Switched before the cancellation, because `next` may be sent as soon as the queue is free.
    // The running request has already been given its hanging reply.
    m_engine.setChatHandler([](const auto&) { return StandInEngine::answerWithContent(kAnswer); });
    service.cancel(QUuid::createUuid()); // another recording: nothing happens
    EXPECT_FALSE(running.isFinished());
    // One call has to end both generations of this recording, the one in flight and the one still
    // waiting.
    service.cancel(deleted);
    expectError(summaryErrorOf([&] { test::await(running, 5s); }), SummaryError::cancelled());
    EXPECT_TRUE(test::waitUntil([&] { return m_engine.abandonedByClient() >= 1; }, 5s))
        << "the engine saw its request closed";
    expectError(summaryErrorOf([&] { test::await(queuedSame, 5s); }), SummaryError::cancelled());
    EXPECT_EQ(test::await(next, 20s).recordingID, m_id);
    // The two requests are those of `running` and `next`; `queuedSame` was dropped before it was
    // sent.
    EXPECT_EQ(m_engine.chatRequests().size(), 2) << "the dropped generation never reached it";
    EXPECT_EQ(generate(service).recordingID, m_id);
    // Cancelling affects the generations that exist at that moment and leaves no lasting mark on
    // the recording's id.
    EXPECT_EQ(test::await(service.generate(kSegments, deleted), 20s).recordingID, deleted)
        << "a later generation of the same recording runs";
}

TEST_F(SummaryServiceTest, AvailabilityAnswersWhileAGenerationRuns)
{
    m_engine.setChatHandler([](const auto&) { return StandInEngine::hanging(); });
    // Held by pointer so that the test can destroy the service while a generation is still
    // running.
    auto service = std::make_unique<FoundationModelsSummaryService>(m_engine.model());
    auto running = service->generate(kSegments, m_id);
    ASSERT_TRUE(test::waitUntil([&] { return m_engine.chatRequests().size() == 1; }));
    EXPECT_EQ(test::await(service->availability(), 2s), SummaryAvailability::available());
    // Some engines (llama-cpp-python) answer no probe until their generation ends; the engine
    // that is generating for us is available all the same.
    m_engine.setModels({});
    EXPECT_EQ(test::await(service->availability(), 2s), SummaryAvailability::available());
    // Destroying the service aborts the running generation instead of waiting for the engine,
    // and fails the one still queued behind it.
    auto queued = service->generate(kSegments, m_id);
    // Both futures must be finished by the time the destructor returns, so the checks that follow
    // do not wait. A caller holding one is never left hanging.
    service.reset();
    EXPECT_TRUE(running.isFinished());
    ASSERT_TRUE(queued.isFinished());
    try {
        test::await(queued, 1s);
        ADD_FAILURE() << "a queued generation survived the service";
    } catch (const PlatformError& error) {
        // The queued generation ends with a PlatformError, not a SummaryError, so code that awaits
        // these futures has to expect both types.
        EXPECT_EQ(error.message(), QStringLiteral("The service was shut down."));
    }
}

TEST_F(SummaryServiceTest, EngineStatusNamesTheReachableEngineThenTheOneThatAnswered)
{
    using State = SummaryEngineStatus::State;
    // A port with no listener; placed first in the list below, it shows that a dead endpoint is
    // passed over.
    const lm::Endpoint nothing{QHostAddress(QHostAddress::LocalHost), test::unusedLoopbackPort()};
    StandInEngine ollama;
    ollama.setModels({QStringLiteral("qwen2.5:0.5b")});
    // The engine's name is worked out from the owner in its model list: "library" is shown as
    // Ollama, and "me" as llama-cpp-python.
    ollama.setOwner(QStringLiteral("library"));
    m_engine.setModels({QStringLiteral("gemma-3-270m-q4_k_m")});
    m_engine.setOwner(QStringLiteral("me"));
    m_engine.setChatHandler([](const auto&) { return StandInEngine::answerWithContent(kAnswer); });
    lm::SystemLanguageModel::Options options;
    options.endpoints = {nothing,
                         lm::Endpoint{QHostAddress(QHostAddress::LocalHost), m_engine.port()}};
    FoundationModelsSummaryService service(
        std::make_shared<const lm::SystemLanguageModel>(options));
    // Filled by position: state, engine name, model and endpoint.
    const SummaryEngineStatus gemma{State::reachable, QStringLiteral("llama-cpp-python"),
                                    QStringLiteral("gemma-3-270m-q4_k_m"), m_engine.endpointText()};
    EXPECT_EQ(test::await(service.engineStatus(), 2s), gemma)
        << "before any generation: the first engine that answers a probe";
    EXPECT_TRUE(m_engine.chatRequests().isEmpty()) << "asking generates nothing";

    generate(service);
    // A finished generation changes the state and nothing else; name, model and endpoint stay as
    // the probe found them.
    SummaryEngineStatus answered = gemma;
    answered.state = State::answeredLast;
    EXPECT_EQ(test::await(service.engineStatus(), 2s), answered);
    // The engine that made the latest minutes stays named while it lists nothing (busy or gone).
    m_engine.setModels({});
    EXPECT_EQ(test::await(service.engineStatus(), 2s), answered);

    // A service without a generation of its own reports what a probe finds, whatever other
    // services have done.
    FoundationModelsSummaryService fresh(ollama.model());
    EXPECT_EQ(test::await(fresh.engineStatus(), 2s),
              (SummaryEngineStatus{State::reachable, QStringLiteral("Ollama"),
                                   QStringLiteral("qwen2.5:0.5b"), ollama.endpointText()}));
    lm::SystemLanguageModel::Options none;
    none.endpoints = {nothing};
    FoundationModelsSummaryService alone(std::make_shared<const lm::SystemLanguageModel>(none));
    // With no engine, the name, model and endpoint must all be empty.
    EXPECT_EQ(test::await(alone.engineStatus(), 2s),
              (SummaryEngineStatus{State::noEngine, {}, {}, {}}));
}

TEST_F(SummaryServiceTest, EngineStatusDuringTheFirstGenerationNamesItsEngineAsBusy)
{
    // llama-cpp-python answers no probe while it generates; the engine asked is named, at work.
    m_engine.setChatHandler([](const auto&) { return StandInEngine::hanging(); });
    auto service = std::make_unique<FoundationModelsSummaryService>(m_engine.model());
    auto running = service->generate(kSegments, m_id);
    ASSERT_TRUE(test::waitUntil([&] { return m_engine.chatRequests().size() == 1; }));
    // Emptied only after the request has arrived, since a generation does not start on an engine
    // that lists no model and cannot prove one.
    m_engine.setModels({});
    // The name is the general one, because this test sets no owner that would identify the engine.
    EXPECT_EQ(test::await(service->engineStatus(), 2s),
              (SummaryEngineStatus{SummaryEngineStatus::State::busy,
                                   QStringLiteral("OpenAI-compatible engine"),
                                   QStringLiteral("stand-in-model"), m_engine.endpointText()}));
    // Ends the hanging generation; its future must be finished as soon as the service is gone.
    service.reset();
    EXPECT_TRUE(running.isFinished());
}

TEST(SummaryServiceUnavailable, NothingListeningMeansModelNotReadyAndNoSession)
{
    lm::SystemLanguageModel::Options options;
    options.endpoints = {
        lm::Endpoint{QHostAddress(QHostAddress::LocalHost), test::unusedLoopbackPort()}};
    FoundationModelsSummaryService service(
        std::make_shared<const lm::SystemLanguageModel>(options));
    // The short wait is part of the check: finding nobody there has to be quick.
    EXPECT_EQ(test::await(service.availability(), 1s),
              SummaryAvailability::unavailable(Reason::modelNotReady));
    expectError(
        summaryErrorOf([&] { test::await(service.generate(kSegments, QUuid::createUuid()), 5s); }),
        SummaryError::notAvailable(Reason::modelNotReady));
    // The failure comes before a session is made, so an absent engine leaves nothing behind to
    // drop later.
    EXPECT_EQ(service.sessionsMade(), 0u);
}

TEST(SummaryServiceUnavailable, AnEngineWithoutModelsGetsNoGenerationRequest)
{
    // Lists nothing and fails the one-token completion that would prove it anyway.
    StandInEngine engine;
    engine.setModels({});
    FoundationModelsSummaryService service(engine.model());
    EXPECT_EQ(test::await(service.availability(), 1s),
              SummaryAvailability::unavailable(Reason::modelNotReady));
    expectError(
        summaryErrorOf([&] { test::await(service.generate(kSegments, QUuid::createUuid()), 5s); }),
        SummaryError::notAvailable(Reason::modelNotReady));
    // The availability check and the generation each ask for the models again, so an earlier "no"
    // is not simply reused.
    EXPECT_GE(engine.modelRequests(), 2);
    for (const auto& request : engine.chatRequests()) {
        // A real generation would carry 2048 here. The loop also passes if there were no chat
        // requests at all.
        EXPECT_EQ(request.json().value("max_tokens").toInt(), 1) << "only the one-token proof";
    }
    EXPECT_EQ(service.sessionsMade(), 0u);
}

TEST(SummaryServiceUnavailable, ASilentListenerDoesNotHoldUpAvailability)
{
    // Accepts connections but never answers; the next endpoint is the working one.
    QTcpServer silent;
    // Port 0 lets the system pick a free one. The system completes incoming connections for a
    // listening socket, so the client connects and then hears nothing.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    StandInEngine engine;
    lm::SystemLanguageModel::Options options;
    // The silent endpoint comes first on purpose; in the other order the working engine could
    // answer before the silent one mattered.
    options.endpoints = {lm::Endpoint{QHostAddress(QHostAddress::LocalHost), silent.serverPort()},
                         lm::Endpoint{QHostAddress(QHostAddress::LocalHost), engine.port()}};
    FoundationModelsSummaryService service(
        std::make_shared<const lm::SystemLanguageModel>(options));
    // The 1 s limit is the real test: waiting out the silent listener must not use it up.
    EXPECT_EQ(test::await(service.availability(), 1s), SummaryAvailability::available());
}

TEST(SummaryKitModule, MakesAServiceThatProbesTheConfiguredEndpoints)
{
    StandInEngine engine;
    // Entries may be separated by commas, spaces or both, and the working engine comes last, so
    // the ones before it must not stop the search.
    qputenv("QL_LLM_ENDPOINTS",
            ("192.0.2.1:8080, localhost:8080 " + engine.endpointText()).toUtf8());
    auto service = SummaryKitModule::makeService();
    EXPECT_EQ(test::await(service->availability(), 1s), SummaryAvailability::available());
    // The earlier service is left alone, and a new one is made to pick up the changed value.
    qputenv("QL_LLM_ENDPOINTS", "192.0.2.1:8080");
    auto refusing = SummaryKitModule::makeService();
    EXPECT_EQ(test::await(refusing->availability(), 1s),
              SummaryAvailability::unavailable(Reason::modelNotReady));
    // The environment belongs to the whole process, so a value left here would reach later tests
    // that make a service through the module.
    qunsetenv("QL_LLM_ENDPOINTS");
}
