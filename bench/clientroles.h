#pragma once

namespace Bench {
class Args;

// The real main window Fo, offscreen, over a real UdpLink on test ports.
int runClientStart(const Args &args); // first paint with the stored book
int runClientPoll(const Args &args);  // back-to-back pairs, or automatic refresh at a period
int runClientFlood(const Args &args); // automatic refresh and a probe timer around a flood
} // namespace Bench
