#include "monitor/fo.h"
#include "platform/commandstarter.h"
#include "platform/ports.h"
#include "platform/qsettingsstore.h"
#include "platform/qtprompts.h"
#include "platform/qttranslation.h"
#include "platform/terminationsignals.h"
#include "platform/udplink.h"

#include <QApplication>
#include <QSessionManager>
#include <csignal>
#include <cstdio>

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
    UdpLink link;
    QtPrompts prompts;
    QSettingsStore store;
    ProcessStarter starter;
    Fo window(Platform{link, prompts, store, starter});
    if (!link.lastBindError().isEmpty())
        std::fprintf(stderr, "zomar: cannot bind UDP port %u (%s). %s.\n", unsigned(link.localPort()),
                     qPrintable(link.lastBindError()), qPrintable(PortPrivilegeHint(UdpLink::ControllerPort)));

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
