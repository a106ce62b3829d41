#pragma once

#include "platform/languagemodel/SystemLanguageModel.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

#include <chrono>
#include <functional>
#include <memory>

namespace ql::test {

// A minimal OpenAI-compatible engine on a loopback port, served by the GUI thread's event loop
// (tests turn it while they await the service). GET /v1/models lists the configured models;
// POST /v1/chat/completions is answered by the test's handler.
class StandInEngine : public QObject
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QByteArray body;
        QJsonObject json() const;
    };

    struct Reply
    {
        enum class Mode
        {
            answer,      // status line, headers, body, then close
            hang,        // never answer, keep the connection open
            dropMidBody, // announce a longer body, send part of it, then close
            trickle,     // send the body in `pieces` parts, one every `interval`, then close
        };
        Mode mode = Mode::answer;
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
        QList<QByteArray> extraHeaders;
        int pieces = 1;
        std::chrono::milliseconds interval{0};
    };

    using Handler = std::function<Reply(const Request&)>;

    StandInEngine();
    ~StandInEngine() override;

    quint16 port() const { return m_server.serverPort(); }
    QString endpointText() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }
    void setModels(QStringList models) { m_models = std::move(models); }
    // The "owned_by" of each listed model (none when empty); engine families differ in it.
    void setOwner(QString owner) { m_owner = std::move(owner); }
    void setChatHandler(Handler handler) { m_chatHandler = std::move(handler); }
    // Answers "METHOD /path" (such as "GET /props" or "POST /api/chat") with `handler`; such
    // requests are kept in requestsTo(). POST /api/chat also counts among chatRequests().
    void setRoute(const QByteArray& methodAndPath, Handler handler);
    QList<Request> requestsTo(const QByteArray& path) const;

    const QList<Request>& chatRequests() const { return m_chatRequests; }
    int modelRequests() const { return m_modelRequests; }
    // Connections the client closed or aborted while the engine was still holding them.
    int abandonedByClient() const { return m_abandonedByClient; }
    int openConnections() const;

    // A model that probes only this engine.
    std::shared_ptr<const lm::SystemLanguageModel>
    model(std::chrono::milliseconds stallTimeout = std::chrono::minutes(1),
          std::chrono::milliseconds generationTimeBase = std::chrono::minutes(5)) const;

    // An answer whose message content is `content` (a JSON body, not streamed).
    static Reply answerWithContent(const QString& content, const QString& finishReason = "stop");
    // The same content as an event stream split into `pieces` deltas.
    static Reply streamedContent(const QString& content, int pieces);
    static Reply errorReply(int status, const QByteArray& json);
    // Reads the request and never answers.
    static Reply hanging();

private:
    void serve(class QTcpSocket* socket);

    QTcpServer m_server;
    QStringList m_models{QStringLiteral("stand-in-model")};
    QString m_owner;
    Handler m_chatHandler;
    QHash<QByteArray, Handler> m_routes;
    QList<Request> m_routedRequests;
    QList<Request> m_chatRequests;
    int m_modelRequests = 0;
    int m_abandonedByClient = 0;
};

// A loopback port on which nothing listens (bound, then released).
quint16 unusedLoopbackPort();

} // namespace ql::test
