/*
 * Checks controller address text two ways: through QHostAddress parsing with no surrounding
 * blanks, or digit by digit for four dotted decimals.
 */
#include "platform/addresses.h"

#include <QHostAddress>

bool isUsableControllerAddress(const QString &host)
{
    if (host.isEmpty() || host.trimmed() != host)
        return false;
    QHostAddress address;
    return address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol;
}

bool isFourDecimalAddress(QStringView host)
{
    int fields = 0;
    qsizetype i = 0;
    while (i <= host.size()) {
        const qsizetype start = i;
        int value = 0;
        while (i < host.size() && host[i] >= u'0' && host[i] <= u'9' && i - start < 3)
            value = value * 10 + (host[i++].unicode() - u'0');
        const qsizetype digits = i - start;
        // Rejects an empty field, a value over 255 and a leading zero: "010" fails and "0" passes.
        // At most three digits are read, so "1234" stops before the fourth digit and fails on it.
        if (digits == 0 || value > 255 || (digits > 1 && host[start] == u'0'))
            return false;
        ++fields;
        if (i == host.size())
            return fields == 4;
        if (host[i] != u'.' || fields == 4)
            return false;
        ++i;
    }
    return false;
}
