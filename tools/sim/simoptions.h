#pragma once

#include "simcontroller.h"

#include <QString>
#include <optional>
#include <vector>

class QCommandLineParser;

struct SimControllerSetup {
    SimControllerConfig config;
    int replyDelayMs = 0; // the socket layer holds each reply this long
};

struct SimOptions {
    std::vector<SimControllerSetup> controllers;
    int port = 80;           // 0: any free port
    int controlPort = -1;    // -1: no control channel; 0: any free port
    qint64 exitAfterMs = -1; // -1: run until stopped
    bool verbose = false;
    quint32 seed = 0;
};

// The demo's signals for the controller at position index: moving bars, one
// input that reaches full scale now and then, outputs 0 and 7 looped back.
std::array<SignalSource, 8> defaultInputs(int index);

void addSimOptions(QCommandLineParser &parser);
// The options of a parsed command line; on failure nullopt and a one-line reason.
std::optional<SimOptions> readSimOptions(const QCommandLineParser &parser, QString *error);
