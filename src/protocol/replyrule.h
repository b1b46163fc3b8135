#pragma once

#include <QtGlobal>

// Which datagrams can answer a controller, shared by the window and the exchange hub.
namespace Protocol {

// A controller answers from its own address and from the port its commands go to (80), both
// together: two datagrams come from the same controller exactly when their keys are equal.
constexpr quint64 replySourceKey(quint32 ipv4, quint16 port) noexcept
{
    return (quint64(ipv4) << 16) | port;
}

// Whether a datagram from sender can be the reply of the controller asked last (address 0:
// nobody asked yet). Eight bytes from anyone else would tick outputs that the next reading switches on.
constexpr bool isFromController(quint32 senderIpv4, quint16 senderPort, quint32 askedIpv4, quint16 askedPort) noexcept
{
    return askedIpv4 != 0 && replySourceKey(senderIpv4, senderPort) == replySourceKey(askedIpv4, askedPort);
}

} // namespace Protocol
