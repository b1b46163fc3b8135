#pragma once

#include "targets.h"

#include <QString>
#include <QStringList>

namespace Exporter {

inline constexpr char DefaultListenAddress[] = "127.0.0.1:8387";

struct Options {
    Sources sources;
    QStringList listenAddresses;
    QString webConfigFile;
    quint16 port = 80;       // the controllers' command port
    quint16 localPort = 100; // ours, where replies arrive
    int timeoutMs = 0;       // 0: the scrape timeout alone sets the budget
    int retries = 2;
    int maxInFlight = 64;
    bool checkConfig = false;
    bool verbose = false;
};

struct ParsedOptions {
    Options options;
    QString error; // one line; empty when the arguments are sound
    bool help = false;
    bool version = false;
};

// Program name first.
ParsedOptions parseOptions(const QStringList &arguments);
QString usageText();

} // namespace Exporter
