#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace Cli {

// Exit statuses, one per kind of failure, so a script can tell them apart.
enum Status : int {
    Success = 0,
    SendFailed = 1,      // the system refused to send a datagram
    UsageError = 2,      // a malformed command line, mask or new address
    UnusableHost = 3,    // no dotted IPv4 address, an unknown controller name, or no settings file
    PortUnavailable = 4, // the local port cannot be bound, or the gateway's relay cannot be reached
    NoAnswer = 5,        // no answer after every retry
    // 3 also when the gateway's relay refuses the controller (not one of its targets)
    UnknownType = 6,     // identify: the controller answers with a type other than AD
    NotConfirmed = 7,    // restart or set-address not confirmed
    FileError = 8,       // the CSV file cannot be written
    Mismatch = 9,        // outputs read back differ from those just set
    Interrupted = 130,   // stopped by Ctrl+C or SIGTERM (a watch ends with its own status)
};

enum class Command { Identify, Read, Watch, Outputs, Restart, SetAddress };

struct Invocation {
    Command command = Command::Identify;
    QString host;           // as typed; empty when controllerName is given
    QString controllerName; // an entry of the client's own book
    QString configDir;      // where the book lives; empty: the user's configuration directory
    QString newAddress;     // set-address
    std::optional<std::uint8_t> setMask; // outputs --set
    double intervalSeconds = 1;
    int count = 0; // watch: 0 runs until interrupted
    QString csvPath;
    int timeoutMs = 500;
    int retries = 2;
    quint16 port = 80;
    quint16 localPort = 100;
    bool portsGiven = false;    // --port or --local-port: over UDP, never through a relay
    std::optional<QString> via; // --via: the gateway's relay, in place of the ports
    bool json = false;
    bool verbose = false;
    bool yes = false;
};

struct ParsedArguments {
    Invocation invocation;
    QString error; // one line naming what is wrong; empty when the arguments are sound
    bool help = false;
    bool version = false;
};

// Parses the command line (program name first).
ParsedArguments parseArguments(const QStringList &arguments);
QString usageText();

} // namespace Cli
