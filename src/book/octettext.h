#pragma once

class QString;

// What an octet field may keep besides the empty text: a whole number from
// 1 to 255 in plain decimal, digits only, without a leading zero.
bool IsOctetText(const QString &text);
