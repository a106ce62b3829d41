#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>

#include <functional>

namespace ql::test {

// An HTTP/1.1 server on a loopback port that answers each request as the test's handler says,
// served by the GUI thread's event loop (tests turn it while a worker thread asks). Each one
// gets a port no other stand-in of the process had.
class StandInServer : public QObject
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers; // names in lower case
        QByteArray body;

        QByteArray header(const QByteArray& name) const;
    };

    struct Reply
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        QList<QByteArray> extraHeaders;
        bool hang = false; // read the request and never answer

        static Reply json(int status, const QByteArray& body) { return {status, body}; }
        static Reply hanging() { return {0, {}, {}, {}, true}; }
    };

    using Handler = std::function<Reply(const Request&)>;

    explicit StandInServer(Handler handler = {});
    ~StandInServer() override;

    quint16 port() const { return m_server.serverPort(); }
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    const QList<Request>& requests() const { return m_requests; }

private:
    void serve(class QTcpSocket* socket);

    QTcpServer m_server;
    Handler m_handler;
    QList<Request> m_requests;
};

// The parts of a multipart/form-data body: name, file name (empty for a field), content type
// and value, in order. Empty when the body is not such a form.
struct FormPart
{
    QByteArray name;
    QByteArray fileName;
    QByteArray contentType;
    QByteArray value;
};
QList<FormPart> formParts(const StandInServer::Request& request);

} // namespace ql::test
