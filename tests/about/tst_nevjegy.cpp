/*
 * Tests the about box: the resize rule's placements at the load size, and the names, texts, fonts,
 * colours and positions of the shown box's widgets. The last test checks that the menu action
 * opens a fresh modal box each time and that pressing OK leaves no box behind.
 */
#include "about/nevjegy.h"
#include "rig.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

namespace {

// Twips of a widget's position; the layout rounds to whole pixels of 15 twips.
double leftTwips(const QWidget *w) { return w->x() * 15.0; }
// One pixel is 15 twips, so a tolerance of 15 twips allows one pixel of rounding.
double topTwips(const QWidget *w) { return w->y() * 15.0; }

} // namespace

class tst_Nevjegy : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void resizeRuleAtLoadSize()
    {
        // The first two arguments are the 8190 × 5000-twip outer size that `boxAtLoadSize` checks.
        const NevjegyPlacement p = NevjegyResizeRule(8190, 5000, 8055, 1710, 1200);
        QCOMPARE(p.kep2, QPointF(67.5, 1));
        QCOMPARE(p.cim, QPointF(3240, 3000));
        QCOMPARE(p.zomar, QPointF(3495, 3500));
        QCOMPARE(p.okgomb, QPointF(327.6, 3850));
    }

    void boxAtLoadSize()
    {
        Nevjegy box;
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));

        QCOMPARE(box.objectName(), QStringLiteral("Nevjegy"));
        QCOMPARE(box.windowTitle(), QStringLiteral("Nevjegy"));
        QCOMPARE(box.windowType(), Qt::Tool);
        QVERIFY(!(box.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        // 8190 / 15 = 546 and 5000 / 15 = 333.3, which rounds to 333.
        QCOMPARE(box.frameGeometry().size(), QSize(546, 333)); // 8190 x 5000 twips

        auto *kep2 = box.findChild<QLabel *>("kep2");
        auto *zomar = box.findChild<QLabel *>("Zomar");
        auto *cim = box.findChild<QLabel *>("cim");
        auto *okgomb = box.findChild<QPushButton *>("Okgomb");
        QVERIFY(kep2 && zomar && cim && okgomb);
        QCOMPARE(zomar->text(), QStringLiteral("ZOMar V 1. 0. 1"));
        QCOMPARE(okgomb->text(), QStringLiteral("OK"));
        QVERIFY(!kep2->pixmap().isNull());
        QVERIFY(zomar->font().italic());
        QCOMPARE(zomar->font().pointSizeF(), 19.5);
        QCOMPARE(cim->font().pointSizeF(), 12.0);
        QCOMPARE(cim->palette().color(QPalette::WindowText), QColor(255, 0, 0));

        // Half a pixel: a top of 1 twip rounds to pixel 0, which reads back as 0 twips, one away.
        QVERIFY(qAbs(topTwips(kep2) - 1) <= 7.5);
        QVERIFY(qAbs(topTwips(cim) - 3000) <= 15);
        QVERIFY(qAbs(topTwips(zomar) - 3500) <= 15);
        QVERIFY(qAbs(topTwips(okgomb) - 3850) <= 15);
        QVERIFY(qAbs(leftTwips(okgomb) - 327.6) <= 15);
        // The labels fit their text and stand in the middle of the outer width.
        QCOMPARE(zomar->size(), zomar->sizeHint());
        QCOMPARE(cim->size(), cim->sizeHint());
        // QRect's integer centre lies half a pixel left of the true middle for even widths. Adding
        // 0.5 compares it with 273, half the outer width.
        QVERIFY(qAbs(zomar->geometry().center().x() + 0.5 - 546 / 2.0) <= 1);
        QVERIFY(qAbs(cim->geometry().center().x() + 0.5 - 546 / 2.0) <= 1);
        QVERIFY(qAbs(kep2->geometry().center().x() + 0.5 - 546 / 2.0) <= 1);
    }

    // "Névjegy" shows a new box modally each time; "OK" closes and destroys it.
    void shownFromTheMenu()
    {
        Rig rig;
        rig.start();
        for (int time = 0; time < 2; ++time) {
            QString seen;
            // The timer is queued before the trigger because the modal box blocks the call. The
            // lambda runs inside the box's event loop, records the box's name and clicks OK.
            QTimer::singleShot(0, rig.fo.get(), [&seen] {
                QWidget *modal = QApplication::activeModalWidget();
                QVERIFY(modal);
                seen = modal->objectName();
                QTest::mouseClick(modal->findChild<QPushButton *>("Okgomb"), Qt::LeftButton);
            });
            rig.action("nev")->trigger();
            QCOMPARE(seen, QStringLiteral("Nevjegy"));
            // Once OK has closed the box, no Nevjegy may remain a child of the main window. The
            // second pass then proves that a new box is shown.
            QVERIFY(rig.fo->findChildren<Nevjegy *>().isEmpty());
        }
    }
};

QTEST_MAIN(tst_Nevjegy)
#include "tst_nevjegy.moc"
