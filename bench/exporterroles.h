#pragma once

namespace Bench {
class Args;

// The exporter's load and its baseline, with plain POSIX sockets and no Qt.
int runProbeLoad(const Args &args);   // rounds of /probe requests over kept-alive HTTP connections
int runPlainPoller(const Args &args); // the same four queries per controller over one UDP socket
} // namespace Bench
