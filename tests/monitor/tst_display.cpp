#include "rig.h"
#include "monitor/channelframe.h"

#include <QLocale>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>

namespace {

QByteArray highBits(int reading)
{
    return QByteArray(8, char(reading >> 8));
}

QByteArray lowBytes(int reading)
{
    return QByteArray(8, char(reading & 0xFF));
}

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
        const QLocale previous;
        QLocale::setDefault(QLocale(locale));
        const auto restore = qScopeGuard([previous] { QLocale::setDefault(previous); });

        Rig rig;
        rig.storeBook(1);
        for (int m = 1; m <= 8; ++m)
            rig.setStored(QStringLiteral("SZOR 1 %1").arg(m), multiplier);
        rig.startConnected();
        rig.click("FrissGomb");
        rig.link.arrive(highBits(reading));
        if (!selected)
            rig.get<QComboBox>("Ciml")->setCurrentIndex(-1);
        rig.link.arrive(lowBytes(reading));

        for (int c = 0; c < 8; ++c) {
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
        const int inside = bar->height() - 2;
        const int x = bar->mapTo(&fo, bar->rect().center()).x();
        const int bottom = bar->mapTo(&fo, QPoint(0, bar->height() - 2)).y();
        const QColor fill = bar->palette().color(QPalette::Active, QPalette::Highlight);
        const QColor empty = bar->palette().color(QPalette::Base);
        // The colour of the bar's inside, height rows up from its bottom row (1 = lowest).
        const auto shown = [&](int height) {
            return QColor(fo.screen()->grabWindow(fo.winId()).toImage().pixel(x, bottom - height + 1));
        };
        read(before);
        QTRY_COMPARE(shown(1), before ? fill : empty);

        read(reading);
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
        Fo &fo = rig.startConnected();
        fo.state().book.entry(1).channels[2].multiplier = QStringLiteral("2");
        rig.click("FrissGomb");
        rig.link.arrive(highBits(1023));
        rig.link.arrive(lowBytes(1023));
        QCOMPARE(rig.get<QLabel>("ANErtek2")->text(), QStringLiteral("2046"));
        QCOMPARE(rig.get<ChannelBar>("Bar2")->value(), 1023.0f); // held at the old full scale
        QCOMPARE(background(rig, 2), QColor(64, 0, 64));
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
        rig.link.failNextSends = 1;
        rig.click("FrissGomb");
        QCOMPARE(background(rig, 0), QColor(64, 0, 64));
        QCOMPARE(rig.get<QLabel>("ANErtek0")->text(), QStringLiteral("1023"));
        QCOMPARE(rig.get<ChannelBar>("Bar0")->value(), 1023.0f);
    }
};

QTEST_MAIN(tst_Display)
#include "tst_display.moc"
