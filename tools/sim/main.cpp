/*
 * Runs the simulator as a command-line program. It blocks the stop signals, parses and checks the
 * options, and starts a SimServer. It then runs the Qt event loop until SIGTERM, SIGINT or an
 * optional timer quits it. Exit codes are 2 for a bad command line, 1 when the server cannot
 * start, and otherwise the event loop's own code.
 */
#include "simserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // Blocked before Qt starts any thread, so SIGTERM and SIGINT arrive only through the signalfd.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("zomar-sim");
    QCommandLineParser parser;
    parser.setApplicationDescription("Simulates ZOMar \"AD\" controllers on loopback UDP. State changes and control "
                                     "answers go to stdout, the -v log to stderr.");
    parser.addHelpOption();
    addSimOptions(parser);
    // A bad command line exits 2; 1 is left for a port that cannot be bound.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "zomar-sim: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet("help"))
        parser.showHelp(0);

    QString error;
    const auto options = readSimOptions(parser, &error);
    // Any positional argument is refused as well, even when the options themselves parsed.
    if (!options || !parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "zomar-sim: %s\n",
                     qPrintable(options ? QStringLiteral("unexpected argument %1").arg(parser.positionalArguments()[0])
                                        : error));
        return 2;
    }

    SimServer server(*options);
    if (!server.start())
        return 1;

    // The blocked signals become readable on this descriptor. The notifier turns their arrival
    // into a quit of the event loop, so shutdown runs through app.exec() returning rather than
    // inside a signal handler.
    const int stopFd = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    QSocketNotifier stopNotifier(stopFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    // A negative exitAfterMs means running until signalled; zero quits as soon as the event loop
    // starts.
    if (options->exitAfterMs >= 0)
        QTimer::singleShot(std::chrono::milliseconds(options->exitAfterMs), &app, &QCoreApplication::quit);
    const int code = app.exec();
    ::close(stopFd);
    return code;
}
