/*
 * Converts URLs and text lists into loopback endpoints, and endpoints back into URLs and registry
 * keys. Both ways in check the host with isLoopbackHost before they build an Endpoint, so a name
 * such as "localhost" is turned away, not resolved. An Endpoint filled in directly gets no such
 * check here.
 */
#include "Endpoint.h"

#include "LoopbackHttp.h"

#include <QRegularExpression>

namespace ql::loopback {

std::optional<Endpoint> Endpoint::fromUrl(const QUrl& url)
{
    if (url.scheme() != QLatin1String("http") || url.port() <= 0 || !isLoopbackHost(url.host())) {
        return std::nullopt;
    }
    return Endpoint{QHostAddress(url.host()), quint16(url.port())};
}

QUrl Endpoint::url(const QString& path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address.toString());
    url.setPort(port);
    url.setPath(path);
    return url;
}

QString Endpoint::hostPort() const
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

QList<Endpoint> parseEndpoints(const QString& text, QStringList* refused)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    // Colons in the host are accepted only inside brackets: "[::1]:8080" matches, "::1:8080" does
    // not. Five digits still let 70000 through, hence the range check below.
    static const QRegularExpression entry(
        QStringLiteral("^(\\[[^\\]]+\\]|[^:\\[\\]]+):(\\d{1,5})$"));
    QList<Endpoint> endpoints;
    for (const QString& item : text.split(separators, Qt::SkipEmptyParts)) {
        const auto match = entry.match(item);
        const uint port = match.hasMatch() ? match.captured(2).toUInt() : 0;
        if (!match.hasMatch() || port == 0 || port > 65535 || !isLoopbackHost(match.captured(1))) {
            if (refused) {
                refused->append(item);
            }
            continue;
        }
        QString host = match.captured(1);
        if (host.startsWith(QLatin1Char('['))) {
            host = host.mid(1, host.size() - 2);
        }
        endpoints.append(Endpoint{QHostAddress(host), quint16(port)});
    }
    return endpoints;
}

} // namespace ql::loopback
