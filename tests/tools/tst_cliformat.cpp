/*
 * Calls the Cli parsing and formatting helpers directly, without starting a process. It checks
 * output mask parsing and text, the CSV header and lines with channel scaling, the median and 99th
 * percentile, the summary in text and JSON, readings and output states as JSON, identify text,
 * aligned tables, trace lines and the loopback check. Each _data slot feeds the slot of the same
 * name.
 */
#include "cliformat.h"
#include "protocol/numbers.h"

#include <QJsonArray>
#include <QTest>

using namespace Cli;

class tst_CliFormat : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void mask_data()
    {
        QTest::addColumn<QString>("text");
        // Any value of 0 or more is the mask parseMask must return.
        QTest::addColumn<int>("mask"); // -1: refused

        QTest::newRow("hex") << "0x0A" << 0x0A;
        QTest::newRow("hex, lower case, upper X") << "0Xff" << 0xFF;
        QTest::newRow("decimal") << "10" << 10;
        QTest::newRow("decimal zero") << "0" << 0;
        QTest::newRow("decimal 255") << "255" << 255;
        // List items are output numbers from 0 to 7, each setting bit n: "1,3" gives 2 + 8 = 0x0A,
        // and " 7, 0 ,7" gives 0x80 | 0x01 = 0x81.
        QTest::newRow("list") << "1,3" << 0x0A;
        QTest::newRow("list with blanks and repeats") << " 7, 0 ,7" << 0x81;
        // A trailing comma makes a list of one.
        QTest::newRow("one output with its comma") << "3," << 0x08;
        QTest::newRow("decimal 256") << "256" << -1;
        QTest::newRow("hex above a byte") << "0x100" << -1;
        QTest::newRow("output 8") << "1,8" << -1;
        QTest::newRow("list of nothing") << "," << -1;
        // "10" alone is decimal, but inside a list each item must be a single digit.
        QTest::newRow("two digits in a list") << "10,1" << -1;
        QTest::newRow("sign") << "-1" << -1;
        QTest::newRow("plus sign") << "+3" << -1;
        QTest::newRow("bare 0x") << "0x" << -1;
        // Hex digits need the 0x prefix.
        QTest::newRow("hex digits without 0x") << "0A" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("word") << "all" << -1;
        // Only ASCII digits count; a digit from another script is refused.
        QTest::newRow("other digits") << QStringLiteral("١") << -1;
    }
    void mask()
    {
        QFETCH(QString, text);
        QFETCH(int, mask);
        const auto parsed = parseMask(text);
        // Whether a value comes back must match whether the row expects a mask.
        QCOMPARE(parsed.has_value(), mask >= 0);
        if (parsed)
            QCOMPARE(int(*parsed), mask);
    }

    void maskText_data()
    {
        QTest::addColumn<int>("mask");
        QTest::addColumn<QString>("text");
        // The text shows two upper-case hex digits, then the outputs that are on in ascending
        // order, or "all off".
        QTest::newRow("none") << 0 << "0x00 (all off)";
        QTest::newRow("two") << 0x0A << "0x0A (1,3 on)";
        QTest::newRow("all") << 0xFF << "0xFF (0,1,2,3,4,5,6,7 on)";
    }
    void maskText()
    {
        QFETCH(int, mask);
        QTEST(Cli::maskText(std::uint8_t(mask)), "text");
    }

    void csv()
    {
        Channels channels = plainChannels();
        // The header shows the name with its unit in brackets. A field holding a comma or a quote
        // is quoted, and inner quotes are doubled.
        channels[0] = {QStringLiteral("Hőmérséklet"), QStringLiteral("°C"), QStringLiteral(" .5"), {}};
        channels[1] = {QStringLiteral("Nyomás, bemenő"), QStringLiteral("bar"), QStringLiteral("0.01"), {}};
        channels[2] = {QStringLiteral("a \"b\""), QString(), QStringLiteral("2x"), {}};
        // Untouched channels keep the default name inN and multiplier 1.
        channels[3].multiplier = QStringLiteral("abc"); // no number: 0
        QCOMPARE(csvHeader(channels), QStringLiteral("time,Hőmérséklet [°C],\"Nyomás, bemenő [bar]\",\"a \"\"b\"\"\","
                                                     "in3,in4,in5,in6,in7\n"));
        const QDateTime time(QDate(2024, 5, 1), QTime(12, 0, 0, 7), Qt::OffsetFromUTC, 7200);
        const Readings readings{1023, 5, 3, 9, 0, 1, 2, 1023};
        // The values are 1023 × 0.5 = 511.5, 5 × 0.01 = 0.05, 3 × 2 = 6 (the number at the start
        // of "2x") and 9 × 0 = 0; in4 to in7 stay raw. The time keeps its milliseconds and its
        // +02:00 offset.
        QCOMPARE(csvLine(time, readings, channels),
                 QStringLiteral("2024-05-01T12:00:00.007+02:00,511.5,0.05,6,0,0,1,2,1023\n"));
    }

    void statistics_data()
    {
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<double>("median");
        QTest::addColumn<double>("p99");
        // An empty list gives a NaN median but a p99 of 0.
        QTest::newRow("none") << QList<double>{} << qQNaN() << 0.0;
        QTest::newRow("one") << QList<double>{4} << 4.0 << 4.0;
        QTest::newRow("odd count, unsorted") << QList<double>{3, 1, 2} << 2.0 << 3.0;
        QTest::newRow("even count: mean of the middle two") << QList<double>{4, 1, 3, 2} << 2.5 << 4.0;
        QList<double> hundred;
        for (int i = 100; i >= 1; --i)
            hundred << i;
        // The p99 rows all match the ceil(0.99·n)-th smallest value. For n = 100 that is the 99th
        // value, for n = 200 the 198th, and for n = 3 or 4 the largest.
        QTest::newRow("1 to 100: p99 is the 99th") << hundred << 50.5 << 99.0;
        QList<double> twoHundred;
        for (int i = 1; i <= 200; ++i)
            twoHundred << i;
        QTest::newRow("1 to 200: p99 is the 198th") << twoHundred << 100.5 << 198.0;
    }
    void statistics()
    {
        QFETCH(QList<double>, values);
        QTEST(Median(values), "median");
        QTEST(percentile(values, 99), "p99");
    }

    void summary()
    {
        Summary s;
        s.pairs = 5;
        s.lost = 2;
        // Without round trips the line ends in "no round trips". Otherwise the median and p99 are
        // printed in ms with three decimals.
        QCOMPARE(summaryText(s), QStringLiteral("pairs 5, unanswered polls 0, lost exchanges 2, no round trips\n"));
        s.roundTripsMs = {0.25, 0.5, 10};
        QCOMPARE(summaryText(s), QStringLiteral("pairs 5, unanswered polls 0, lost exchanges 2, "
                                                "round trip median 0.500 ms, 99th percentile 10.000 ms\n"));
        const QJsonObject json = summaryJson(s);
        QCOMPARE(json.value("pairs").toInt(), 5);
        QCOMPARE(json.value("lostExchanges").toInt(), 2);
        QCOMPARE(json.value("roundTripP99Ms").toDouble(), 10.0);
    }

    void readingsJson()
    {
        Channels channels = plainChannels();
        channels[2] = {QStringLiteral("Szint"), QStringLiteral("cm"), QStringLiteral("0.5"), QStringLiteral("Szivattyú")};
        const QDateTime time(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
        // Channel 2 with multiplier 0.5 turns 1023 into 511.5. A UTC time ends in .000Z.
        const QJsonObject json = Cli::readingsJson("127.0.0.2", time, 0x81, {0, 0, 1023, 0, 0, 0, 0, 0}, channels);
        QCOMPARE(json.value("outputs").toInt(), 0x81);
        QCOMPARE(json.value("time").toString(), QStringLiteral("2024-05-01T12:00:00.000Z"));
        const QJsonObject third = json.value("channels").toArray().at(2).toObject();
        QCOMPARE(third.value("name").toString(), QStringLiteral("Szint"));
        QCOMPARE(third.value("raw").toInt(), 1023);
        QCOMPARE(third.value("value").toDouble(), 511.5);
        // In 0x81 output 0 is on and output 2 is off. The channel's fourth field names the output.
        const QJsonArray states = outputsJson("127.0.0.2", 0x81, channels).value("states").toArray();
        QCOMPARE(states.at(0).toObject().value("on").toBool(), true);
        QCOMPARE(states.at(2).toObject().value("name").toString(), QStringLiteral("Szivattyú"));
        QCOMPARE(states.at(2).toObject().value("on").toBool(), false);
    }

    void texts()
    {
        QCOMPARE(identifyText(QStringLiteral("1.0.5"), QStringLiteral("AD")), QStringLiteral("firmware 1.0.5\ntype AD\n"));
        // Control characters in controller text come out as \xNN escapes.
        QCOMPARE(identifyText(QString(QChar(0)) + ".\x1b.5", QStringLiteral("AD")),
                 QStringLiteral("firmware \\x00.\\x1b.5\ntype AD\n"));
        // Each column is as wide as its widest cell plus two blanks, and a line has no trailing
        // blanks after an empty last cell.
        QCOMPARE(table({{"ch", "name", "unit"}, {"0", "Hőmérséklet", ""}}),
                 QStringLiteral("ch  name         unit\n0   Hőmérséklet\n"));
        const QDateTime time(QDate(2024, 5, 1), QTime(8, 9, 10, 11));
        // A trace line has the time to the millisecond, the direction, the peer, the bytes in hex,
        // and the bytes as text with "." for anything unprintable (0x0A here). An optional note
        // follows in parentheses.
        QCOMPARE(traceLine(time, "out", "127.0.0.2:80", QByteArray("ZOMA\x0Axxx", 8)),
                 QStringLiteral("08:09:10.011 out 127.0.0.2:80  5a 4f 4d 41 0a 78 78 78  ZOMA.xxx\n"));
        QCOMPARE(traceLine(time, "in ", "127.0.0.2:80", "abc", "ignored: 3 bytes"),
                 QStringLiteral("08:09:10.011 in  127.0.0.2:80  61 62 63  abc  (ignored: 3 bytes)\n"));
    }

    void loopback_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
        QTest::newRow("127.255.255.254") << "127.255.255.254" << true;
        QTest::newRow("private") << "192.168.2.99" << false;
        QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
        QTest::newRow("name") << "localhost" << false;
        QTest::newRow("IPv6 loopback") << "::1" << false;
        QTest::newRow("blank after") << "127.0.0.1 " << false;
    }
    void loopback()
    {
        QFETCH(QString, host);
        QTEST(isLoopbackAddress(host), "loopback");
    }
};

QTEST_GUILESS_MAIN(tst_CliFormat)
#include "tst_cliformat.moc"
