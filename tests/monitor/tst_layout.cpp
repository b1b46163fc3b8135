/*
 * Checks the main window as built by start-up: where each control sits, its texts and tooltips,
 * the value labels' colours and font, the tab order, the menus, where the picture and its line
 * land after the resize rule, and how opening a menu ends automatic refresh. Each test makes its
 * own Rig, starts it, and finds widgets by object name through rig.get. The geometry table is
 * given in twips and turned into pixels by pixels(), so the expected rectangles carry the same
 * rounding as the window.
 */
#include "rig.h"
#include "monitor/linemark.h"

#include <QGroupBox>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <cmath>

namespace {
// Converts a twip rectangle to pixels at 15 twips per pixel, rounding each value on its own to the
// nearest pixel; a width of 1332 twips gives 88.8 and so 89 pixels.
QRect pixels(int left, int top, int width, int height)
{
    const auto px = [](int twips) { return int(std::lround(twips / 15.0)); };
    return QRect(px(left), px(top), px(width), px(height));
}
} // namespace

class tst_Layout : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void controlsStandWhereTheTablesPutThem_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("toolTip");
        // The eight channel frames lie in four columns and two rows; for c = 5 the frame is
        // pixels(1440, 3000, 1332, 3012) = QRect(96, 200, 89, 201), and its child controls share
        // one relative layout in every frame.
        for (int c = 0; c < 8; ++c) {
            const QString i = QString::number(c);
            QTest::addRow("Frame%d", c) << "Frame" + i << pixels(1440 * (c % 4), 3000 * (c / 4), 1332, 3012)
                                        << "Bemenet " + i << "AN " + i;
            QTest::addRow("ANErtek%d", c) << "ANErtek" + i << pixels(240, 240, 732, 252) << "-" << "";
            QTest::addRow("Bar%d", c) << "Bar" + i << pixels(480, 600, 252, 1932) << "" << "";
            QTest::addRow("ANMert%d", c) << "ANMert" + i << pixels(840, 600, 372, 252) << "?" << "";
            QTest::addRow("ANNev%d", c) << "ANNev" + i << pixels(60, 2640, 1092, 252) << "-" << "";
            // Each output box sits 240 twips (16 pixels) below the one before, so KiDig3 has a top
            // of 960 twips, that is 64 pixels.
            QTest::addRow("KiDig%d", c) << "KiDig" + i << pixels(120, 240 + 240 * c, 1572, 252) << "-"
                                        << "PORTC " + i;
        }
        QTest::newRow("Ciml") << "Ciml" << pixels(5760, 120, 1812, 288) << "" << "Telepített vezérlők";
        QTest::newRow("KimF") << "KimF" << pixels(5760, 480, 1812, 2292) << "Kimenetek 0-7" << "";
        QTest::newRow("Idoz") << "Idoz" << pixels(5760, 2760, 1812, 852) << "Frissítés" << "";
        QTest::newRow("Ora") << "Ora" << pixels(120, 240, 1572, 252) << "Automatikus" << "";
        QTest::newRow("Kezi") << "Kezi" << pixels(120, 480, 1572, 252) << "Manuális" << "";
        QTest::newRow("FrissGomb") << "FrissGomb" << pixels(5760, 3720, 1212, 372) << "Frissítés"
                                   << "Adatok küldése és fogadása";
        QTest::newRow("Lekerd") << "Lekerd" << pixels(5760, 4200, 1212, 372) << "Bit lekérdezés"
                                << "Kimenetek lekérdezése";
        QTest::newRow("Kep") << "Kep" << pixels(5880, 4680, 1605, 1260) << "" << "Vezérlés Etherneten Keresztül";
        QTest::newRow("Status") << "Status" << pixels(0, 6045, 7725, 285) << "" << "";
        // The status panels are laid out left to right in twips, and each one's left edge is the
        // sum of the widths before it.
        const int panelWidths[6] = {1440, 1440, 1440, 1000, 1000, 1440};
        const char *panelTips[6] = {"Aktuális vezérlő IP címe", "Telepített vezérlők száma",
                                    "Lekérdezés sebessége (s)", "Aktuális vezérlő Firmware verziója",
                                    "Aktuális vezérlő típusa", "Kapcsolat állapota"};
        int left = 0;
        // Only panels 1 to 5 are in the table; for p = 3 the left edge is 4320 twips (288 pixels)
        // and the width is 1000/15 = 66.67, so 67 pixels. Status6 is checked through its right
        // edge in windowHasTheDesignSize.
        for (int p = 0; p < 5; ++p) {
            QTest::addRow("Status%d", p + 1) << QStringLiteral("Status%1").arg(p + 1)
                                             << QRect(std::lround(left / 15.0), 0, std::lround(panelWidths[p] / 15.0), 19)
                                             << "" << QString::fromUtf8(panelTips[p]);
            left += panelWidths[p];
        }
    }
    void controlsStandWhereTheTablesPutThem()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QFETCH(QString, toolTip);
        // Design texts, before any start-up step rewrites them.
        Rig rig;
        rig.setStored("VezSzam", "0");
        rig.start();
        QWidget *widget = rig.get(name);
        QVERIFY2(widget, qPrintable(name));
        // Kep's position depends on the outer frame size, so only the table's width and height are
        // kept for it.
        if (name == "Kep")
            geometry.setTopLeft(widget->pos()); // placed by the resize rule
        QCOMPARE(widget->geometry(), geometry);
        QCOMPARE(widget->toolTip(), toolTip);
        // Status labels skip the text check because start-up writes the connection and refresh
        // texts into them, as the panel checks in the other tests show.
        if (auto *label = qobject_cast<QLabel *>(widget); label && !name.startsWith("Status"))
            QCOMPARE(label->text(), text);
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            QCOMPARE(button->text(), text);
        if (auto *frame = qobject_cast<QGroupBox *>(widget))
            QCOMPARE(frame->title(), text);
    }

    void windowHasTheDesignSize()
    {
        Rig rig;
        Fo &fo = rig.start();
        // 515 pixels is the 7725-twip width of the Status bar divided by 15; equal minimum and
        // maximum sizes mean the window cannot be resized.
        QCOMPARE(fo.centralWidget()->size(), QSize(515, 422));
        QCOMPARE(fo.minimumSize(), fo.maximumSize());
        QVERIFY(!fo.windowIcon().pixmap(32).isNull());
        QVERIFY(!rig.get<QLabel>("Kep")->pixmap().isNull());
        // The last panel must end on pixel column 514, the last column of the 515-pixel-wide
        // central widget.
        QCOMPARE(rig.get("Status6")->geometry().right(), 514);
    }

    void valueLabelsLook()
    {
        Rig rig;
        rig.start();
        auto *value = rig.get<QLabel>("ANErtek3");
        QCOMPARE(value->palette().color(QPalette::WindowText), QColor(255, 255, 128));
        QCOMPARE(value->palette().color(QPalette::Window), QColor(64, 0, 64));
        QVERIFY(value->font().bold());
        QCOMPARE(value->font().pointSizeF(), 8.25);
        QVERIFY(value->alignment() & Qt::AlignHCenter);
        QVERIFY(rig.get<QLabel>("ANMert3")->alignment() & Qt::AlignLeft);
    }

    void focusOrder()
    {
        Rig rig;
        rig.start();
        QStringList expected{"Ciml"};
        for (int i = 0; i < 8; ++i)
            expected << QStringLiteral("KiDig%1").arg(i);
        expected << "Ora" << "Kezi" << "FrissGomb" << "Lekerd";
        QWidget *widget = rig.get("Ciml");
        QStringList actual;
        while (actual.size() < expected.size()) {
            // Only widgets that take Tab focus are counted. Children of Ciml, such as the combo
            // box's inner widgets, are skipped, so the combo box appears once, at the start.
            if (widget->focusPolicy() & Qt::TabFocus && (widget == rig.get("Ciml") || !rig.get("Ciml")->isAncestorOf(widget)))
                actual << widget->objectName();
            widget = widget->nextInFocusChain();
        }
        QCOMPARE(actual, expected);
    }

    void resizeRule()
    {
        // Worked numbers for an 8000 by 7000 twip window: left = 0.75 × 8000 = 6000 and top = 0.68
        // × 7000 = 4760. The line runs 30 twips inside the picture's 1605 by 1260 area, from
        // (6030, 4790) to (6000 + 1575, 4760 + 1230).
        const KepPlacement placement = ResizeRule(8000, 7000);
        QCOMPARE(placement.left, 6000.0);
        QCOMPARE(placement.top, 4760.0);
        QCOMPARE(placement.lineFrom, QPointF(6030, 4790));
        QCOMPARE(placement.lineTo, QPointF(7575, 5990));

        Rig rig;
        Fo &fo = rig.start();
        fo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fo));
        const QSize outer = fo.frameGeometry().size();
        auto *kep = rig.get("Kep");
        QCOMPARE(kep->x(), int(std::lround(outer.width() * 0.75)));
        QCOMPARE(kep->y(), int(std::lround(outer.height() * 0.68)));
        auto *line = rig.get<LineMark>("Line1");
        // 30 twips (2 pixels) inside the picture's corners, to within the pixel rounding of Kep.
        QVERIFY(QLineF(line->from(), QPointF(kep->x() + 2, kep->y() + 2)).length() < 0.71);
        QVERIFY(QLineF(line->to(), QPointF(kep->x() + 105, kep->y() + 82)).length() < 0.71);
    }

    void menus()
    {
        Rig rig;
        Fo &fo = rig.start();
        const QList<QAction *> top = fo.menuBar()->actions();
        QCOMPARE(top.size(), 3);
        QCOMPARE(top[0]->text(), QStringLiteral("Fájl"));
        QCOMPARE(top[1]->text(), QStringLiteral("Beállítás"));
        QCOMPARE(top[2]->text(), QStringLiteral("Speciális"));
        // Lists a menu as objectName=text, with "-" for a separator, so that order, names and
        // captions are all compared at once.
        const auto items = [&](const QString &menu) {
            QStringList list;
            for (QAction *action : rig.menu(menu)->actions())
                list << action->objectName() + "=" + (action->isSeparator() ? QStringLiteral("-") : action->text());
            return list;
        };
        QCOMPARE(items("File"), (QStringList{"nev=Névjegy", "Ki=Kilépés"}));
        QCOMPARE(items("Be"), (QStringList{"Beall=Vezérlők", "Frissido=Frissítés"}));
        QCOMPARE(items("Spec"), (QStringList{"Tip=Típus Lekérdezés", "val2=-", "IPmegad=IP Cím Megadás", "Res=Reszet"}));
    }

    void openingAMenuEndsTheAutomaticRefresh_data()
    {
        QTest::addColumn<QString>("menu");
        QTest::newRow("Speciális") << "Spec";
        QTest::newRow("Beállítás") << "Be";
    }
    void openingAMenuEndsTheAutomaticRefresh()
    {
        QFETCH(QString, menu);
        Rig rig;
        rig.storeBook(1);
        rig.setStored("Timer", "500");
        Fo &fo = rig.startConnected();
        fo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fo));
        // Automatic mode is switched on first so that the timer is running when the menu opens.
        QTest::mouseClick(rig.get("Ora"), Qt::LeftButton);
        QVERIFY(fo.findChild<QTimer *>("Timer")->isActive());

        QMenuBar *bar = fo.menuBar();
        // Clicks the centre of the menu's title in the bar, as a user would.
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(rig.menu(menu)->menuAction()).center());
        QTRY_VERIFY(rig.menu(menu)->isVisible());
        rig.menu(menu)->close(); // closed without a choice
        QCOMPARE(rig.panel(3), QStringLiteral("Aut.Friss: Ki"));
        QVERIFY(!fo.findChild<QTimer *>("Timer")->isActive());
        QVERIFY(rig.get("FrissGomb")->isEnabled());
    }

    void disabledSpecialMenuCannotBeOpened()
    {
        Rig rig;
        rig.storeBook(1);
        rig.setStored("Timer", "500");
        Fo &fo = rig.start(); // not identified: "Speciális" is disabled
        fo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fo));
        QTest::mouseClick(rig.get("Ora"), Qt::LeftButton);
        QMenuBar *bar = fo.menuBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(rig.menu("Spec")->menuAction()).center());
        // A popup that never opens cannot be waited for with QTRY, so a short fixed wait gives it
        // time to appear before the check.
        QTest::qWait(20);
        QVERIFY(!rig.menu("Spec")->isVisible());
        // The panel still shows the 500 ms period, so the click on the disabled menu did not end
        // automatic refresh.
        QCOMPARE(rig.panel(3), QStringLiteral("Aut.Friss:  .5 s"));
        // "Fájl" still opens.
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(rig.menu("File")->menuAction()).center());
        QTRY_VERIFY(rig.menu("File")->isVisible());
        rig.menu("File")->close();
    }
};

QTEST_MAIN(tst_Layout)
#include "tst_layout.moc"
