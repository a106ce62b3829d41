// Discovery of both engine kinds against stand-in servers on loopback ports: what proves an
// engine, what is only something else on a usual port, and when a silent engine is busy rather
// than gone.
#include "StandInServer.h"
#include "TestUtil.h"

#include "contracts/SerialExecutor.h"
#include "platform/languagemodel/SystemLanguageModel.h"
#include "platform/loopback/EnginesInUse.h"
#include "platform/speech/WhisperEngineDiscovery.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <optional>

using namespace ql;
using namespace std::chrono_literals;
using loopback::EngineFinding;
using test::StandInServer;
using Reply = StandInServer::Reply;
using Request = StandInServer::Request;

namespace {

// The first limit is the short wait for a listing, the second the wait for a trial transcription.
// The delayed listings in this document come after 2 s, so they overrun the 300 ms; raising the
// first limit above 2 s would turn those busy cases into answered ones.
const WhisperEngineDiscovery::Timeouts kTimeouts{300ms, 5s};

loopback::Endpoint endpointOf(const StandInServer& server)
{
    return loopback::Endpoint{QHostAddress(QHostAddress::LocalHost), server.port()};
}

// The upload an engine accepts: a form with a WAV file in it.
bool carriesWav(const Request& request)
{
    for (const test::FormPart& part : test::formParts(request)) {
        // A WAV file starts with "RIFF" in bytes 0 to 3, a size in bytes 4 to 7 and "WAVE" in
        // bytes 8 to 11, hence mid(8, 4). For a shorter value mid() returns fewer bytes, so the
        // comparison fails without reading past the end.
        if (part.name == "file" && part.value.startsWith("RIFF") &&
            part.value.mid(8, 4) == "WAVE") {
            return true;
        }
    }
    return false;
}

// Model listing in the OpenAI shape with a single entry. The id is pasted into the JSON unescaped,
// so it must not contain quotes or backslashes.
Reply models(const QByteArray& id)
{
    return Reply::json(200,
                       R"({"object":"list","data":[{"id":")" + id + R"(","object":"model"}]})");
}

// faster-whisper servers: a model listing, transcriptions at the OpenAI path.
Reply fasterWhisper(const Request& r)
{
    if (r.method == "GET" && r.path == "/v1/models") {
        return models("whisper-base");
    }
    if (r.method == "POST" && r.path == "/v1/audio/transcriptions") {
        // The reply depends on the form's content: a probe whose upload lost its WAV part would
        // get 422 and the faster-whisper case would no longer come out as an engine. An empty text
        // is still a valid transcription, so a probe may send sound without speech.
        return carriesWav(r) ? Reply::json(200, R"({"text":"","segments":[],"language":"en"})")
                             : Reply::json(422, R"({"detail":"file missing"})");
    }
    return Reply::json(404, R"({"detail":"Not Found"})");
}

// whisper.cpp's server: no listing, transcriptions at /inference.
Reply whisperCpp(const Request& r)
{
    // An upload without a WAV file drops through to the same 404 as an unknown route. The OpenAI
    // path gets that 404 too, so a probe can prove this server by trying /inference and no other
    // way.
    if (r.method == "POST" && r.path == "/inference" && carriesWav(r)) {
        return Reply::json(200, R"({"text":""})");
    }
    return Reply{404, "File Not Found", "text/plain"};
}

// Behaves like Python's plain file server: 404 for a GET of a missing path and 501 for a POST,
// both as HTML. It speaks correct HTTP on both requests, so an answer as such must not count as
// proof.
Reply httpServer(const Request& r)
{
    if (r.method == "GET") {
        return Reply{404, "<html>Error response</html>", "text/html"};
    }
    return Reply{501, "<html>Unsupported method ('POST')</html>", "text/html"};
}

// The handler ignores the path, so /login redirects to itself as well. Neither the listing nor the
// upload can end in a usable answer, whether or not a client follows the redirect.
Reply redirect(const Request&)
{
    return Reply{302, {}, "text/html", {"Location: /login"}};
}

Reply forbidden(const Request&)
{
    return Reply{403, "Forbidden", "text/plain"};
}

// A chat-only model server: lists its model, refuses the upload.
Reply chatOnly(const Request& r)
{
    if (r.method == "GET" && r.path == "/v1/models") {
        return models("qwen2.5-0.5b-instruct");
    }
    if (r.path == "/v1/audio/transcriptions") {
        // The listing above succeeds, so this refusal is what separates a chat server from a
        // speech engine: for speech, a listed model alone proves nothing.
        return Reply::json(400, R"({"error":{"message":"unsupported content type"}})");
    }
    return Reply::json(404, R"({"error":"not found"})");
}

// LM Studio answers any unknown route with 200 and a complaint.
Reply unexpectedEndpoint(const Request&)
{
    // The status says success while the body reports an error, so a probe that looked at the
    // status alone would take this for a transcription.
    return Reply::json(200, R"({"error":"Unexpected endpoint or method."})");
}

// 200 and something that is not JSON, to every route.
Reply garbage(const Request&)
{
    return Reply{200, "}{ no JSON at all", "application/json"};
}

// Stands for silence: the connection is accepted but no response follows, so the client's own time
// limit has to end the request.
Reply hanging(const Request&)
{
    return Reply::hanging();
}

// A freshly started engine on a loaded machine: its listing comes later than the probe waits.
Reply slowToList(const Request& r)
{
    if (r.method == "GET" && r.path == "/v1/models") {
        // 2 s is well past the 300 ms a probe waits for the listing, so the model's name arrives
        // too late to be reported and the busy engine is expected with an empty model.
        return models("whisper-base").after(2s);
    }
    return Reply::hanging();
}

// Lists its model at once, but transcribes nothing within the proof's limit: a Whisper server
// slowed down by other work (or a chat server that hangs on uploads, which cannot be told apart).
template <const char* Model> Reply listsButHangsOnUploads(const Request& r)
{
    if (r.method == "GET" && r.path == "/v1/models") {
        return models(Model);
    }
    return Reply::hanging();
}
// These are named arrays because a string literal cannot be a template argument, while the address
// of a constexpr array with static storage can. That gives one plain handler function for each
// model.
constexpr char kWhisperModel[] = "whisper-base";
constexpr char kChatModel[] = "qwen2.5-0.5b-instruct";

// Runs a blocking job off the test's thread and hands back its result, waiting up to 30 s. Callers
// must write T out, since it cannot be deduced from a lambda passed as std::function. The executor
// is a static inside a template, so there is one for each result type, and jobs of the same type
// run one after another.
template <typename T> T onWorker(std::function<T()> job)
{
    static SerialExecutor worker(QStringLiteral("discovery-test"));
    return test::await(worker.submit(std::move(job)), 30s);
}

// Probes the server's endpoint once. Discovery is reached through static calls, so what one probe
// proved about an address is still known to the next; the tests use this by probing, changing the
// server's handler and probing again on the same port.
WhisperEngineDiscovery::Probe probeSpeech(const StandInServer& server)
{
    const loopback::Endpoint endpoint = endpointOf(server);
    return onWorker<WhisperEngineDiscovery::Probe>(
        [endpoint] { return WhisperEngineDiscovery::probeEndpoint(endpoint, kTimeouts); });
}

} // namespace

