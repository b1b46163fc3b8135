/*
 * Starts the gateway process. It parses options, loads the optional web configuration, creates the
 * core with the Modbus, Prometheus, relay and, unless built as exporter only, MQTT front-ends
 * around it, and runs the Qt event loop until a termination signal. The order matters: Modbus
 * ports bind before core.start because target unit ids depend on them, and HTTP listeners open
 * only once the core has started. Exit status is 2 for option errors and 1 for any configuration
 * or start failure. SIGHUP reaches the event loop through a pipe and asks the core to reload its
 * targets.
 */
#include "core.h"
#include "epolldispatcher.h"
#include "httpserver.h"
#include "modbus/service.h"
#include "options.h"
#include "budget.h"
#include "prometheus/service.h"
#include "relayserver.h"
#include "platform/terminationsignals.h"
#if !ZOMAR_EXPORTER_ONLY
#include "mqtt/service.h"
#endif

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// Read and write ends of the pipe that carries SIGHUP from the handler to the event loop.
int hangupPipe[2] = {-1, -1};

void onHangup(int)
{
    // The handler only calls write, since it may interrupt anything. The write end is
    // non-blocking, so a byte is dropped when the pipe is full; nothing is lost, because one
    // pending byte already asks for a reload.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(hangupPipe[1], &byte, 1);
}

int fail(int status, const QString &message)
{
    // With status 0 this serves as a warning: callers ignore the result and keep running.
    std::fprintf(stderr, "%s: %s\n", ZOMAR_PROGRAM_NAME, qUtf8Printable(message));
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    // The kernel keeps the set of watched sockets: a wake-up costs the same however many are open.
    QCoreApplication::setEventDispatcher(new Gateway::EpollDispatcher);
    // The dispatcher must be installed before this object is constructed.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral(ZOMAR_PROGRAM_NAME));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZOMAR_VERSION_TEXT));
    const Gateway::Role role = ZOMAR_EXPORTER_ONLY ? Gateway::Role::Exporter : Gateway::Role::Gateway;

    const Gateway::ParsedOptions parsed = Gateway::parseOptions(QCoreApplication::arguments(), role);
    if (parsed.help) {
        std::fputs(qUtf8Printable(Gateway::usageText(role)), stdout);
        return 0;
    }
    if (parsed.version) {
        std::printf("%s %s\n", ZOMAR_PROGRAM_NAME, ZOMAR_VERSION_TEXT);
        return 0;
    }
    if (!parsed.error.isEmpty())
        return fail(2, parsed.error);
    const Gateway::Options &options = parsed.options;

    Prometheus::WebConfig webConfig;
    if (!options.webConfigFile.isEmpty()) {
        const Prometheus::LoadedWebConfig loaded = Prometheus::loadWebConfig(options.webConfigFile);
        if (!loaded.config)
            return fail(1, loaded.error);
        webConfig = *loaded.config;
        if (const QString fault = Prometheus::tlsFault(webConfig); !fault.isEmpty())
            return fail(1, options.webConfigFile + ": " + fault);
    }
    Gateway::Core core(options.core);
    std::unique_ptr<Modbus::Service> modbus;
    if (!options.modbus.listenAddresses.isEmpty())
        modbus = std::make_unique<Modbus::Service>(core, options.modbus);
    // --check-config loads the targets through the core without binding any port, then reports the
    // count, or the first fault with status 1.
    if (options.checkConfig) {
        const Gateway::LoadedTargets loaded = core.check();
        if (!loaded.set)
            return fail(1, loaded.error);
        std::printf("configuration is valid: %lld targets\n", qlonglong(loaded.set->targets.size()));
        return 0;
    }

    QString error;
    // The Modbus ports first: the unit ids of the targets depend on them.
    if (modbus && !modbus->listen(&error))
        return fail(1, error);
    if (!core.start(&error))
        return fail(1, error);
    // A timeout above the ceiling is reported but does not stop the start.
    if (options.timeoutMs > Prometheus::ProbeBudgetCeilingMs)
        fail(0, QStringLiteral("--timeout %1 is above the ceiling of a probe's budget: %2 ms hold")
                    .arg(options.timeoutMs).arg(Prometheus::ProbeBudgetCeilingMs));
    Prometheus::Service prometheus(core, options.timeoutMs);
#if !ZOMAR_EXPORTER_ONLY
    std::unique_ptr<Mqtt::Service> mqtt;
    if (!options.mqtt.broker.isEmpty()) {
        mqtt = std::make_unique<Mqtt::Service>(core, options.mqtt);
        if (!mqtt->start(&error))
            return fail(1, error);
    }
#endif

    // SIGHUP re-reads the targets on the event loop.
    if (::pipe2(hangupPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return fail(1, QStringLiteral("cannot create a pipe for SIGHUP"));
    QSocketNotifier hangups(hangupPipe[0], QSocketNotifier::Read);
    QObject::connect(&hangups, &QSocketNotifier::activated, &core, [&core] {
        char bytes[64];
        // A full chunk may mean more bytes are waiting, so reading repeats; a short read, or -1
        // from the empty non-blocking pipe, ends the loop.
        while (::read(hangupPipe[0], bytes, sizeof bytes) == qint64(sizeof bytes)) {
        } // signals that came together ask for one reading
        // A failed reload leaves the current targets in place and only prints the reason.
        core.reload(&core, [](bool ok, const QString &why) {
            if (!ok)
                fail(0, QStringLiteral("SIGHUP: the targets stay as they were: ") + why);
        });
    });
    struct sigaction action = {};
    action.sa_handler = onHangup;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);

    if (TerminationSignals::catchThem())
        TerminationSignals::onSignal(&app, [] { QCoreApplication::quit(); });

    Prometheus::HttpServer server([&prometheus](const Prometheus::HttpRequest &request,
                                                const Prometheus::HttpServer::Reply &reply) {
        prometheus.handle(request, reply);
    }, webConfig);
    prometheus.setHttpCounters(&server.counters());
    for (const QString &address : options.listenAddresses) {
        const quint16 port = server.listen(address, &error);
        if (!port)
            return fail(1, error);
        // listen returns 0 on failure, otherwise the bound port. The port is printed after the
        // host part of the address, so a requested port 0 shows the port actually bound.
        std::printf("listening %s:%u\n", qUtf8Printable(address.left(address.lastIndexOf(':'))), unsigned(port));
    }
    if (modbus) {
        for (qsizetype i = 0; i < options.modbus.listenAddresses.size(); ++i) {
            const QString &address = options.modbus.listenAddresses[i];
            // boundPorts is indexed in step with listenAddresses.
            std::printf("listening modbus %s:%u\n", qUtf8Printable(address.left(address.lastIndexOf(':'))),
                        unsigned(modbus->boundPorts()[i]));
        }
    }
    std::unique_ptr<Relay::Server> relay;
    if (!options.relay.socketPath.isEmpty()) {
        relay = std::make_unique<Relay::Server>(core, options.relay);
        if (!relay->listen(&error))
            return fail(1, error);
        std::printf("relay %s\n", qUtf8Printable(options.relay.socketPath));
    }
    // Flushed so the listening lines appear at once even when stdout is a fully buffered pipe.
    std::fflush(stdout);
    const int status = app.exec();
#if !ZOMAR_EXPORTER_ONLY
    // Stopped explicitly once the loop returns, before their objects and the core are destroyed.
    if (mqtt)
        mqtt->stop();
#endif
    server.stop();
    return status;
}
