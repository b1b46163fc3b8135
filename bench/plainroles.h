#pragma once

namespace Bench {
class Args;

// Baselines and the flood, with plain blocking POSIX sockets and no Qt.
int runPlainClient(const Args &args); // the two 8-byte exchanges per pair against the simulator
int runKernelPingPong(const Args &args); // 8 bytes back and forth between two sockets
int runFlood(const Args &args);          // junk datagrams at a port, bounded in count and time
} // namespace Bench
