#include "monitor/fo.h"
#include "platform/commandstarter.h"
#include "platform/qsettingsstore.h"
#include "platform/qtprompts.h"
#include "platform/udplink.h"

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
}

// SIGTERM and SIGINT close the window in an orderly way, so the book is saved.
// The handler is in place before the window exists: a signal that comes while
// it is being built waits in the pipe until the event loop runs.
bool catchTerminate()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    return true;
}

void closeOnTerminate(Fo &window)
{
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(signalPipe[1], &byte, 1);
        window.close();
    });
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zomar"));
    QApplication::setOrganizationName(QStringLiteral("Zomar"));
    QApplication::setApplicationVersion(QStringLiteral(ZOMAR_VERSION_TEXT));
    QApplication::setDesktopFileName(QStringLiteral("zomar"));

    const bool terminateCaught = catchTerminate();
    UdpLink link;
    QtPrompts prompts;
    QSettingsStore store;
    ProcessStarter starter;
    Fo window(Platform{link, prompts, store, starter});
    if (!link.lastBindError().isEmpty())
        std::fprintf(stderr, "zomar: cannot bind UDP port %u (%s). Ports below 1024 need a privilege: "
                             "run 'sudo setcap cap_net_bind_service=+ep %s' or "
                             "'sudo sysctl net.ipv4.ip_unprivileged_port_start=80'.\n",
                     unsigned(link.localPort()), qPrintable(link.lastBindError()),
                     qPrintable(QCoreApplication::applicationFilePath()));

    if (terminateCaught)
        closeOnTerminate(window);
    // The desktop session ending closes the window like the close box does.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window, [&window](QSessionManager &) {
        window.close();
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, &Fo::Form_Unload);

    window.show();
    return app.exec();
}
