// Renders the windows as a user sees them, for the docs and for checking a
// layout change by eye: zomar-screenshots OUTPUT_DIR (offscreen, over fakes).
#include "about/nevjegy.h"
#include "book/setupdialog.h"
#include "rig.h"

#include <QApplication>
#include <QDir>

int main(int argc, char *argv[])
{
    // This must be set before QApplication is built, because the platform plugin is chosen then.
    // Offscreen lets the program run with no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Files go to the first argument's folder, or to the current directory when none is given.
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));

    Rig rig;
    // The values are put straight into committed, so the window reads them as settings that were
    // already saved. Numbers use the leading-blank text form.
    rig.store.committed.insert("Zomar/Start/VezSzam", " 1");
    rig.store.committed.insert("Zomar/Start/IP 1", "127.0.0.2");
    rig.store.committed.insert("Zomar/Start/IPNEV 1", "Kazánház");
    const char *names[8] = {"Előremenő", "Visszatérő", "Füstgáz", "Nyomás", "Feszültség", "Szint", "Áramlás", "Üres"};
    const char *units[8] = {"°C", "°C", "°C", "bar", "V", "%", "l/min", "?"};
    const char *multipliers[8] = {"0.1", "0.1", "0.5", "0.01", "0.01", "0.1", "0.05", "1"};
    const char *outputs[8] = {"Keringető", "Égő", "Riasztás", "Utántöltés", "Szelep 1", "Szelep 2", "Lámpa", "Üres"};
    for (int m = 1; m <= 8; ++m) {
        // Keys end in " 1 m": the 1 matches the one configured controller, and m runs over the
        // eight channels.
        const QString suffix = QStringLiteral(" 1 %1").arg(m);
        rig.store.committed.insert("Zomar/Start/NEV" + suffix, QString::fromUtf8(names[m - 1]));
        rig.store.committed.insert("Zomar/Start/MERT" + suffix, QString::fromUtf8(units[m - 1]));
        rig.store.committed.insert("Zomar/Start/SZOR" + suffix, QString::fromLatin1(multipliers[m - 1]));
        rig.store.committed.insert("Zomar/Start/DNEV" + suffix, QString::fromUtf8(outputs[m - 1]));
    }
    Fo &fo = rig.startConnected(0x05);
    fo.show();
    rig.click("FrissGomb");
    // Each reading is sent as a high-byte datagram and then a low-byte one. For example 652 is
    // 0x028C, giving high 0x02 and low 0x8C.
    const int readings[8] = {652, 1023, 388, 130, 1023, 455, 210, 0};
    QByteArray high(8, 0), low(8, 0);
    for (int c = 0; c < 8; ++c) {
        high[c] = char(readings[c] >> 8);
        low[c] = char(readings[c] & 0xFF);
    }
    rig.link.arrive(high);
    rig.link.arrive(low);
    // Pending events are handled so the arrivals are shown and painted before grab() captures the
    // window.
    QApplication::processEvents();
    fo.grab().save(out.filePath("main-window.png"));

    const auto setup = fo.createSetupDialog();
    setup->show();
    QApplication::processEvents();
    setup->grab().save(out.filePath("setup-dialog.png"));

    Nevjegy about(&fo);
    about.show();
    QApplication::processEvents();
    about.grab().save(out.filePath("about-box.png"));
    return 0;
}
