/*
 * Sends blocking HTTP requests to engines on this machine. The public functions differ only in the
 * body they prepare: each hands exchange() a callback that starts the request, and exchange()
 * checks the address, runs a local event loop until the reply ends, and enforces the limits. Every
 * call has its own network manager and timers, so calls on different threads share no state here.
 * An HTTP error status comes back as an ordinary response for the caller to judge, while transport
 * failures, exceeded limits and cancellation are thrown.
 */
#include "LoopbackHttp.h"

#include "CancellationError.h"

#include "contracts/QuorumError.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

namespace ql::loopback {

bool isLoopbackHost(const QString& host)
{
    QString literal = host;
    if (literal.startsWith(QLatin1Char('[')) && literal.endsWith(QLatin1Char(']'))) {
        literal = literal.mid(1, literal.size() - 2);
    }
    QHostAddress address;
    return address.setAddress(literal) && address.isLoopback();
}

namespace {

enum class Abort
{
    none,
    timedOut,
    stalled,
    oversized,
    cancelled
};

// A 404, for instance, is reported by Qt as error 203, so it is no transport error and its status
// and body reach the caller.
bool isTransportError(QNetworkReply::NetworkError error)
{
    // 1..199: connection and proxy errors; from 201 on the server answered with a status.
    return error != QNetworkReply::NoError && int(error) < 200;
}

// Sends the request on `manager`: a GET or a POST of some body.
using Send = std::function<QNetworkReply*(QNetworkAccessManager&, QNetworkRequest&)>;

HttpResponse exchange(const QUrl& url, const Send& send, const HttpLimits& limits,
                      const CancelCheck& cancelled)
{
    if (!url.isValid() || url.scheme() != QLatin1String("http") || !isLoopbackHost(url.host())) {
        throw LoopbackError(LoopbackError::Kind::notLoopback,
                            QStringLiteral("Refused to contact %1: only loopback addresses are "
                                           "allowed.")
                                .arg(url.toString()));
    }
    // The event loop below blocks the caller while still dispatching its events; on the GUI
    // thread, user actions could re-enter the program in the middle of a request.
    Q_ASSERT(!QCoreApplication::instance() ||
             QThread::currentThread() != QCoreApplication::instance()->thread());

    QNetworkAccessManager manager;
    // A configured proxy would otherwise be handed the request and could carry it off this
    // machine.
    manager.setProxy(QNetworkProxy::NoProxy);
    // Only the first URL is checked for loopback, so a redirect is not followed; the caller
    // receives the 3xx status itself.
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setRawHeader("Accept", "application/json, text/event-stream");

    // The reply is a child of the manager and is deleted with it, whether this function returns or
    // throws.
    QNetworkReply* reply = send(manager, request);

    QEventLoop loop;
    Abort abort = Abort::none;
    QByteArray received;
    // The first reason wins. It is recorded before abort(), which makes the reply emit finished
    // and so ends the loop.
    auto abortWith = [&](Abort why) {
        if (abort == Abort::none) {
            abort = why;
            reply->abort();
        }
    };

    QTimer total;
    total.setSingleShot(true);
    QObject::connect(&total, &QTimer::timeout, &loop, [&] { abortWith(Abort::timedOut); });
    // A limit of zero or less leaves the timer unstarted, meaning no limit; the stall limit works
    // the same way.
    if (limits.total.count() > 0) {
        total.start(limits.total);
    }
    QTimer stall;
    stall.setSingleShot(true);
    QObject::connect(&stall, &QTimer::timeout, &loop, [&] { abortWith(Abort::stalled); });
    // Restarts the silence countdown. With a 15-minute limit, a byte arriving at minute 14 moves
    // the deadline to minute 29.
    auto moved = [&] {
        if (limits.stall.count() > 0) {
            stall.start(limits.stall);
        }
    };
    // Started before any byte has moved, so that an engine which accepts the request and then
    // stays silent is caught too.
    moved();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (cancelled && cancelled()) {
            abortWith(Abort::cancelled);
        }
    });
    if (cancelled) {
        // The check runs on this thread every 50 ms, between network events, so a slow one would
        // delay the transfer.
        poll.start(50);
    }

    QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, moved);
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        moved();
        received += reply->readAll();
        // A body of exactly maxBodyBytes is still accepted here; one byte more aborts the request.
        if (received.size() > limits.maxBodyBytes) {
            abortWith(Abort::oversized);
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished must skip the loop, since its signal may have come before
    // the connection above and nothing would then end the wait. A caller that has already
    // cancelled does not enter the loop either.
    if (!reply->isFinished() && !(cancelled && cancelled())) {
        loop.exec();
    } else if (!reply->isFinished()) {
        abortWith(Abort::cancelled);
    }
    if (abort == Abort::none) {
        received += reply->readAll();
    }

    const QString where = url.toString();
    // Our own abort is examined before the reply's error: abort() leaves OperationCanceledError,
    // which is 5 and would pass for an unreachable engine, whereas discovery takes a time-out or a
    // stall for a busy one.
    switch (abort) {
    case Abort::cancelled:
        throw CancellationError();
    case Abort::timedOut:
        throw LoopbackError(
            LoopbackError::Kind::timedOut,
            QStringLiteral("%1 did not answer within %2 ms.").arg(where).arg(limits.total.count()));
    case Abort::stalled:
        throw LoopbackError(LoopbackError::Kind::stalled,
                            QStringLiteral("%1 sent nothing for %2 s; the request was abandoned.")
                                .arg(where)
                                .arg(limits.stall.count() / 1000.0));
    case Abort::oversized:
        throw LoopbackError(
            LoopbackError::Kind::oversized,
            QStringLiteral("%1 sent more than %2 bytes.").arg(where).arg(limits.maxBodyBytes));
    case Abort::none:
        break;
    }
    // A connection that drops halfway through the body ends here as well, even after a 200 status,
    // so the partial body is not returned as an answer.
    if (isTransportError(reply->error())) {
        throw LoopbackError(LoopbackError::Kind::unreachable,
                            QStringLiteral("%1: %2").arg(where, reply->errorString()));
    }
    HttpResponse response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    response.body = std::move(received);
    // Protocol errors numbered from 301 pass the test above; without a status there was no usable
    // HTTP answer, so they count as unreachable.
    if (response.status == 0) {
        throw LoopbackError(LoopbackError::Kind::unreachable,
                            QStringLiteral("%1: %2").arg(where, reply->errorString()));
    }
    return response;
}

} // namespace

HttpResponse sendToLoopback(const QUrl& url, const std::optional<QByteArray>& body,
                            const HttpLimits& limits, const CancelCheck& cancelled)
{
    // Only a missing body makes this a GET; an empty QByteArray is still sent as a POST.
    if (!body) {
        return exchange(
            url, [](QNetworkAccessManager& m, QNetworkRequest& r) { return m.get(r); }, limits,
            cancelled);
    }
    return postToLoopback(url, *body, QByteArrayLiteral("application/json"), limits, cancelled);
}

HttpResponse postToLoopback(const QUrl& url, const QByteArray& body, const QByteArray& contentType,
                            const HttpLimits& limits, const CancelCheck& cancelled)
{
    return exchange(
        url,
        [&](QNetworkAccessManager& m, QNetworkRequest& r) {
            r.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
            return m.post(r, body);
        },
        limits, cancelled);
}

HttpResponse postFormToLoopback(const QUrl& url, const QList<FormField>& fields,
                                const HttpLimits& limits, const CancelCheck& cancelled)
{
    return exchange(
        url,
        [&](QNetworkAccessManager& m, QNetworkRequest& r) {
            // Qt sets the content type with its boundary; the form lives as long as the reply.
            auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
            for (const FormField& field : fields) {
                QHttpPart part;
                QByteArray disposition = "form-data; name=\"" + field.name + '"';
                // The file name decides the kind of part: without one it is a plain field, and the
                // field's contentType is ignored.
                if (!field.fileName.isEmpty()) {
                    disposition += "; filename=\"" + field.fileName + '"';
                    part.setHeader(QNetworkRequest::ContentTypeHeader, field.contentType);
                }
                part.setHeader(QNetworkRequest::ContentDispositionHeader, disposition);
                part.setBody(field.value);
                form->append(part);
            }
            QNetworkReply* reply = m.post(r, form);
            form->setParent(reply);
            return reply;
        },
        limits, cancelled);
}

} // namespace ql::loopback
