#include "monitor/fo.h"
#include "platform/commandstarter.h"
#include "platform/ports.h"
#include "platform/qsettingsstore.h"
#include "platform/qtprompts.h"
#include "platform/qttranslation.h"
#include "platform/relaylink.h"
#include "platform/route.h"
#include "platform/terminationsignals.h"
#include "platform/udplink.h"

#include <QApplication>
#include <QSessionManager>
#include <csignal>
#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zomar"));
    QApplication::setOrganizationName(QStringLiteral("Zomar"));
    QApplication::setApplicationVersion(QStringLiteral(ZOMAR_VERSION_TEXT));
    QApplication::setDesktopFileName(QStringLiteral("zomar"));
    if (!installHungarianQtTexts(app))
        std::fputs("zomar: Qt's Hungarian texts (qtbase_hu.qm, package qt6-translations-l10n) are missing; "
                   "the boxes' buttons stay English.\n", stderr);

    // Caught before the window is built, so that SIGTERM and SIGINT always close it in
    // order and the book is saved.
    TerminationSignals::catchThem();
    // Past the file-size limit (ulimit -f) a write then fails with EFBIG and the save says so,
    // where SIGXFSZ would end the program inside the save without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    QString error;
    const std::optional<QString> via = viaArgument(QCoreApplication::arguments(), &error);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "zomar: %s\n", qPrintable(error));
        return 2;
    }
    // Where the gateway owns port 100, the window goes through it; only the transport changes.
    QString relay = namedRelay(via);
    if (relay.isEmpty()) {
        QString why;
        relay = standInRelay(UdpLink::ClientPort, QString::fromLatin1(Relay::DefaultSocketPath), &why);
        if (!relay.isEmpty())
            std::fprintf(stderr, "zomar: cannot bind UDP port %u (%s); going through the gateway's relay at %s\n",
                         unsigned(UdpLink::ClientPort), qPrintable(why), qPrintable(relay));
    }
    std::unique_ptr<UdpLink> udpLink;
    std::unique_ptr<RelayLink> relayLink;
    if (relay.isEmpty()) {
        udpLink = std::make_unique<UdpLink>();
    } else {
        relayLink = std::make_unique<RelayLink>(relay);
        QObject::connect(relayLink.get(), &RelayLink::notice, relayLink.get(), [](const QString &line) {
            std::fprintf(stderr, "zomar: %s\n", qPrintable(line));
        });
    }
    ControllerLink &link = udpLink ? static_cast<ControllerLink &>(*udpLink) : *relayLink;
    QtPrompts prompts;
    QSettingsStore store;
    ProcessStarter starter;
    Fo window(Platform{link, prompts, store, starter});
    if (udpLink && !udpLink->lastBindError().isEmpty())
        std::fprintf(stderr, "zomar: cannot bind UDP port %u (%s). %s.\n", unsigned(udpLink->localPort()),
                     qPrintable(udpLink->lastBindError()), qPrintable(PortPrivilegeHint(UdpLink::ControllerPort)));
    if (relayLink && !relayLink->lastConnectError().isEmpty())
        std::fprintf(stderr, "zomar: %s\n", qPrintable(relayLink->lastConnectError()));

    TerminationSignals::onSignal(&window, [&window] { window.closeUnattended(); });
    // The desktop session ending closes the window like the close box does, with nobody to answer a box.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window, [&window](QSessionManager &) {
        window.closeUnattended();
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, &Fo::closeUnattended);

    window.show();
    const int status = app.exec();
    // A book that could not be saved fails the run, however it ended.
    return window.saveFailed() && status == 0 ? 1 : status;
}
