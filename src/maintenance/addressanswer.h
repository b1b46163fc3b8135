#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

// The four octets of a typed IPv4 address, or nothing when the text is no
// address. The text is split at its first three dots; each field is empty
// (counts as 0) or a whole number from 0 to 255, blanks around it allowed.
std::optional<std::array<std::uint8_t, 4>> SplitAddressAnswer(const QString &answer);

// False for octets no controller can be reached at: 0.x.x.x (0.0.0.0 among
// them), multicast 224.0.0.0/4 and everything above (255.255.255.255 among them).
bool IsAssignableAddress(const std::array<std::uint8_t, 4> &octets);
