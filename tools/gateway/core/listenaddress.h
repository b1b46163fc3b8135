#pragma once

#include <QString>
#include <optional>
#include <sys/socket.h>

// Where a front-end listens: HOST:PORT with a numeric host, "[v6]:PORT", or ":PORT" for every address.
struct ListenAddress {
    sockaddr_storage socket{}; // AF_INET or AF_INET6, with the port
    socklen_t size = 0;
    quint16 port = 0;
    bool anyHost = false; // no host given: IPv6's any address, which takes IPv4 as well
};

// Nothing, with error set to "OPTION ADDRESS: expected HOST:PORT with a numeric host", when address is none.
std::optional<ListenAddress> parseListenAddress(const QString &option, const QString &address, QString *error);
