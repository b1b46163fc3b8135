#include "cliargs.h"
#include "clisession.h"
#include "platform/terminationsignals.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    // Past a file-size limit the CSV write then fails with EFBIG and ends as a file error,
    // where SIGXFSZ would end the program without a word.
    std::signal(SIGXFSZ, SIG_IGN);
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
    // Ctrl+C and SIGTERM reach a watch through the event loop, so it ends between lines
    // and still prints its summary.
    if (parsed.invocation.command == Cli::Command::Watch && TerminationSignals::catchThem())
        TerminationSignals::onSignal(&app, [&session] { session.interrupt(); });
    return session.run();
}
