#pragma once

#include "contracts/QuorumError.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace ql::loopback {

// True only for a literal loopback address (127.0.0.0/8 or ::1). Host names, even "localhost",
// are refused: a name could resolve anywhere.
bool isLoopbackHost(const QString& host);

// A transport failure of a loopback request, with what went wrong; the textual form is the
// message (Qt's own for a refused or dropped connection).
class LoopbackError final : public PlatformError
{
public:
    enum class Kind
    {
        notLoopback, // the URL is not http on a literal loopback address; nothing was sent
        unreachable, // refused, dropped or otherwise failed at the transport level
        timedOut,    // the total limit passed
        stalled,     // no byte moved for the stall limit
        oversized,   // the answer outgrew maxBodyBytes
    };

    LoopbackError(Kind kind, QString message)
        : PlatformError(std::move(message), engineFaultOf(kind)), m_kind(kind)
    {}
    Kind kind() const { return m_kind; }

private:
    static EngineFault engineFaultOf(Kind kind)
    {
        switch (kind) {
        case Kind::unreachable:
            return EngineFault::unreachable;
        case Kind::timedOut:
            return EngineFault::timedOut;
        case Kind::stalled:
            return EngineFault::stalled;
        case Kind::oversized:
            return EngineFault::oversized;
        case Kind::notLoopback:
            break;
        }
        return EngineFault::none;
    }

    Kind m_kind;
};

struct HttpLimits
{
    // The whole exchange must end within this time (zero: no limit).
    std::chrono::milliseconds total{0};
    // Abort when no byte moves in either direction for this long (zero: no limit).
    std::chrono::milliseconds stall{0};
    // Larger answers are refused.
    qsizetype maxBodyBytes = 16 * 1024 * 1024;
};

struct HttpResponse
{
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// Polled about every 50 ms while a request runs; true aborts it with CancellationError.
using CancelCheck = std::function<bool()>;

// One HTTP/1.1 exchange with a loopback address, without proxy and without following redirects.
// Blocks the calling thread while turning a local event loop on it, so it must run on a worker
// thread (a service executor), never on the GUI thread. Any status code is returned; transport
// failures (refused, dropped, timed out, stalled, oversized) throw LoopbackError, cancellation
// throws CancellationError, and a non-loopback URL throws LoopbackError before anything is sent.
// `body` present: POST with a JSON body; absent: GET.
HttpResponse sendToLoopback(const QUrl& url, const std::optional<QByteArray>& body,
                            const HttpLimits& limits, const CancelCheck& cancelled = {});
// The same as a POST whose body has the given content type.
HttpResponse postToLoopback(const QUrl& url, const QByteArray& body, const QByteArray& contentType,
                            const HttpLimits& limits, const CancelCheck& cancelled = {});

// One part of a multipart/form-data upload: a plain field, or a file when `fileName` is set.
struct FormField
{
    QByteArray name;
    QByteArray value;
    QByteArray fileName;
    QByteArray contentType; // of a file part ("audio/wav")

    friend bool operator==(const FormField&, const FormField&) = default;
};

// The same as a POST of a multipart/form-data form with `fields` in order (file uploads).
HttpResponse postFormToLoopback(const QUrl& url, const QList<FormField>& fields,
                                const HttpLimits& limits, const CancelCheck& cancelled = {});

} // namespace ql::loopback
