// The local language-model layer: its endpoints, engine discovery and the reading of engine
// answers.
#include "StandInEngine.h"
#include "TestUtil.h"

#include "contracts/SerialExecutor.h"
#include "platform/languagemodel/ChatCompletion.h"
#include "platform/languagemodel/GenerationError.h"
#include "platform/languagemodel/SystemLanguageModel.h"
#include "platform/loopback/LoopbackHttp.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace ql;
using namespace ql::lm;
using namespace std::chrono_literals;
using ql::test::StandInEngine;

TEST(LoopbackRule, DefaultEndpointsAreTheThreeWellKnownPorts)
{
    // A list in this variable would replace the defaults, so it has to be gone before they are
    // read.
    qunsetenv("QL_LLM_ENDPOINTS");
    const auto options = SystemLanguageModel::defaultOptions();
    // The order is checked along with the ports, since the first endpoint with a model wins.
    ASSERT_EQ(options.endpoints.size(), 3);
    EXPECT_EQ(options.endpoints[0].url({}), QUrl("http://127.0.0.1:8080"));
    EXPECT_EQ(options.endpoints[1].url({}), QUrl("http://127.0.0.1:11434"));
    EXPECT_EQ(options.endpoints[2].url({}), QUrl("http://127.0.0.1:1234"));
    EXPECT_EQ(options.probeTimeout, 300ms);
}

TEST(SystemLanguageModel, UsesTheFirstEndpointThatListsAModel)
{
    // This engine answers but lists no model, which has to be passed over just like a port where
    // nothing listens.
    StandInEngine empty;
    empty.setModels({});
    StandInEngine second;
    second.setModels({QStringLiteral("qwen2.5-7b-instruct"), QStringLiteral("other")});
    // This engine is never meant to be asked. It is there to show that the search stops at the
    // second one.
    StandInEngine third;
    SystemLanguageModel::Options options;
    // The order runs from nobody listening, through an answer without models, to an engine with
    // two models, and then to one more behind it.
    options.endpoints = {
        Endpoint{QHostAddress(QHostAddress::LocalHost), test::unusedLoopbackPort()},
        Endpoint{QHostAddress(QHostAddress::LocalHost), empty.port()},
        Endpoint{QHostAddress(QHostAddress::LocalHost), second.port()},
        Endpoint{QHostAddress(QHostAddress::LocalHost), third.port()}};
    SystemLanguageModel model(options);
    SerialExecutor worker(QStringLiteral("probe-test"));
    // The probe is submitted to the worker and the test waits for its result, so `model` and the
    // engines are still alive while the lambda uses them by reference.
    const auto engine = test::await(worker.submit([&] { return model.findEngine(); }));
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(engine->endpoint.port, second.port());
    // Of the two models listed, the first is taken.
    EXPECT_EQ(engine->modelID, QStringLiteral("qwen2.5-7b-instruct"));
    EXPECT_EQ(third.modelRequests(), 0);
}

namespace {

// Most cases answer in JSON, so that is the default content type. The cases about event streams
// and HTML pass their own.
HttpResponse response(int status, QByteArray body, QByteArray contentType = "application/json")
{
    return HttpResponse{status, std::move(contentType), std::move(body)};
}

} // namespace

TEST(ChatAnswer, ReadsTheGeneratedObjectFromEveryAnswerShape)
{
    const QJsonObject expected{{"overview", QStringLiteral("概要")}};
    // In each case the object is text inside "content", which is why its quotes are escaped twice.
    // The second case wraps it in a Markdown fence that has to come off. The third splits it into
    // `{"overview":` and `"概要"}`, which parse only once joined, and has an empty content type, so
    // the stream must be recognised from its body.
    const struct
    {
        const char* name;
        HttpResponse answer;
    } cases[] = {
        {"json body",
         response(
             200,
             R"({"choices":[{"message":{"content":"{\"overview\":\"概要\"}"},"finish_reason":"stop"}]})")},
        {"code fence", response(200, "{\"choices\":[{\"message\":{\"content\":\"```json\\n{"
                                     "\\\"overview\\\":\\\"概要\\\"}\\n```\"}}]}")},
        {"event stream without content type",
         response(200,
                  "data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"overview\\\":\"}}]}\n\n"
                  "data: "
                  "{\"choices\":[{\"delta\":{\"content\":\"\\\"概要\\\"}\"},\"finish_reason\":"
                  "\"stop\"}]}\n\n"
                  "data: [DONE]\n\n",
                  "")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(generatedContent(c.answer), expected) << c.name;
    }
}

