/*
 * Plays an HTTP language-model engine on a loopback socket, so that client code talks over a real
 * connection while the test decides the answer. The bytes of a connection gather in serve() until
 * a full request is there; it is then matched against the test's routes, the model list and the
 * chat endpoint, in that order. The resulting Reply says both what to write and how the connection
 * misbehaves. Two dynamic properties on the socket, "buffer" and "answered", carry state between
 * signals. Nothing moves without a running event loop, and a handler has to be set before the
 * request it answers arrives.
 */
#include "StandInEngine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

namespace ql::test {

QJsonObject StandInEngine::Request::json() const
{
    // A body that is not a JSON object gives an empty object here, not an error.
    return QJsonDocument::fromJson(body).object();
}

StandInEngine::StandInEngine()
{
    // Port 0 lets the system pick a free port, so engines running side by side do not collide.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            // The server would otherwise stay the parent; openConnections() finds sockets as
            // direct children of this object.
            socket->setParent(this);
            socket->setProperty("answered", false);
            QObject::connect(socket, &QTcpSocket::readyRead, this,
                             [this, socket] { serve(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // Still false for a hanging reply or an incomplete request. A client that leaves
                // during a trickle is not counted, since the flag is set before the head is
                // written.
                if (!socket->property("answered").toBool()) {
                    ++m_abandonedByClient;
                }
                socket->deleteLater();
            });
        }
    });
}

StandInEngine::~StandInEngine()
{
    m_server.close();
}

int StandInEngine::openConnections() const
{
    // A closed socket is counted until the event loop carries out its deleteLater().
    return int(findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly).size());
}

std::shared_ptr<const lm::SystemLanguageModel>
StandInEngine::model(std::chrono::milliseconds stallTimeout,
                     std::chrono::milliseconds generationTimeBase) const
{
    lm::SystemLanguageModel::Options options;
    options.endpoints = {lm::Endpoint{QHostAddress(QHostAddress::LocalHost), port()}};
    options.stallTimeout = stallTimeout;
    options.generationTimeBase = generationTimeBase;
    // Prompt length adds nothing, which leaves generationTimeBase as the figure a test controls.
    options.generationTimePerThousandChars = std::chrono::milliseconds(0);
    return std::make_shared<const lm::SystemLanguageModel>(options);
}

void StandInEngine::setRoute(const QByteArray& methodAndPath, Handler handler)
{
    // The key is matched exactly, with one space between method and path; a second call with the
    // same key replaces the handler.
    m_routes.insert(methodAndPath, std::move(handler));
}

QList<StandInEngine::Request> StandInEngine::requestsTo(const QByteArray& path) const
{
    QList<Request> matching;
    for (const Request& request : m_routedRequests) {
        if (request.path == path) {
            matching.append(request);
        }
    }
    return matching;
}

