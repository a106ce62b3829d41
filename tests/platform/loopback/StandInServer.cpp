/*
 * Turns the bytes arriving on each loopback socket into a request, asks the handler for a reply
 * and writes it back, then closes the connection. Bytes of a request still incomplete wait in a
 * dynamic property of their socket, and serve() parses the whole accumulation again whenever more
 * arrive. A reply can go out at once, after a delay, at release() or not at all; sockets waiting
 * for release() sit in m_held. formParts() stands apart from this path and splits the multipart
 * body of a recorded request for a test to check.
 */
#include "StandInServer.h"

#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace ql::test {

QByteArray StandInServer::Request::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key == name.toLower()) {
            return value;
        }
    }
    return {};
}

StandInServer::StandInServer(Handler handler) : m_handler(std::move(handler))
{
    // Discovery remembers engines by address for the life of the process: a port that served
    // an earlier case must not serve a later one.
    static QSet<quint16> handedOut;
    std::vector<std::unique_ptr<QTcpServer>> taken;
    // Port 0 lets the system choose a free port; the choice is repeated while it falls on one
    // already in handedOut.
    while (m_server.listen(QHostAddress::LocalHost, 0) &&
           handedOut.contains(m_server.serverPort())) {
        auto hold = std::make_unique<QTcpServer>();
        hold->listen(QHostAddress::LocalHost, m_server.serverPort());
        m_server.close();
        taken.push_back(std::move(hold));
    }
    handedOut.insert(m_server.serverPort());
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection may stand for several waiting sockets, so the queue is drained until
        // it gives null.
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            QObject::connect(socket, &QTcpSocket::readyRead, this,
                             [this, socket] { serve(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

StandInServer::~StandInServer()
{
    m_server.close();
}

void StandInServer::serve(QTcpSocket* socket)
{
    // A request may come in several reads, so the new bytes are joined to those kept from earlier
    // calls.
    const QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return;
    }
    Request request;
    // Splitting at '\n' leaves a '\r' on each line, which the trimmed() calls below remove.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            request.headers.append(
                {line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
        }
    }
    // Without a Content-Length header this is 0, so the request is complete at its blank line.
    // With headerEnd 120 and a length of 10, the buffer must reach 134 bytes before the handler is
    // asked.
    const qsizetype length = request.header("content-length").toLongLong();
    if (buffer.size() < headerEnd + 4 + length) {
        return;
    }
    request.body = buffer.mid(headerEnd + 4, length);
    socket->setProperty("buffer", QByteArray());
    // Recorded before the handler runs, so requests that hang or are held also show up in
    // requests().
    m_requests.append(request);

    const Reply reply = m_handler ? m_handler(request) : Reply::json(404, "{}");
    if (reply.hang) {
        return;
    }
    if (reply.held) {
        m_held.append(socket);
        return;
    }
    if (reply.delay.count() > 0) {
        // The socket is the timer's context: if the client leaves and the socket is deleted first,
        // the lambda does not run.
        QTimer::singleShot(reply.delay, socket, [socket, reply] { answer(socket, reply); });
        return;
    }
    answer(socket, reply);
}

int StandInServer::heldCount() const
{
    // Disconnected sockets delete themselves and their QPointers turn null, so a client that gave
    // up no longer counts.
    return int(std::count_if(m_held.begin(), m_held.end(),
                             [](const QPointer<QTcpSocket>& s) { return !s.isNull(); }));
}

void StandInServer::release(const Reply& reply)
{
    // The list is emptied before answering, so a second release() cannot answer the same sockets
    // again.
    for (const QPointer<QTcpSocket>& socket : std::exchange(m_held, {})) {
        if (socket) {
            answer(socket, reply);
        }
    }
}

void StandInServer::answer(QTcpSocket* socket, const Reply& reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Stand-in\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    for (const QByteArray& header : reply.extraHeaders) {
        head += header + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    socket->write(head + reply.body);
    // Closes only after the bytes written above have gone out.
    socket->disconnectFromHost();
}

QList<FormPart> formParts(const StandInServer::Request& request)
{
    static const QRegularExpression boundaryPattern(
        QStringLiteral("^multipart/form-data;\\s*boundary=\"?([^\";]+)\"?"));
    const auto match = boundaryPattern.match(QString::fromLatin1(request.header("content-type")));
    if (!match.hasMatch()) {
        return {};
    }
    const QByteArray delimiter = "--" + match.captured(1).toLatin1();
    QList<FormPart> parts;
    qsizetype at = request.body.indexOf(delimiter);
    while (at >= 0) {
        at += delimiter.size();
        // Two dashes right after a delimiter mark the end of the form.
        if (request.body.mid(at, 2) == "--") {
            break;
        }
        // The line break before a delimiter belongs to the delimiter, not to the value. If no
        // further delimiter follows, the body is cut short and the parts found so far are dropped
        // as well.
        const qsizetype next = request.body.indexOf(QByteArray("\r\n" + delimiter), at);
        if (next < 0) {
            return {};
        }
        const QByteArray part = request.body.mid(at + 2, next - at - 2);
        const qsizetype split = part.indexOf("\r\n\r\n");
        FormPart form;
        for (const QByteArray& line : part.left(split).split('\n')) {
            const QByteArray header = line.trimmed();
            if (header.toLower().startsWith("content-type:")) {
                form.contentType = header.mid(13).trimmed();
            } else if (header.toLower().startsWith("content-disposition:")) {
                // The \b keeps this pattern from matching the tail of filename="...".
                static const QRegularExpression name(QStringLiteral("\\bname=\"([^\"]*)\""));
                static const QRegularExpression file(QStringLiteral("filename=\"([^\"]*)\""));
                const QString text = QString::fromUtf8(header);
                form.name = name.match(text).captured(1).toUtf8();
                form.fileName = file.match(text).captured(1).toUtf8();
            }
        }
        form.value = part.mid(split + 4);
        parts.append(form);
        // Steps over the line break only, so the loop starts again exactly on the delimiter.
        at = next + 2;
    }
    return parts;
}

} // namespace ql::test