TEST(ChatAnswer, EngineErrorsMapToGenerationErrors)
{
    using K = GenerationError::Kind;
    // The HTTP status alone does not decide the kind: a context that is too long arrives as 500
    // from one engine and 400 from another, and the "slots busy" error sits inside a stream with
    // status 200. Where the engine sent a message, it becomes the description unchanged. The last
    // two cases have no such message and get a text of the reader's own.
    const struct
    {
        const char* name;
        HttpResponse answer;
        K kind;
        const char* description;
    } cases[] = {
        {"llama.cpp batch too small",
         response(
             500,
             R"({"error":{"code":500,"message":"input is too large to process. increase the physical batch size"}})"),
         K::exceededContextWindowSize,
         "input is too large to process. increase the physical batch size"},
        {"openai style code",
         response(400, R"({"error":{"message":"too long","code":"context_length_exceeded"}})"),
         K::exceededContextWindowSize, "too long"},
        {"ollama style string", response(404, R"({"error":"model \"x\" not found"})"),
         K::assetsUnavailable, "model \"x\" not found"},
        {"error event mid-stream",
         response(200, "data: {\"error\":{\"code\":429,\"message\":\"slots busy\"}}\n\n",
                  "text/event-stream"),
         K::rateLimited, "slots busy"},
        {"content filter",
         response(200,
                  R"({"choices":[{"message":{"content":""},"finish_reason":"content_filter"}]})"),
         K::guardrailViolation, "The engine's content filter stopped the answer."},
        {"array instead of object", response(200, R"({"choices":[{"message":{"content":"[1]"}}]})"),
         K::decodingFailure, "The generated text is not one JSON object (not an object): [1]"},
    };
    for (const auto& c : cases) {
        try {
            // Only the exception matters here, so the result is dropped. An exception of another
            // type would leave the loop and fail the test.
            generatedContent(c.answer);
            ADD_FAILURE() << "accepted " << c.name;
        } catch (const GenerationError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_EQ(error.debugDescription(), QString::fromUtf8(c.description)) << c.name;
        }
    }
    // A proxy's error page says nothing about the generation, so it has to surface as
    // PlatformError with the status and body in its message. The GenerationError handler comes
    // first so that the wrong type gets its own failure text.
    try {
        generatedContent(response(502, "<html>bad gateway</html>", "text/html"));
        ADD_FAILURE() << "accepted a 502";
    } catch (const GenerationError&) {
        ADD_FAILURE() << "a plain HTTP failure is no generation error";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("HTTP 502: <html>bad gateway</html>"));
    }
}

TEST(ChatRequest, SendsOnlyTheOptionsThatAreSet)
{
    GenerationSchema schema{QStringLiteral("T"), QStringLiteral("d"), {}};
    // No option is set and the schema is kept out of the prompt (the `false`), so the user message
    // must be exactly "p".
    const QByteArray unset = chatRequestBody(EngineFamily::openAICompatible, "m", "i", "p", schema,
                                             false, GenerationOptions{});
    const QJsonObject plain = QJsonDocument::fromJson(unset).object();
    // An option that is not set has to be absent, not sent as 0 or null, so that the engine's own
    // default applies.
    EXPECT_FALSE(plain.contains("temperature"));
    EXPECT_FALSE(plain.contains("max_tokens"));
    EXPECT_EQ(plain.value("stream").toBool(), true);
    // The first message holds the instructions and the second the prompt.
    EXPECT_EQ(plain.value("messages").toArray()[1].toObject().value("content").toString(), "p");

    const QJsonObject set =
        QJsonDocument::fromJson(chatRequestBody(EngineFamily::llamaCppPython, "m", "i", "p", schema,
                                                false, GenerationOptions{0.25, 512}))
            .object();
    // 0.25 has an exact binary form, so it comes back from the JSON text unchanged and can be
    // compared with ==.
    EXPECT_EQ(set.value("temperature").toDouble(), 0.25);
    EXPECT_EQ(set.value("max_tokens").toInt(), 512);
}

