#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace ql::loopback {

// One place a local engine may listen: a loopback address and a port.
struct Endpoint
{
    QHostAddress address;
    quint16 port = 0;

    // The endpoint of an http URL on a literal loopback address; nothing for any other URL.
    static std::optional<Endpoint> fromUrl(const QUrl& url);

    QUrl url(const QString& path) const;
    // "127.0.0.1:8080", "[::1]:8080": the key the registry of engines in use is kept by.
    QString hostPort() const;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "address:port" entries separated by commas or spaces ("127.0.0.1:8080,[::1]:9000"); only
// literal loopback addresses are kept, the other entries are returned in `refused`.
QList<Endpoint> parseEndpoints(const QString& text, QStringList* refused = nullptr);

} // namespace ql::loopback