void StandInEngine::serve(QTcpSocket* socket)
{
    // One request may arrive over several readyRead signals, so each call joins the new bytes to
    // those kept so far and starts parsing again.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return;
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    qsizetype contentLength = 0;
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
            contentLength = line.mid(colon + 1).trimmed().toLongLong();
        }
    }
    // The 4 is the length of the blank line "\r\n\r\n". Without a Content-Length the body counts
    // as empty and the request is complete at once.
    if (buffer.size() < headerEnd + 4 + contentLength) {
        return;
    }
    Request request{requestLine.value(0), requestLine.value(1),
                    buffer.mid(headerEnd + 4, contentLength)};
    socket->setProperty("buffer", QByteArray());

    Reply reply;
    // Routes come first, so one set for "GET /v1/models" replaces the built-in list and leaves
    // modelRequests() unchanged.
    if (const auto route = m_routes.constFind(request.method + ' ' + request.path);
        route != m_routes.constEnd()) {
        m_routedRequests.append(request);
        if (request.path == "/api/chat") {
            m_chatRequests.append(request);
        }
        reply = (*route)(request);
    } else if (request.method == "GET" && request.path == "/v1/models") {
        ++m_modelRequests;
        QJsonArray data;
        for (const QString& id : m_models) {
            QJsonObject model{{"id", id}, {"object", "model"}};
            if (!m_owner.isEmpty()) {
                model.insert("owned_by", m_owner);
            }
            data.append(model);
        }
        reply.body = QJsonDocument(QJsonObject{{"object", "list"}, {"data", data}})
                         .toJson(QJsonDocument::Compact);
    } else if (request.method == "POST" && request.path == "/v1/chat/completions") {
        // Recorded before the handler runs, so a handler can already see its own request in
        // chatRequests().
        m_chatRequests.append(request);
        reply = m_chatHandler ? m_chatHandler(request) : errorReply(500, "{}");
    } else {
        reply = errorReply(404, R"({"error":{"message":"no such route"}})");
    }

    // Leaves before "answered" is set, so the client's later disconnect counts as abandoned.
    if (reply.mode == Reply::Mode::hang) {
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Stand-in\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    // The extra 4096 bytes are never sent, so the client sees the connection end before the
    // announced length.
    const qsizetype announced =
        reply.mode == Reply::Mode::dropMidBody ? reply.body.size() + 4096 : reply.body.size();
    head += "Content-Length: " + QByteArray::number(announced) + "\r\n";
    for (const QByteArray& header : reply.extraHeaders) {
        head += header + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    socket->setProperty("answered", true);
    if (reply.mode == Reply::Mode::trickle) {
        socket->write(head);
        auto rest = std::make_shared<QByteArray>(reply.body);
        // Rounded up: 10 bytes in 3 pieces give (10 + 2) / 3 = 4, sent as 4, 4 and 2. The first
        // piece follows the head after one interval.
        const qsizetype piece = (rest->size() + reply.pieces - 1) / std::max(reply.pieces, 1);
        // The socket owns the timer, so a client that disconnects early ends the trickle too.
        auto* timer = new QTimer(socket);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, rest, piece] {
            socket->write(rest->left(piece));
            rest->remove(0, piece);
            if (rest->isEmpty()) {
                timer->stop();
                socket->disconnectFromHost();
            }
        });
        timer->start(reply.interval);
        return;
    }
    socket->write(head + reply.body);
    if (reply.mode == Reply::Mode::dropMidBody) {
        // abort() discards unsent data, so the head and body are pushed out first.
        socket->flush();
        socket->abort();
        return;
    }
    socket->disconnectFromHost();
}

StandInEngine::Reply StandInEngine::answerWithContent(const QString& content,
                                                      const QString& finishReason)
{
    const QJsonObject choice{{"index", 0},
                             {"message", QJsonObject{{"role", "assistant"}, {"content", content}}},
                             {"finish_reason", finishReason}};
    Reply reply;
    reply.body =
        QJsonDocument(QJsonObject{{"object", "chat.completion"}, {"choices", QJsonArray{choice}}})
            .toJson(QJsonDocument::Compact);
    return reply;
}

StandInEngine::Reply StandInEngine::streamedContent(const QString& content, int pieces)
{
    Reply reply;
    reply.contentType = "text/event-stream";
    // Counts UTF-16 units: 10 units in 3 pieces give a step of 10 / 3 + 1 = 4, so deltas of 4, 4
    // and 2. Short content can give fewer deltas than asked. `pieces` is the divisor and must not
    // be zero.
    const qsizetype step = std::max<qsizetype>(1, content.size() / pieces + 1);
    for (qsizetype at = 0; at < content.size(); at += step) {
        const QJsonObject delta{{"content", content.mid(at, step)}};
        const QJsonObject chunk{
            {"object", "chat.completion.chunk"},
            {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", delta}}}}};
        reply.body += "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
    }
    // The finish reason travels in a chunk of its own with an empty delta, followed by the [DONE]
    // line that ends an OpenAI-style stream.
    const QJsonObject last{
        {"object", "chat.completion.chunk"},
        {"choices", QJsonArray{QJsonObject{
                        {"index", 0}, {"delta", QJsonObject{}}, {"finish_reason", "stop"}}}}};
    reply.body += "data: " + QJsonDocument(last).toJson(QJsonDocument::Compact) + "\n\n";
    reply.body += "data: [DONE]\n\n";
    return reply;
}

StandInEngine::Reply StandInEngine::errorReply(int status, const QByteArray& json)
{
    Reply reply;
    reply.status = status;
    reply.body = json;
    return reply;
}

StandInEngine::Reply StandInEngine::hanging()
{
    Reply reply;
    reply.mode = Reply::Mode::hang;
    return reply;
}

quint16 unusedLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(), after which serverPort() returns 0. Nothing holds the port for the
    // caller from then on.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace ql::test
