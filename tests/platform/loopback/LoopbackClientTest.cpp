// The loopback client: which addresses it may contact, how it reports what went wrong, the
// multipart upload, and the registry of engines in use.
#include "StandInServer.h"
#include "TestUtil.h"

#include "contracts/SerialExecutor.h"
#include "platform/loopback/CancellationError.h"
#include "platform/loopback/Endpoint.h"
#include "platform/loopback/EnginesInUse.h"
#include "platform/loopback/LoopbackHttp.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ql;
using namespace ql::loopback;
using namespace std::chrono_literals;
using ql::test::StandInServer;

TEST(LoopbackRule, OnlyLiteralLoopbackAddressesAreAccepted)
{
    // The rows also cover the port: it must be present and between 1 and 65535, so 0 and 70000
    // fail. An IPv6 address needs its brackets, since in "::1:8080" the port cannot be told from
    // the address.
    const struct
    {
        const char* text;
        bool accepted;
    } cases[] = {
        {"127.0.0.1:8080", true},  {"127.3.2.1:1", true},       {"[::1]:9000", true},
        {"localhost:8080", false}, {"192.0.2.1:8080", false},   {"0.0.0.0:8080", false},
        {"example.com:80", false}, {"[2001:db8::1]:80", false}, {"127.0.0.1", false},
        {"127.0.0.1:0", false},    {"127.0.0.1:70000", false},  {"::1:8080", false},
    };
    for (const auto& c : cases) {
        QStringList refused;
        const QList<Endpoint> endpoints = parseEndpoints(c.text, &refused);
        EXPECT_EQ(endpoints.size(), c.accepted ? 1 : 0) << c.text;
        // A refused entry is handed back through the second argument, so each row ends up in
        // exactly one of the two lists.
        EXPECT_EQ(refused.size(), c.accepted ? 0 : 1) << c.text;
    }
    const QList<Endpoint> list =
        parseEndpoints(QStringLiteral(" 127.0.0.1:1, [::1]:2  10.0.0.1:3 "));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].url(QStringLiteral("/v1/models")), QUrl("http://127.0.0.1:1/v1/models"));
    EXPECT_EQ(list[1].url(QStringLiteral("/v1/models")), QUrl("http://[::1]:2/v1/models"));
    EXPECT_EQ(list[1].hostPort(), QStringLiteral("[::1]:2"));

    // The registry's key of an engine named by its URL is its endpoint's.
    EXPECT_EQ(Endpoint::fromUrl(QUrl("http://[::1]:2/inference")), list[1]);
    // A URL is held to the same rule as a typed address, and its scheme must be http: the https
    // one fails although its host is loopback.
    EXPECT_FALSE(Endpoint::fromUrl(QUrl("http://localhost:2/inference")));
    EXPECT_FALSE(Endpoint::fromUrl(QUrl("https://127.0.0.1:2/inference")));
}

// Three URLs, each wrong in one way: a foreign address, a name instead of a literal address, and
// https. The error is thrown on the worker and reaches the test through await(). The 2 s limit
// leaves no room for a connection attempt that has to time out.
TEST(LoopbackHttp, RefusesOtherHostsBeforeSendingAnything)
{
    SerialExecutor worker(QStringLiteral("http-test"));
    for (const char* url : {"http://192.0.2.1:8080/v1/models", "http://localhost:8080/v1/models",
                            "https://127.0.0.1:8080/v1/models"}) {
        try {
            test::await(worker.submit([url] {
                return postFormToLoopback(QUrl(url), {{"a", "b", {}, {}}}, HttpLimits{});
            }),
                        2s);
            ADD_FAILURE() << "contacted " << url;
        } catch (const LoopbackError& error) {
            EXPECT_EQ(error.kind(), LoopbackError::Kind::notLoopback) << url;
            EXPECT_TRUE(error.message().startsWith("Refused to contact")) << url;
        }
    }
}

// Provokes each kind of failure by itself: a server that accepts and stays silent for the time
// limits and the cancellation, and a port without a listener for the refused connection.
TEST(LoopbackHttp, TransportFailuresSayWhatWentWrong)
{
    StandInServer silent([](const auto&) { return StandInServer::Reply::hanging(); });
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 nobody = closed.serverPort();
    closed.close();
    SerialExecutor worker(QStringLiteral("http-test"));
    // Sends one request on the worker and turns its outcome into text: the kind's number, a space
    // and the message, or "cancelled" or "answered". The inner lambda copies the port, limits and
    // cancel check, so the job does not depend on this call's locals.
    const auto failure = [&](quint16 port, HttpLimits limits, CancelCheck cancelled = {}) {
        return test::await(worker.submit([=]() -> QString {
            try {
                sendToLoopback(QUrl(QStringLiteral("http://127.0.0.1:%1/v1/models").arg(port)),
                               std::nullopt, limits, cancelled);
            } catch (const LoopbackError& error) {
                return QString::number(int(error.kind())) + QLatin1Char(' ') + error.message();
            } catch (const CancellationError&) {
                return QStringLiteral("cancelled");
            }
            return QStringLiteral("answered");
        }),
                           5s);
    };
    // One limit is set per case and the other keeps its default, so the kind reported shows which
    // of the two ended the request. section(' ', 0, 0) picks the number before the first space.
    HttpLimits total;
    total.total = 200ms;
    EXPECT_EQ(failure(silent.port(), total).section(' ', 0, 0),
              QString::number(int(LoopbackError::Kind::timedOut)));
    EXPECT_TRUE(failure(silent.port(), total).contains("did not answer within 200 ms"));
    HttpLimits stall;
    stall.stall = 200ms;
    EXPECT_EQ(failure(silent.port(), stall).section(' ', 0, 0),
              QString::number(int(LoopbackError::Kind::stalled)));
    EXPECT_EQ(failure(nobody, total).section(' ', 0, 0),
              QString::number(int(LoopbackError::Kind::unreachable)));
    // The check asks to stop from the start. Cancellation has its own exception type, so callers
    // can tell it from a failed engine.
    EXPECT_EQ(failure(silent.port(), HttpLimits{}, [] { return true; }), "cancelled");
}

