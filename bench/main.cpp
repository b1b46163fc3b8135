// zomar-bench: the client's polling, CPU, start-up, memory and flood figures,
// each beside baselines measured in the same run. Without --role it is the
// driver; with one it is a party the driver started.
#include "benchcommon.h"
#include "clientroles.h"
#include "driver.h"
#include "exporterroles.h"
#include "modbusroles.h"
#include "plainroles.h"

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    const Bench::Args args(argc, argv);
    const QString role = args.value("role");
    // Help is checked before the role, so it prints usage even when a role is given.
    if (args.has("help")) {
        std::printf("usage: zomar-bench [--quick] [--strict] [--rounds N] [--only PARTS] [--sim PATH] [--qtmin PATH] "
                    "[--exporter PATH] [--gateway PATH]\n"
                    "  --quick   a few seconds: small counts, one round, targets reported but not enforced\n"
                    "  --strict  exit with 3 when a target is missed\n"
                    "  --only    a comma list of save, startup, poll, cpu, memory, flood, mqtt, exporter, modbus\n");
        return 0;
    }
    // Every role returns its own exit status; the roles up to here run without any Qt application
    // object.
    if (role == QLatin1String("book"))
        return Bench::writeBook(args.value("config")) ? 0 : 1;
    if (role == QLatin1String("plain"))
        return Bench::runPlainClient(args);
    if (role == QLatin1String("kernel"))
        return Bench::runKernelPingPong(args);
    if (role == QLatin1String("flood"))
        return Bench::runFlood(args);
    if (role == QLatin1String("probe-load"))
        return Bench::runProbeLoad(args);
    if (role == QLatin1String("plain-poller"))
        return Bench::runPlainPoller(args);
    if (role == QLatin1String("modbus-load"))
        return Bench::runModbusLoad(args);
    if (role == QLatin1String("modbus-bare"))
        return Bench::runModbusBare(args);
    if (role.startsWith(QLatin1String("client-"))) {
        // The client roles build widgets, so a QApplication is created first and lives until the
        // role returns.
        QApplication app(argc, argv);
        if (role == QLatin1String("client-start"))
            return Bench::runClientStart(args);
        if (role == QLatin1String("client-poll"))
            return Bench::runClientPoll(args);
        if (role == QLatin1String("client-flood"))
            return Bench::runClientFlood(args);
    }
    // An unknown role, including an unknown "client-" one, reaches here and exits 2.
    if (!role.isEmpty()) {
        std::fprintf(stderr, "zomar-bench: unknown role %s\n", qPrintable(role));
        return 2;
    }
    // With no role this process is the driver, handed its own executable path so that it can start
    // the other parties with --role.
    QCoreApplication app(argc, argv);
    Bench::Driver driver(args, QCoreApplication::applicationFilePath());
    return driver.run();
}
