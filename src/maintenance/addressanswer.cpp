#include "maintenance/addressanswer.h"

#include "protocol/numbers.h"

std::optional<std::array<std::uint8_t, 4>> SplitAddressAnswer(const QString &answer)
{
    // Fields 1 to 3 end at the first three dots; the fourth runs to the end, so
    // a fourth dot lands in it and makes it no number.
    std::array<QString, 4> fields;
    qsizetype start = 0;
    for (int i = 0; i < 3; ++i) {
        const qsizetype dot = answer.indexOf(u'.', start);
        if (dot < 0)
            return std::nullopt;
        fields[i] = answer.mid(start, dot - start);
        start = dot + 1;
    }
    fields[3] = answer.mid(start);

    std::array<std::uint8_t, 4> octets{};
    for (int i = 0; i < 4; ++i) {
        const QString field = fields[i].trimmed();
        for (const QChar c : field) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
        }
        const double value = RoundHalfEven(LeadingNumber(field));
        if (value < 0 || value > 255)
            return std::nullopt;
        octets[i] = std::uint8_t(value);
    }
    return octets;
}

bool IsAssignableAddress(const std::array<std::uint8_t, 4> &octets)
{
    return octets[0] != 0 && octets[0] < 224;
}
