#pragma once

#include <QString>

// True for dotted IPv4 text that a datagram can be sent to ("192.168.2.99");
// false for empty text, names, blanks around the address and other families.
bool isUsableControllerAddress(const QString &host);