// Runs a table of server behaviours through the probe. Rows with a first handler are probed twice,
// so that the second result can rest on what the first one established. A wrong answer rules a
// server out; silence does not, because an engine at work looks the same from outside.
TEST(SpeechEngineDiscovery, OnlyAServerThatTranscribesIsAnEngineAndASilentOneIsBusy)
{
    struct Case
    {
        const char* what;
        StandInServer::Handler before; // serves a first probe, when set
        StandInServer::Handler now;
        EngineFinding expected;
        // Path and model are compared when an engine is reported, so rows that expect none leave
        // them empty. A silent server that has proved nothing is expected at the OpenAI path, and
        // its model stays empty unless it managed to list one.
        const char* path = "";
        const char* model = "";
    };
    const Case cases[] = {
        {"faster-whisper server",
         {},
         fasterWhisper,
         EngineFinding::engine,
         "/v1/audio/transcriptions",
         "whisper-base"},
        {"whisper.cpp server", {}, whisperCpp, EngineFinding::engine, "/inference", ""},
        {"engine busy for longer than the probe", fasterWhisper, hanging, EngineFinding::busyEngine,
         "/v1/audio/transcriptions", "whisper-base"},
        {"python3 -m http.server", {}, httpServer, EngineFinding::notAnEngine},
        {"web application redirecting to its login", {}, redirect, EngineFinding::notAnEngine},
        {"forbidden", {}, forbidden, EngineFinding::notAnEngine},
        {"chat-only model server", {}, chatOnly, EngineFinding::notAnEngine},
        {"200 to every route", {}, unexpectedEndpoint, EngineFinding::notAnEngine},
        {"200 and garbage to every route", {}, garbage, EngineFinding::notAnEngine},
        {"accepts and never answers",
         {},
         hanging,
         EngineFinding::busyEngine,
         "/v1/audio/transcriptions",
         ""},
        {"answers its listing after the probe gave up",
         {},
         slowToList,
         EngineFinding::busyEngine,
         "/v1/audio/transcriptions",
         ""},
        {"Whisper server too slow for its first proof",
         {},
         listsButHangsOnUploads<kWhisperModel>,
         EngineFinding::busyEngine,
         "/v1/audio/transcriptions",
         "whisper-base"},
        {"chat-only server hanging on uploads",
         {},
         listsButHangsOnUploads<kChatModel>,
         EngineFinding::busyEngine,
         "/v1/audio/transcriptions",
         kChatModel},
        {"impostor before, silent now", httpServer, hanging, EngineFinding::busyEngine,
         "/v1/audio/transcriptions", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty std::function tests as false, so rows without a first handler start directly
        // with the behaviour under test.
        StandInServer server(c.before ? c.before : c.now);
        if (c.before) {
            // The result is dropped on purpose: the call is there for what discovery remembers
            // about this port. For the busy faster-whisper row that is the path and
            // "whisper-base", which the hanging server can no longer supply.
            probeSpeech(server);
            server.setHandler(c.now);
        }
        const WhisperEngineDiscovery::Probe found = probeSpeech(server);
        EXPECT_EQ(found.finding, c.expected) << loopback::findingName(found.finding).toStdString()
                                             << ": " << found.reason.toStdString();
        // A busy engine is handed out just like an idle one, so a caller can wait for it. The
        // other findings must leave the optional empty.
        EXPECT_EQ(found.engine.has_value(),
                  c.expected == EngineFinding::engine || c.expected == EngineFinding::busyEngine);
        // Guards the dereference: a failed EXPECT above does not stop the test, so the engine may
        // be absent here.
        if (found.engine) {
            EXPECT_EQ(found.engine->transcriptionURL.path(), QString::fromLatin1(c.path));
            EXPECT_EQ(found.engine->modelID, QString::fromLatin1(c.model));
            EXPECT_EQ(found.engine->busy, c.expected == EngineFinding::busyEngine);
        }
    }

    // Finds a port with no listener by letting the system pick a free one and closing it again.
    // The port has to be read before close(), as a closed QTcpServer reports 0. A refused
    // connection means "nothing", unlike silence, which means "busy".
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const loopback::Endpoint nobody{QHostAddress(QHostAddress::LocalHost), closed.serverPort()};
    closed.close();
    EXPECT_EQ(onWorker<WhisperEngineDiscovery::Probe>([&] {
                  return WhisperEngineDiscovery::probeEndpoint(nobody, kTimeouts);
              }).finding,
              EngineFinding::nothing);
}

// Our own running transcription is enough to call the engine busy. The check counts the server's
// requests, because a probe sent now would wait in line behind the upload and look like a silent
// engine.
TEST(SpeechEngineDiscovery, AnEngineAtWorkForUsIsBusyWithoutBeingAsked)
{
    StandInServer server(fasterWhisper);
    ASSERT_EQ(probeSpeech(server).finding, EngineFinding::engine);
    // The baseline is taken after the first proof, so the requests that proof needed do not count
    // against the expectations below.
    const qsizetype asked = server.requests().size();
    {
        // Without a registry argument this registers the use where discovery looks it up. It lasts
        // for the enclosing block; when it is destroyed the engine counts as idle again.
        const loopback::EngineUse transcribing(endpointOf(server));
        const auto found = probeSpeech(server);
        EXPECT_EQ(found.finding, EngineFinding::busyEngine);
        ASSERT_TRUE(found.engine);
        EXPECT_TRUE(found.engine->busy);
        EXPECT_EQ(server.requests().size(), asked) << "no probe queued behind our own upload";
    }
    EXPECT_EQ(probeSpeech(server).finding, EngineFinding::engine);
    // Exactly one more request: the listing still names "whisper-base", which was already proven,
    // so the trial upload is not repeated. A second proof would make this asked + 2.
    EXPECT_EQ(server.requests().size(), asked + 1) << "a proven engine is only asked its listing";
}

// Checks the choice among several endpoints. The list is silent, impostor, busy, idle, and the
// third must win: the first is unproven, the second is refused, and the idle fourth comes later in
// the order than an engine already proven.
TEST(SpeechEngineDiscovery, TheFirstProvenEngineInOrderServesBusyOrNotAndImpostorsAreLoggedOnce)
{
    StandInServer silent(hanging); // never proven: only if no proven engine is there
    StandInServer impostor(httpServer);
    StandInServer busy(fasterWhisper);
    StandInServer idle(whisperCpp);
    // The server has to prove itself while it still answers. Without this probe it would look just
    // like the silent one when its handler hangs, and nothing would rank it above the idle engine.
    probeSpeech(busy);
    busy.setHandler(hanging);
    const QList<loopback::Endpoint> endpoints{endpointOf(silent), endpointOf(impostor),
                                              endpointOf(busy), endpointOf(idle)};

    // Static, because a Qt message handler is a plain function pointer and its lambda can
    // therefore capture nothing. Clearing it keeps messages from an earlier run in the same
    // process out of the count.
    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { logged << message; });
    const auto first = onWorker<std::optional<WhisperEngine>>(
        [&] { return WhisperEngineDiscovery::probe(endpoints, kTimeouts); });
    // The second pass over the same endpoints meets the impostor again; its message must not be
    // logged a second time.
    onWorker<std::optional<WhisperEngine>>(
        [&] { return WhisperEngineDiscovery::probe(endpoints, kTimeouts); });
    // The previous handler goes back before the first ASSERT, which would otherwise leave the test
    // with this one still installed.
    qInstallMessageHandler(previous);

    ASSERT_TRUE(first);
    EXPECT_TRUE(first->busy) << "a job waits for the busy engine rather than passing it over";
    EXPECT_EQ(first->address(), endpointOf(busy).hostPort());
    const QString impostorAddress = endpointOf(impostor).hostPort();
    // filter() keeps the messages that contain this text, so a count of 1 after two passes means
    // the impostor was reported and then not repeated.
    EXPECT_EQ(logged.filter(QStringLiteral("not a speech engine at ") + impostorAddress).size(), 1)
        << logged.join('\n').toStdString();

    // With no proven engine in the list, the silent listener is the fallback. It is found although
    // the impostor stands before it.
    const auto onlySilent = onWorker<std::optional<WhisperEngine>>([&] {
        return WhisperEngineDiscovery::probe({endpointOf(impostor), endpointOf(silent)}, kTimeouts);
    });
    ASSERT_TRUE(onlySilent) << "a silent listener may be an engine at work";
    EXPECT_EQ(onlySilent->address(), endpointOf(silent).hostPort());
    EXPECT_TRUE(onlySilent->busy);
}

