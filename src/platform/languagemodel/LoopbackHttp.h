#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace ql::lm {

// True only for a literal loopback address (127.0.0.0/8 or ::1). Host names, even "localhost",
// are refused: a name could resolve anywhere.
bool isLoopbackHost(const QString& host);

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
// failures (refused, dropped, timed out, stalled, oversized) throw PlatformError, cancellation
// throws CancellationError, and a non-loopback URL throws PlatformError before anything is sent.
// `body` present: POST with a JSON body; absent: GET.
HttpResponse sendToLoopback(const QUrl& url, const std::optional<QByteArray>& body,
                            const HttpLimits& limits, const CancelCheck& cancelled = {});
// The same as a POST whose body has the given content type (a multipart upload, for example).
HttpResponse postToLoopback(const QUrl& url, const QByteArray& body, const QByteArray& contentType,
                            const HttpLimits& limits, const CancelCheck& cancelled = {});

} // namespace ql::lm
