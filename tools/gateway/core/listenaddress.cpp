/*
 * Turns a HOST:PORT option value into a socket address ready for bind. Host and port are split at
 * the last colon, and brackets around an IPv6 host are dropped. An empty host means IPv6's any
 * address. The result is filled in as sockaddr_in or sockaddr_in6, with its size.
 */
#include "listenaddress.h"

#include <QHostAddress>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

std::optional<ListenAddress> parseListenAddress(const QString &option, const QString &address, QString *error)
{
    // Splitting at the last colon keeps "[::1]:502" whole as the host "[::1]". Without a colon,
    // left and mid see the whole string, and the check below rejects it.
    const qsizetype colon = address.lastIndexOf(':');
    QString host = address.left(colon);
    bool ok = false;
    const uint port = address.mid(colon + 1).toUInt(&ok);
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    const QHostAddress ip = host.isEmpty() ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(host);
    if (colon < 0 || !ok || port > 65535 || ip.isNull()) {
        *error = QStringLiteral("%1 %2: expected HOST:PORT with a numeric host").arg(option, address);
        return std::nullopt;
    }
    ListenAddress listen;
    listen.port = quint16(port);
    listen.anyHost = host.isEmpty();
    if (ip.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&listen.socket);
        in->sin_family = AF_INET;
        in->sin_port = htons(listen.port);
        // toIPv4Address gives host order, so it is converted just like the port.
        in->sin_addr.s_addr = htonl(ip.toIPv4Address());
        listen.size = sizeof(sockaddr_in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&listen.socket);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(listen.port);
        const Q_IPV6ADDR bytes = ip.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
        listen.size = sizeof(sockaddr_in6);
    }
    return listen;
}
