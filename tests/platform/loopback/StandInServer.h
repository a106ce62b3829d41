#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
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
        bool hang = false;                  // read the request and never answer
        bool held = false;                  // read the request and answer only at release()
        std::chrono::milliseconds delay{0}; // answer this long after the request

        static Reply json(int status, const QByteArray& body) { return {status, body}; }
        static Reply hanging() { return {0, {}, {}, {}, true}; }
        static Reply heldBack() { return {0, {}, {}, {}, false, true}; }
        Reply after(std::chrono::milliseconds wait) const
        {
            Reply later = *this;
            later.delay = wait;
            return later;
        }
    };

    using Handler = std::function<Reply(const Request&)>;

    explicit StandInServer(Handler handler = {});
    ~StandInServer() override;

    quint16 port() const { return m_server.serverPort(); }
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    const QList<Request>& requests() const { return m_requests; }
    // Requests answered heldBack() that are still waiting for release().
    int heldCount() const;
    // Answers every held request with `reply`.
    void release(const Reply& reply);

private:
    void serve(QTcpSocket* socket);
    static void answer(QTcpSocket* socket, const Reply& reply);

    QTcpServer m_server;
    Handler m_handler;
    QList<Request> m_requests;
    QList<QPointer<QTcpSocket>> m_held;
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
