#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

// The four octets of a typed IPv4 address, or nothing when the text is no
// address. The text is split at its first three dots; each field is empty
// (counts as 0) or a whole number from 0 to 255, blanks around it allowed.
std::optional<std::array<std::uint8_t, 4>> SplitAddressAnswer(const QString &answer);