// Covers reachable(), which reuses a recent outcome instead of probing at each call. Whether the
// engine is busy must still follow the registry at the moment of the call, so the same engine is
// expected idle, then busy, then idle again.
TEST(SpeechEngineDiscovery, TheRememberedEngineIsBusyWhileATranscriptionUsesIt)
{
    StandInServer server(fasterWhisper);
    qputenv("QL_SPEECH_ENDPOINTS", endpointOf(server).hostPort().toUtf8());
    const auto reachable = [] {
        return onWorker<std::optional<WhisperEngine>>(
            [] { return WhisperEngineDiscovery::reachable(); });
    };
    const auto idle = reachable();
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->busy);
    {
        const loopback::EngineUse transcribing(idle->address());
        const auto busy = reachable();
        ASSERT_TRUE(busy) << "an engine at work is not absent";
        EXPECT_TRUE(busy->busy);
    }
    EXPECT_FALSE(reachable()->busy);
    qunsetenv("QL_SPEECH_ENDPOINTS");
}

namespace {

// A model that probes stand-ins in order and keeps its engines in a registry of its own.
struct LanguageModelRig
{
    // Copies the servers' addresses into the options in the given order, which is the order
    // findEngine() sees. The servers themselves are not kept, so they must outlive the probes but
    // are not owned here.
    explicit LanguageModelRig(std::initializer_list<const StandInServer*> servers,
                              std::chrono::milliseconds completionProof = 3s)
    {
        lm::SystemLanguageModel::Options options;
        for (const StandInServer* server : servers) {
            options.endpoints.append(endpointOf(*server));
        }
        options.probeTimeout = 300ms;
        options.completionProofTimeout = completionProof;
        // The model is created here rather than in an initialiser list because its options are
        // first filled in the loop above.
        model.emplace(options, registry);
    }
    explicit LanguageModelRig(const StandInServer& server) : LanguageModelRig({&server}) {}
    // Probes the first endpoint of the list only; tests with several servers call the model
    // directly for the others.
    lm::EngineProbe probe()
    {
        const loopback::Endpoint endpoint = model->options().endpoints.first();
        return onWorker<lm::EngineProbe>([this, endpoint] { return model->probe(endpoint); });
    }

