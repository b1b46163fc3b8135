#include "cliargs.h"
#include "clisession.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
}

// Ctrl+C and SIGTERM reach a watch through the event loop, so it ends
// between lines and still prints its summary.
void interruptOnSignal(Cli::Session &session, QObject &context)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &context);
    QObject::connect(notifier, &QSocketNotifier::activated, &context, [&session] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(signalPipe[1], &byte, 1);
        session.interrupt();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zomar-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZOMAR_VERSION_TEXT));

    const Cli::ParsedArguments parsed = Cli::parseArguments(QCoreApplication::arguments());
    if (parsed.help) {
        std::fputs(qUtf8Printable(Cli::usageText()), stdout);
        return Cli::Success;
    }
    if (parsed.version) {
        std::printf("zomar-cli %s\n", ZOMAR_VERSION_TEXT);
        return Cli::Success;
    }
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "zomar-cli: %s\n", qUtf8Printable(parsed.error));
        return Cli::UsageError;
    }
    Cli::Session session(parsed.invocation);
    // Elsewhere Ctrl+C simply ends the program: a one-shot command has written nothing yet.
    if (parsed.invocation.command == Cli::Command::Watch)
        interruptOnSignal(session, app);
    return session.run();
}