TEST(ChatRequest, EachEngineFamilyGetsTheSchemaInItsDocumentedForm)
{
    const GenerationSchema schema{QStringLiteral("Draft"),
                                  QStringLiteral("d"),
                                  {{QStringLiteral("overview"), QStringLiteral("概要")}}};
    // The same schema text goes into the expected bodies below, so this test checks where the
    // schema is placed, not how it is written.
    const QByteArray schemaText = schema.jsonSchema();
    // llama.cpp's servers: a "json_object" format carrying "schema" (llama-cpp-python accepts no
    // other type); Ollama's and LM Studio's OpenAI endpoints: OpenAI's "json_schema" form, whose
    // "schema" Ollama passes on as its own "format".
    const QByteArray llamaForm = R"({"type":"json_object","schema":)" + schemaText + "}";
    const QByteArray openAIForm =
        R"({"type":"json_schema","json_schema":{"name":"Draft","strict":true,"schema":)" +
        schemaText + "}}";
    const struct
    {
        EngineFamily family;
        QByteArray format;
    } cases[] = {
        {EngineFamily::llamaCppServer, llamaForm},    {EngineFamily::llamaCppPython, llamaForm},
        {EngineFamily::ollama, openAIForm},           {EngineFamily::lmStudio, openAIForm},
        {EngineFamily::openAICompatible, openAIForm},
    };
    // The loop passes `true`, so the schema travels twice: in "response_format" and at the end of
    // the user message.
    for (const auto& c : cases) {
        const QByteArray body =
            chatRequestBody(c.family, "gemma", "指示", "本文", schema, true, GenerationOptions{});
        // The lead and the schema follow the user's text directly, with nothing in between.
        const QString schemaInPrompt = QStringLiteral("本文") + kSchemaInPromptLead + schemaText;
        // The body is compared byte by byte, so a change in key order or spacing fails as well. In
        // the message the schema sits inside a JSON string and needs jsonQuoted(), while in the
        // format it is inserted as plain JSON. With empty options, neither "temperature" nor
        // "max_tokens" appears.
        const QByteArray expected =
            R"({"model":"gemma","messages":[{"content":"指示","role":"system"},{"content":)" +
            jsonQuoted(schemaInPrompt) + R"(,"role":"user"}],"response_format":)" + c.format +
            R"(,"stream":true})";
        EXPECT_EQ(body, expected) << familyName(c.family).toStdString();
    }
}

TEST(SystemLanguageModel, RecognisesTheEngineFamilyByTheOwnerItsListingNames)
{
    // An empty owner and one that is not known ("vllm") both fall back to the general OpenAI form,
    // so an unfamiliar engine can still be used.
    const struct
    {
        const char* owner;
        EngineFamily family;
    } cases[] = {
        {"llamacpp", EngineFamily::llamaCppServer}, {"me", EngineFamily::llamaCppPython},
        {"library", EngineFamily::ollama},          {"organization_owner", EngineFamily::lmStudio},
        {"", EngineFamily::openAICompatible},       {"vllm", EngineFamily::openAICompatible},
    };
    SerialExecutor worker(QStringLiteral("probe-test"));
    for (const auto& c : cases) {
        // Each case gets its own engine, so no answer from an earlier owner can carry over.
        StandInEngine engine;
        engine.setOwner(QString::fromUtf8(c.owner));
        const auto found = test::await(worker.submit([&] { return engine.model()->findEngine(); }));
        ASSERT_TRUE(found.has_value()) << c.owner;
        EXPECT_EQ(found->family, c.family) << c.owner;
    }
}

// The cases share two environment variables and build on one another, so their order counts: first
// the engine's URL alone, then URLs that repeat a default or are refused, and at last both
// variables together.
TEST(SystemLanguageModel, TheStartedEngineIsProbedFirstUnlessEndpointsAreListed)
{
    qunsetenv("QL_LLM_ENDPOINTS");
    qputenv("QL_LLM_ENGINE_URL", "http://127.0.0.1:41234");
    auto endpoints = SystemLanguageModel::defaultOptions().endpoints;
    // The engine's URL comes in front of the three default ports, which makes four.
    ASSERT_EQ(endpoints.size(), 4);
    EXPECT_EQ(endpoints[0].url({}), QUrl("http://127.0.0.1:41234"));
    EXPECT_EQ(endpoints[1].url({}), QUrl("http://127.0.0.1:8080"));

    // This URL differs from the first default only by its trailing slash, so the comparison must
    // look past that to keep the list at three.
    qputenv("QL_LLM_ENGINE_URL", "http://127.0.0.1:8080/");
    endpoints = SystemLanguageModel::defaultOptions().endpoints;
    ASSERT_EQ(endpoints.size(), 3) << "a well-known port is not probed twice";
    EXPECT_EQ(endpoints[0].url({}), QUrl("http://127.0.0.1:8080"));

    // An address outside loopback, a host name in place of an address, and a text without a
    // scheme. Each is left out without an error, and the three defaults remain.
    for (const char* refused : {"http://192.0.2.1:8080", "http://localhost:8080", "127.0.0.1:9"}) {
        qputenv("QL_LLM_ENGINE_URL", refused);
        EXPECT_EQ(SystemLanguageModel::defaultOptions().endpoints.size(), 3) << refused;
    }

    qputenv("QL_LLM_ENGINE_URL", "http://127.0.0.1:41234");
    // With both variables set, the listed endpoints replace the engine's URL as well as the
    // defaults, so one entry is left.
    qputenv("QL_LLM_ENDPOINTS", "127.0.0.1:5000");
    endpoints = SystemLanguageModel::defaultOptions().endpoints;
    ASSERT_EQ(endpoints.size(), 1);
    EXPECT_EQ(endpoints[0].port, 5000);
    // The environment belongs to the whole process, so both variables are removed for the tests
    // that run after this one.
    qunsetenv("QL_LLM_ENDPOINTS");
    qunsetenv("QL_LLM_ENGINE_URL");
}