    // Declared before the model that is built with it, so it exists first and is destroyed last.
    // Swapping the two members would break that order.
    loopback::EnginesInUse registry;
    std::optional<lm::SystemLanguageModel> model;
};

// Offers a listing and nothing else. Being expected as an engine all the same, it shows that a
// language model needs no completion once it lists a model, whereas a speech engine has to
// transcribe.
Reply llamaServer(const Request& r)
{
    if (r.method == "GET" && r.path == "/v1/models") {
        return models("gemma-3-270m");
    }
    return Reply::json(404, R"({"error":"not found"})");
}

// Lists nothing, but completes.
Reply completionOnly(const Request& r)
{
    if (r.method == "POST" && r.path == "/v1/chat/completions") {
        const QJsonObject asked = QJsonDocument::fromJson(r.body).object();
        // A missing max_tokens reads as 0 and is refused like any value other than 1. This keeps
        // the probe cheap: a longer completion would tie up a real engine just to find it.
        if (asked.value("max_tokens").toInt() != 1) {
            return Reply::json(400, R"({"error":"expected a one-token probe"})");
        }
        // There is no listing to take a name from, so the "model" field of this reply is where the
        // expected "local-model" comes from.
        return Reply::json(200, R"({"model":"local-model","choices":[{"index":0,)"
                                R"("message":{"role":"assistant","content":"Hi"}}]})");
    }
    return Reply::json(404, R"({"error":"not found"})");
}

// The listing is well formed but names no model, and the completion fails with 500. Neither answer
// proves an engine, and both come at once, so the server is not busy either.
Reply emptyListing(const Request& r)
{
    if (r.method == "GET" && r.path == "/v1/models") {
        return Reply::json(200, R"({"object":"list","data":[]})");
    }
    return Reply::json(500, R"({"error":"no model loaded"})");
}

Reply notFound(const Request&)
{
    return Reply::json(404, R"({"error":"not found"})");
}

// The listing misses the 300 ms limit by far and completions hang, so the probe meets silence on
// both routes.
Reply slowToListModels(const Request& r)
{
    if (r.method == "GET" && r.path == "/v1/models") {
        return models("gemma-3-270m").after(2s);
    }
    return Reply::hanging();
}

// Lists nothing, and never finishes the one-token completion.
Reply listsNothingAndHangs(const Request& r)
{
    // The prompt 404 for the listing moves the probe on to the completion, where the silence then
    // has to count as busy rather than as a refusal.
    return r.path == "/v1/chat/completions" ? Reply::hanging() : notFound(r);
}

} // namespace

