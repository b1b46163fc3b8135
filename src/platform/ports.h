#pragma once

#include <QString>

// What an ordinary user runs so that this program may bind ports from lowestPort
// up, when lowestPort is below 1024 (one sentence, no final stop).
QString PortPrivilegeHint(quint16 lowestPort);

// A UDP port that nothing held on any local IPv4 address a moment ago; 0 when none was found.
quint16 freeUdpPort();
