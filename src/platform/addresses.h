#pragma once

#include <QString>

// True for dotted IPv4 text that a datagram can be sent to ("192.168.2.99");
// false for empty text, names, blanks around the address and other families.
bool isUsableControllerAddress(const QString &host);

// True for four decimal numbers 0 to 255 joined by dots, with no leading zero
// ("192.168.2.99"): the one spelling every reader takes for the same address
// (127.1, 0x7f.0.0.1, 2130706436 and 127.0.0.010, read as octal, are not).
bool isFourDecimalAddress(QStringView host);