// The language model's counterpart of the speech table. Either of two proofs is enough here, a
// listed model or a one-token completion, and an earlier proof outlasts a later silence or a
// listing that has gone.
TEST(LanguageModelDiscovery, AnEngineListsModelsOrCompletesAndASilentOneIsBusy)
{
    struct Case
    {
        const char* what;
        StandInServer::Handler before;
        StandInServer::Handler now;
        EngineFinding expected;
        const char* model = "";
    };
    const Case cases[] = {
        {"lists its models", {}, llamaServer, EngineFinding::engine, "gemma-3-270m"},
        {"answers a one-token completion",
         {},
         completionOnly,
         EngineFinding::engine,
         "local-model"},
        {"busy for longer than the probe", llamaServer, hanging, EngineFinding::busyEngine,
         "gemma-3-270m"},
        {"lists an empty list and fails to complete", {}, emptyListing, EngineFinding::notAnEngine},
        {"404 to everything", {}, notFound, EngineFinding::notAnEngine},
        {"python3 -m http.server", {}, httpServer, EngineFinding::notAnEngine},
        {"200 and garbage to every route", {}, garbage, EngineFinding::notAnEngine},
        {"accepts and never answers", {}, hanging, EngineFinding::busyEngine},
        {"answers its listing after the probe gave up",
         {},
         slowToListModels,
         EngineFinding::busyEngine},
        {"lists nothing and never finishes a completion",
         {},
         listsNothingAndHangs,
         EngineFinding::busyEngine},
        {"stopped listing its models after a completion proved it", completionOnly, notFound,
         EngineFinding::engine, "local-model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandInServer server(c.before ? c.before : c.now);
        // One rig per row, shared by both probes of that row: its model and registry hold what the
        // first probe learned, and a new rig starts without it.
        LanguageModelRig rig(server);
        if (c.before) {
            rig.probe();
            server.setHandler(c.now);
        }
        const lm::EngineProbe found = rig.probe();
        EXPECT_EQ(found.finding, c.expected) << loopback::findingName(found.finding).toStdString()
                                             << ": " << found.reason.toStdString();
        EXPECT_EQ(found.engine.has_value(),
                  c.expected == EngineFinding::engine || c.expected == EngineFinding::busyEngine);
        if (found.engine) {
            EXPECT_EQ(found.engine->modelID, QString::fromLatin1(c.model));
            EXPECT_EQ(found.engine->busy, c.expected == EngineFinding::busyEngine);
        }
        // Availability must agree with the probe, so a busy engine counts as available: the work
        // can wait for it.
        EXPECT_EQ(onWorker<bool>([&] { return rig.model->availability().available; }),
                  found.engine.has_value());
    }
}

// Follows one generation from start to end. While it is open the registry alone marks the engine
// as busy, and neither a probe nor the availability check may send a request; afterwards the
// engine is idle but still remembered.
TEST(LanguageModelDiscovery, AGenerationUnderWayMakesItsEngineBusyWithoutAProbe)
{
    StandInServer server(llamaServer);
    LanguageModelRig rig(server);
    const auto found = rig.probe();
    ASSERT_TRUE(found.engine);
    const qsizetype asked = server.requests().size();
    {
        lm::SystemLanguageModel::Generating generating(*rig.model, *found.engine);
        EXPECT_TRUE(rig.registry.isInUse(endpointOf(server).hostPort()));
        const auto busy = rig.probe();
        EXPECT_EQ(busy.finding, EngineFinding::busyEngine);
        EXPECT_EQ(rig.model->busyEngine()->endpoint, endpointOf(server));
        EXPECT_TRUE(onWorker<bool>([&] { return rig.model->availability().available; }));
        EXPECT_EQ(server.requests().size(), asked);
        // Reports that the engine replied while the generation is still open. The block's end then
        // closes it, which is why busyEngine() is empty and lastEngine() is not.
        generating.answered();
    }
    EXPECT_FALSE(rig.model->busyEngine());
    EXPECT_EQ(rig.model->lastEngine()->modelID, QStringLiteral("gemma-3-270m"));
    EXPECT_FALSE(rig.model->lastEngine()->busy);
}

// The silent server comes first in the list, so taking the first possible engine would fail here.
// It is chosen when it is alone, and then without a model name, as it has told nobody one.
TEST(LanguageModelDiscovery, AnEngineThatProvesItselfIsPreferredToASilentListener)
{
    StandInServer silent(hanging);
    StandInServer llama(llamaServer);
    LanguageModelRig both({&silent, &llama});
    const auto found =
        onWorker<std::optional<lm::Engine>>([&] { return both.model->findEngine(); });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->endpoint, endpointOf(llama));
    EXPECT_FALSE(found->busy);

    LanguageModelRig alone(silent);
    const auto maybe =
        onWorker<std::optional<lm::Engine>>([&] { return alone.model->findEngine(); });
    ASSERT_TRUE(maybe) << "a silent listener may be an engine at work";
    EXPECT_EQ(maybe->endpoint, endpointOf(silent));
    EXPECT_TRUE(maybe->busy);
    EXPECT_TRUE(maybe->modelID.isEmpty());
}

