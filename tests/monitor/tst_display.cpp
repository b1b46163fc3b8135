/*
 * Drives a window through Rig. Each test stores a book, starts connected, asks for a reading with
 * the FrissGomb button or Timer_Timer, and delivers it as two eight-byte arrivals, high bits
 * first, then low bytes. The checks look at the ANErtek value labels, the Bar widgets and the
 * labels' background colour. Scaling rows run under two locales, since the locale sets the decimal
 * separator. PaintLog and screen grabs check that a reading repaints only the value widgets, and
 * that the partly repainted window matches a full paint.
 */
#include "rig.h"
#include "book/setupdialog.h"
#include "monitor/channelframe.h"

#include <QLineEdit>
#include <QLocale>
#include <QPaintEvent>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>

namespace {

// Every one of the eight bytes holds the same high part. For 1023 each byte is 3, and lowBytes
// gives 0xFF, so all eight channels get the same reading.
QByteArray highBits(int reading)
{
    return QByteArray(8, char(reading >> 8));
}

QByteArray lowBytes(int reading)
{
    return QByteArray(8, char(reading & 0xFF));
}

// Every paint event of a window's widgets, by object name, with its painted area.
class PaintLog : public QObject
{
public:
    // Installed on the application, so paint events of every widget pass through it. It must be
    // made after the first reading's repaints to count only the later ones.
    explicit PaintLog(QWidget *window) : m_window(window) { qApp->installEventFilter(this); }
    QMap<QString, int> events;
    qint64 area = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only paints of widgets inside the watched window are counted.
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == m_window) {
            // Widgets without an object name are counted under their class name.
            ++events[watched->objectName().isEmpty() ? QString::fromLatin1(watched->metaObject()->className())
                                                     : watched->objectName()];
            // The painted area adds up the rectangles of each paint event's region.
            for (const QRect &r : static_cast<QPaintEvent *>(event)->region())
                area += qint64(r.width()) * r.height();
        }
        // Returning false lets every paint go ahead.
        return false;
    }

private:
    QWidget *m_window;
};

// The mark is read as the label's Window palette colour.
QColor background(const Rig &rig, int channel)
{
    return rig.get<QLabel>(QStringLiteral("ANErtek%1").arg(channel))->palette().color(QPalette::Window);
}

} // namespace

