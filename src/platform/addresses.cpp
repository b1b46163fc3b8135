#include "platform/addresses.h"

#include <QHostAddress>

bool isUsableControllerAddress(const QString &host)
{
    if (host.isEmpty() || host.trimmed() != host)
        return false;
    QHostAddress address;
    return address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol;
}