TEST(LoopbackHttp, AFormArrivesAsMultipartWithItsFieldsInOrder)
{
    StandInServer server([](const auto&) { return StandInServer::Reply::json(200, "{}"); });
    SerialExecutor worker(QStringLiteral("http-test"));
    // The length is given because the data holds zero bytes, at which the constructor would
    // otherwise stop after "RIFF". It adds up to 30: 4 + 4 + 4 for the header, 2 for CR LF and 16
    // for the text, which looks like a boundary line to a parser that does not compare the real
    // one.
    QByteArray wav("RIFF\0\0\0\0WAVE\r\n--not-a-boundary", 30);
    // The file comes first and the text fields follow; the checks below go by position, so this
    // order is part of what is tested. Text fields leave file name and type empty.
    const QList<FormField> fields{{"file", wav, "piece.wav", "audio/wav"},
                                  {"model", "whisper-base", {}, {}},
                                  {"language", "ja", {}, {}}};
    const QUrl url(
        QStringLiteral("http://127.0.0.1:%1/v1/audio/transcriptions").arg(server.port()));
    const HttpResponse answer =
        test::await(worker.submit([&] { return postFormToLoopback(url, fields, HttpLimits{}); }));
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].method, "POST");
    const QList<test::FormPart> parts = test::formParts(server.requests()[0]);
    ASSERT_EQ(parts.size(), 3) << server.requests()[0].body.left(400).toStdString();
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].fileName, "piece.wav");
    EXPECT_EQ(parts[0].contentType, "audio/wav");
    EXPECT_EQ(parts[0].value, wav) << "binary content, CR LF and dashes included";
    EXPECT_EQ(parts[1].name, "model");
    EXPECT_EQ(parts[1].value, "whisper-base");
    EXPECT_TRUE(parts[1].fileName.isEmpty());
    EXPECT_EQ(parts[2].name, "language");
    EXPECT_EQ(parts[2].value, "ja");
}

// Uses are counted per address, not flagged, so the inner use can end while the outer one keeps
// the engine in use. Having answered is separate from the count: it is set by answered() and stays
// when the count returns to 0.
TEST(EnginesInUse, CountsRequestsInFlightAndRemembersAnswers)
{
    EnginesInUse registry;
    const QString a = QStringLiteral("127.0.0.1:8000");
    const QString b = QStringLiteral("[::1]:8080");
    EXPECT_FALSE(registry.isInUse(a));
    EXPECT_FALSE(registry.hasAnswered(a));
    {
        EngineUse first(a, registry);
        {
            EngineUse second(a, registry);
            EXPECT_EQ(registry.requestsInFlight(a), 2);
            EXPECT_FALSE(registry.isInUse(b));
        }
        EXPECT_EQ(registry.requestsInFlight(a), 1);
        EXPECT_FALSE(registry.hasAnswered(a));
        first.answered();
        EXPECT_TRUE(registry.hasAnswered(a));
    }
    EXPECT_FALSE(registry.isInUse(a));
    EXPECT_TRUE(registry.hasAnswered(a)) << "answered before: remembered after the request";

    // Requests on several worker threads at once.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&] {
            for (int n = 0; n < 500; ++n) {
                EngineUse use(b, registry);
            }
        });
    }
    // Destroying a std::jthread joins it, so the count below is read after the last thread has
    // finished.
    workers.clear();
    EXPECT_EQ(registry.requestsInFlight(b), 0);

    // A refused address is forgotten even while a request of ours is still open on it.
    EngineUse open(a, registry);
    registry.forget(a);
    EXPECT_FALSE(registry.hasAnswered(a));
    EXPECT_TRUE(registry.isInUse(a));

    // Each call also records the reason, so the order matters. For b, "HTTP 501" is new, then
    // known, and "HTTP 403" is new again; for a, "HTTP 501" is new because reasons are kept per
    // address. This is what limits repeated log messages.
    EXPECT_TRUE(registry.isNewRejection(b, QStringLiteral("HTTP 501")));
    EXPECT_FALSE(registry.isNewRejection(b, QStringLiteral("HTTP 501")));
    EXPECT_TRUE(registry.isNewRejection(b, QStringLiteral("HTTP 403")));
    EXPECT_TRUE(registry.isNewRejection(a, QStringLiteral("HTTP 501")));
}