// One caller's probe that waits for an answer (a proof the server holds back) leaves every other
// caller free: nothing is locked while the network is awaited.
TEST(EngineDiscovery, AProbeWaitingForAnAnswerHoldsUpNoOtherCaller)
{
    // Two executors are needed because jobs on a single one run in turn: the second caller would
    // then wait for the first whatever discovery did.
    SerialExecutor first(QStringLiteral("first-caller"));
    SerialExecutor second(QStringLiteral("second-caller"));

    // Speech: the engine now lists another model, whose proof it holds back; meanwhile a second
    // caller gets the earlier outcome at once.
    StandInServer speech(fasterWhisper);
    qputenv("QL_SPEECH_ENDPOINTS", endpointOf(speech).hostPort().toUtf8());
    const auto reachable = [] { return WhisperEngineDiscovery::reachable(); };
    const auto earlier = test::await(first.submit(reachable), 60s);
    ASSERT_TRUE(earlier);
    // The new name "whisper-small" is not covered by the earlier proof, so the probe has to upload
    // again, and that upload stays open until release().
    speech.setHandler([](const Request& r) {
        return r.path == "/v1/models" ? models("whisper-small") : Reply::heldBack();
    });
    test::spin(WhisperEngineDiscovery::kRememberedFor + 500ms); // the outcome is no longer fresh
    auto proving = first.submit(reachable);
    // One held request means that the listing was answered and the upload has arrived, so the
    // first caller is now certain to be in the middle of its proof.
    ASSERT_TRUE(test::waitUntil([&] { return speech.heldCount() == 1; }, 30s));
    const auto meanwhile = test::await(second.submit(reachable), 60s);
    EXPECT_FALSE(proving.isFinished());
    EXPECT_EQ(speech.heldCount(), 1) << "the first caller still waits for its proof";
    // The second caller gets the expired outcome, still "whisper-base", rather than waiting or
    // starting an upload of its own, which would have raised the held count to 2.
    EXPECT_EQ(meanwhile, earlier);
    speech.release(Reply::json(200, R"({"text":""})"));
    const auto proven = test::await(proving, 60s);
    ASSERT_TRUE(proven);
    EXPECT_EQ(proven->modelID, QStringLiteral("whisper-small"));
    EXPECT_FALSE(proven->busy);
    qunsetenv("QL_SPEECH_ENDPOINTS");

    // Language model: a probe held in its one-token proof does not stop another endpoint's.
    StandInServer quiet([](const Request& r) {
        return r.path == "/v1/chat/completions" ? Reply::heldBack() : notFound(r);
    });
    StandInServer llama(llamaServer);
    // The proof limit is 60 s instead of 3 s so that the held completion does not time out while
    // the test waits up to 30 s for it to arrive.
    LanguageModelRig rig({&quiet, &llama}, 60s);
    // The job refers to the rig and the server by reference, so both must stay alive until its
    // result is awaited at the end.
    auto waiting = first.submit([&] { return rig.model->probe(endpointOf(quiet)); });
    ASSERT_TRUE(test::waitUntil([&] { return quiet.heldCount() == 1; }, 30s));
    EXPECT_EQ(test::await(second.submit([&] { return rig.model->probe(endpointOf(llama)); }), 60s)
                  .finding,
              EngineFinding::engine);
    EXPECT_FALSE(waiting.isFinished());
    EXPECT_EQ(quiet.heldCount(), 1);
    // An empty list of choices is enough: the proof rests on the reply having the form of a
    // completion, not on any generated text.
    quiet.release(Reply::json(200, R"({"model":"local-model","choices":[]})"));
    EXPECT_EQ(test::await(waiting, 60s).finding, EngineFinding::engine);
}
