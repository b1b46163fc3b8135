#pragma once

#include <QString>
#include <vector>

class SimController;

// One line of the control channel, answered with one line:
//   list                        -> controllers ADDR...
//   get outputs ADDR            -> outputs ADDR N
//   set outputs ADDR N          -> outputs ADDR N
//   get inputs ADDR             -> inputs ADDR V0 ... V7   (the latest sample)
//   set input ADDR CH SIGNAL    -> input ADDR CH SIGNAL    (a number or the --input syntax)
//   get din ADDR                -> din ADDR N
//   set din ADDR N              -> din ADDR N
// ADDR is a controller's present address; N and CH are decimal or 0x hex. Failures: "error REASON".
// A datagram holds one line; one newline may end it.
QString runControlCommand(const QString &datagram, const std::vector<SimController *> &controllers);