TEST(OllamaChat, CarriesTheContextAndSchemaInOllamasOwnFormAndReadsItsAnswer)
{
    const GenerationSchema schema{QStringLiteral("Draft"),
                                  QStringLiteral("d"),
                                  {{QStringLiteral("overview"), QStringLiteral("概要")}}};
    // The three options are temperature, answer length and context size. Below they come back as
    // "temperature", "num_predict" and "num_ctx".
    const QJsonObject body =
        QJsonDocument::fromJson(ollamaChatBody("qwen2.5:7b-instruct", "i", "p", schema, true,
                                               GenerationOptions{0.5, 1024, 20000}))
            .object();
    EXPECT_EQ(body.value("model").toString(), QStringLiteral("qwen2.5:7b-instruct"));
    // Here "format" is the schema itself, without the wrapper that "response_format" has in the
    // OpenAI form.
    EXPECT_EQ(body.value("format").toObject(),
              QJsonDocument::fromJson(schema.jsonSchema()).object());
    // The default of true makes a missing "stream" fail too. Ollama streams unless told not to, so
    // the field has to be sent as false.
    EXPECT_EQ(body.value("stream").toBool(true), false);
    // The whole object is compared, so an additional option would fail the test as well.
    EXPECT_EQ(body.value("options").toObject(),
              (QJsonObject{{"num_ctx", 20000}, {"num_predict", 1024}, {"temperature", 0.5}}));
    // Only the start is checked: the prompt and then the lead that introduces the schema.
    EXPECT_TRUE(body.value("messages")
                    .toArray()[1]
                    .toObject()
                    .value("content")
                    .toString()
                    .startsWith("p" + kSchemaInPromptLead));

    const auto answer = [](const QByteArray& json, int status = 200) {
        return HttpResponse{status, "application/json", json};
    };
    // The two raw strings join into one JSON body. The generated object is text inside
    // message.content and has to be parsed a second time.
    EXPECT_EQ(ollamaGeneratedContent(
                  answer(R"({"message":{"role":"assistant","content":"{\"overview\":\"x\"}"},)"
                         R"("done":true,"done_reason":"stop"})")),
              (QJsonObject{{"overview", "x"}}));
    using K = GenerationError::Kind;
    // The first answer is marked done, but its reason is "length" and its text breaks off inside a
    // string. It must count as incomplete and not as undecodable, so the reason has to win over
    // the failed parse. The HTML page arrives with status 200, so it is a decoding failure, unlike
    // the 502 page in the test of engine errors.
    const struct
    {
        const char* name;
        HttpResponse response;
        K kind;
    } failures[] = {
        {"stopped at num_predict",
         answer(
             R"({"message":{"content":"{\"overview\":\"x"},"done":true,"done_reason":"length"})"),
         K::incompleteAnswer},
        {"model not pulled",
         answer(R"({"error":"model \"x\" not found, try pulling it first"})", 404),
         K::assetsUnavailable},
        {"not json", answer("<html></html>"), K::decodingFailure},
    };
    for (const auto& c : failures) {
        try {
            // The call is made for its exception alone. Returning normally means a bad answer was
            // accepted, which the next line reports.
            ollamaGeneratedContent(c.response);
            ADD_FAILURE() << "accepted " << c.name;
        } catch (const GenerationError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.describe().toStdString();
        }
    }
}
