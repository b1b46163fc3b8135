/*
 * Accepts only a decimal octet from 1 to 255, written without a leading zero.
 */
#include "book/octettext.h"

#include <QString>

bool IsOctetText(const QString &text)
{
    if (text.isEmpty() || text.size() > 3 || text.front() == u'0')
        return false;
    for (const QChar ch : text) {
        if (ch < u'0' || ch > u'9')
            return false;
    }
    return text.toInt() <= 255;
}