class tst_Display : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void scaledValues_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("multiplier");
        QTest::addColumn<int>("reading");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("text");
        QTest::addColumn<float>("bar");
        QTest::addColumn<float>("maximum");
        QTest::addColumn<bool>("red");

        for (const QString &locale : {QStringLiteral("C"), QStringLiteral("hu_HU")}) {
            const auto row = [&](const char *name) {
                return &QTest::newRow(qPrintable(locale + ": " + name));
            };
            // The expected decimal separator: a dot under C, a comma under hu_HU.
            const QString p = locale == "C" ? "." : ",";
            *row("1 x 1023 is full scale") << locale << "1" << 1023 << true << "1023" << 1023.0f << 1023.0f << true;
            *row("1 x 1022") << locale << "1" << 1022 << true << "1022" << 1022.0f << 1023.0f << false;
            *row("0.01 x 512") << locale << "0.01" << 512 << true << "5" + p + "12" << 5.12f << 10.23f << false;
            *row("0.01 x 1023 is full scale") << locale << "0.01" << 1023 << true << "10" + p + "23" << 10.23f
                                              << 10.23f << true;
            *row("2.5 x 0") << locale << "2.5" << 0 << true << "0" << 0.0f << 2557.5f << false;
            *row("0.001 x 500: zero before the separator") << locale << "0.001" << 500 << true << "0" + p + "5"
                                                           << 0.5f << 1.023f << false;
            *row("empty multiplier") << locale << "" << 700 << true << "0" << 0.0f << 1.0f << false;
            *row("nothing selected") << locale << "1" << 700 << false << "0" << 0.0f << 1023.0f << false;
            *row("negative: the bar stays at its low end") << locale << "-1" << 500 << true << "-500" << 0.0f << 1.0f
                                                           << false;
            *row("1000 x 1023: no group separator") << locale << "1000" << 1023 << true << "1023000" << 1023000.0f
                                                    << 1023000.0f << true;
        }
    }
    void scaledValues()
    {
        QFETCH(QString, locale);
        QFETCH(QString, multiplier);
        QFETCH(int, reading);
        QFETCH(bool, selected);
        // The default locale is kept and put back by the guard, even when a check fails.
        const QLocale previous;
        QLocale::setDefault(QLocale(locale));
        const auto restore = qScopeGuard([previous] { QLocale::setDefault(previous); });

        Rig rig;
        rig.storeBook(1);
        // All eight channels of entry 1 get the same multiplier.
        for (int m = 1; m <= 8; ++m)
            rig.setStored(QStringLiteral("SZOR 1 %1").arg(m), multiplier);
        rig.startConnected();
        rig.click("FrissGomb");
        rig.link.arrive(highBits(reading));
        // The selection is cleared between the two halves of the reading, so the second half finds
        // no entry selected.
        if (!selected)
            rig.get<QComboBox>("Ciml")->setCurrentIndex(-1);
        rig.link.arrive(lowBytes(reading));

        for (int c = 0; c < 8; ++c) {
            // QTEST compares against the data column of the same name.
            QTEST(rig.get<QLabel>(QStringLiteral("ANErtek%1").arg(c))->text(), "text");
            QTEST(rig.get<ChannelBar>(QStringLiteral("Bar%1").arg(c))->value(), "bar");
            QTEST(rig.get<ChannelBar>(QStringLiteral("Bar%1").arg(c))->maximum(), "maximum");
            QFETCH(bool, red);
            QCOMPARE(background(rig, c), red ? QColor(255, 0, 0) : QColor(64, 0, 64));
        }
    }

    void barRepaintsAfterAReading_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("reading");
        QTest::newRow("empty to half") << 0 << 512;
        QTest::newRow("half to full") << 512 << 1023;
        QTest::newRow("full to a quarter") << 1023 << 256;
        QTest::newRow("a quarter to empty") << 256 << 0;
    }
    // What reaches the screen: the window's own pixels, not a fresh rendering of the bar.
    void barRepaintsAfterAReading()
    {
        QFETCH(int, before);
        QFETCH(int, reading);
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected();
        fo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fo));
        const auto read = [&rig](int value) {
            rig.click("FrissGomb");
            rig.link.arrive(highBits(value));
            rig.link.arrive(lowBytes(value));
        };
        const auto *bar = rig.get<ChannelBar>("Bar5");
        // The bar's inside is two rows shorter than the bar.
        const int inside = bar->height() - 2;
        const int x = bar->mapTo(&fo, bar->rect().center()).x();
        // The row height-2 of the bar, in window coordinates, is the lowest row inside it.
        const int bottom = bar->mapTo(&fo, QPoint(0, bar->height() - 2)).y();
        const QColor fill = bar->palette().color(QPalette::Active, QPalette::Highlight);
        const QColor empty = bar->palette().color(QPalette::Base);
        // The colour of the bar's inside, height rows up from its bottom row (1 = lowest).
        const auto shown = [&](int height) {
            return QColor(fo.screen()->grabWindow(fo.winId()).toImage().pixel(x, bottom - height + 1));
        };
        read(before);
        // QTRY repeats the grab until the repaint has reached the window.
        QTRY_COMPARE(shown(1), before ? fill : empty);

        read(reading);
        // For example, with an inside of 100 rows and a reading of 512, round(50.05) is 50: row 50
        // must be filled and row 51 empty.
        const int filled = qRound(reading / 1023.0 * inside);
        if (filled > 0)
            QTRY_COMPARE(shown(filled), fill);
        if (filled < inside)
            QTRY_COMPARE(shown(filled + 1), empty);
    }

    void multiplierIsReadAfreshButTheScaleIsNot()
    {
        Rig rig;
        rig.storeBook(1);
        rig.setStored("IP 1", "127.1.1.2"); // no zero octet, which the dialog would refuse
        Fo &fo = rig.startConnected();
        rig.click("FrissGomb");
        rig.link.arrive(highBits(1023));
        rig.link.arrive(lowBytes(1023));
        QCOMPARE(rig.get<QLabel>("ANErtek2")->text(), QStringLiteral("1023"));
        // The user changes the multiplier in the setup dialog while the timer keeps refreshing.
        const std::unique_ptr<SetupDialog> setup = fo.createSetupDialog();
        setup->show();
        auto *svezl = setup->findChild<QComboBox *>("Svezl");
        // The first entry is picked the way a user's choice is, by also emitting activated.
        svezl->setCurrentIndex(0);
        Q_EMIT svezl->activated(0);
        setup->findChild<QLineEdit *>("Sszorzo2")->setText(QStringLiteral("2"));
        QTest::mouseClick(setup->findChild<QPushButton *>("Adas"), Qt::LeftButton);
        QCOMPARE(rig.prompts.boxes.last().text, QStringLiteral("Változtatás végrehajtva!"));
        // The new multiplier is kept with a leading blank.
        QCOMPARE(fo.state().book.entry(1).channels[2].multiplier, QStringLiteral(" 2"));
        fo.Timer_Timer();
        rig.link.arrive(highBits(1023));
        rig.link.arrive(lowBytes(1023));
        // 1023 × 2 gives 2046: the label uses the new multiplier.
        QCOMPARE(rig.get<QLabel>("ANErtek2")->text(), QStringLiteral("2046"));
        QCOMPARE(rig.get<ChannelBar>("Bar2")->value(), 1023.0f); // held at the old full scale
        // The mark stays off here, although the reading is 1023.
        QCOMPARE(background(rig, 2), QColor(64, 0, 64));
    }

    // A reading repaints its value labels and bars, and nothing around them.
    void readingRepaintsOnlyTheValues_data()
    {
        QTest::addColumn<int>("reading");
        QTest::addColumn<QStringList>("painted");
        QStringList valuesAndBars;
        for (int c = 0; c < 8; ++c)
            valuesAndBars << QStringLiteral("ANErtek%1").arg(c) << QStringLiteral("Bar%1").arg(c);
        // Sorted, because QMap iterates its keys in order, so the logged names come out sorted
        // too.
        valuesAndBars.sort();
        QTest::newRow("every value changes") << 700 << valuesAndBars;
        // A repeated reading changes nothing on screen, so nothing may repaint.
        QTest::newRow("the same values again") << 500 << QStringList();
    }
    void readingRepaintsOnlyTheValues()
    {
        QFETCH(int, reading);
        QFETCH(QStringList, painted);
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected();
        fo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fo));
        const auto pair = [&rig](int value) {
            rig.fo->Timer_Timer(); // the automatic refresh
            rig.link.arrive(highBits(value));
            rig.link.arrive(lowBytes(value));
        };
        pair(500);
        QTest::qWait(50); // the first reading's own repaints
        PaintLog log(&fo);
        pair(reading);
        QTest::qWait(50); // whatever would repaint has done so by now
        QStringList seen;
        for (auto it = log.events.cbegin(); it != log.events.cend(); ++it)
            seen << (it.value() == 1 ? it.key() : QStringLiteral("%1 x%2").arg(it.key()).arg(it.value()));
        QCOMPARE(seen.join(u' '), painted.join(u' '));
        qint64 valueArea = 0;
        for (const QString &name : std::as_const(painted)) {
            const QWidget *widget = rig.get(name);
            valueArea += qint64(widget->width()) * widget->height();
        }
        // The painted area may not exceed the total size of the widgets expected to repaint.
        QVERIFY2(log.area <= valueArea, qPrintable(QStringLiteral("%1 > %2").arg(log.area).arg(valueArea)));
    }

    // What the window shows after readings that move the bars up and down, repainted a strip at a
    // time, is what a paint of the whole window gives.
    void partialRepaintsLookLikeAFullPaint()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected();
        fo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fo));
        for (const int value : {300, 1023, 0, 700, 650}) {
            fo.Timer_Timer();
            rig.link.arrive(highBits(value));
            rig.link.arrive(lowBytes(value));
            QTest::qWait(20); // each reading's repaint on its own
        }
        // The offscreen platform grabs the window's backing store as painted so far.
        const QImage shown = fo.screen()->grabWindow(fo.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        // grab() paints the whole window afresh, while the screen grab holds what the partial
        // repaints left.
        const QImage full = fo.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(shown.size(), full.size());
        QVERIFY(shown == full);
    }

    void disconnectedViewKeepsValuesAndResetsTheMark()
    {
        Rig rig;
        rig.storeBook(1);
        rig.startConnected();
        rig.click("FrissGomb");
        rig.link.arrive(highBits(1023));
        rig.link.arrive(lowBytes(1023));
        QCOMPARE(background(rig, 0), QColor(255, 0, 0));
        // The next send fails, and the rig is expected to show the disconnected view.
        rig.link.failNextSends = 1;
        rig.click("FrissGomb");
        // The mark returns to the plain colour, while the last value and bar stay.
        QCOMPARE(background(rig, 0), QColor(64, 0, 64));
        QCOMPARE(rig.get<QLabel>("ANErtek0")->text(), QStringLiteral("1023"));
        QCOMPARE(rig.get<ChannelBar>("Bar0")->value(), 1023.0f);
    }
};

QTEST_MAIN(tst_Display)
#include "tst_display.moc"
