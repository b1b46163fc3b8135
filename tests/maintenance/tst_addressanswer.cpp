/*
 * Data-driven tests of SplitAddressAnswer, which turns a typed dotted address into four octets or
 * no value, and of IsAssignableAddress, which judges those octets. split feeds each answer in and
 * checks whether a value came back; when one did, it joins the octets with dots again, so accepted
 * spellings show in a normalised form. assignable builds its octets with the same splitter, so
 * every address it lists must also be one the splitter accepts.
 */
#include "maintenance/addressanswer.h"

#include <QTest>

class tst_AddressAnswer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void split_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("octets"); // as the octets would be written back

        QTest::newRow("plain") << "10.0.0.7" << true << "10.0.0.7";
        QTest::newRow("bounds 0 and 255") << "0.255.255.0" << true << "0.255.255.0";
        QTest::newRow("empty field counts as 0") << "10..0.7" << true << "10.0.0.7";
        QTest::newRow("all fields empty") << "..." << true << "0.0.0.0";
        QTest::newRow("blanks around fields") << " 10 .0. 0.7 " << true << "10.0.0.7";
        QTest::newRow("leading zeros") << "010.000.000.007" << true << "10.0.0.7";
        QTest::newRow("two dots") << "10.0.0" << false << "";
        QTest::newRow("no dot") << "10007" << false << "";
        QTest::newRow("256") << "10.0.0.256" << false << "";
        // Twenty digits in one field must be refused, not wrapped into the 0 to 255 range.
        QTest::newRow("far too many digits") << "99999999999999999999.0.0.1" << false << "";
        QTest::newRow("letters") << "a.b.c.d" << false << "";
        QTest::newRow("digits then letters") << "10x.0.0.7" << false << "";
        QTest::newRow("fifth field") << "1.2.3.4.5" << false << "";
        QTest::newRow("trailing dot") << "1.2.3.4." << false << "";
        QTest::newRow("sign") << "-1.0.0.7" << false << "";
        QTest::newRow("blank inside a field") << "1 0.0.0.7" << false << "";
        QTest::newRow("exponent") << "1e2.0.0.7" << false << "";
        // The first field is a digit outside ASCII, so only the ASCII digits 0 to 9 are accepted.
        QTest::newRow("other digits") << "١.0.0.7" << false << "";
    }
    void split()
    {
        QFETCH(QString, answer);
        QFETCH(bool, valid);
        const auto octets = SplitAddressAnswer(answer);
        QCOMPARE(octets.has_value(), valid);
        if (octets) {
            const QString text = QStringLiteral("%1.%2.%3.%4")
                                     .arg((*octets)[0]).arg((*octets)[1]).arg((*octets)[2]).arg((*octets)[3]);
            QTEST(text, "octets");
        }
    }

    void assignable_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("assignable");
        // The rows test the edges of the accepted range. A first octet of 0 is refused, 1 through
        // 223 are accepted, and 224 and above (multicast, reserved, broadcast) are refused.
        QTest::newRow("0.0.0.0") << "0.0.0.0" << false;
        QTest::newRow("0.x.x.x") << "0.10.0.7" << false;
        QTest::newRow("1.0.0.0") << "1.0.0.0" << true;
        QTest::newRow("10.0.0.0") << "10.0.0.0" << true;
        QTest::newRow("last unicast 223.255.255.255") << "223.255.255.255" << true;
        QTest::newRow("first multicast 224.0.0.0") << "224.0.0.0" << false;
        QTest::newRow("last multicast 239.255.255.255") << "239.255.255.255" << false;
        QTest::newRow("reserved 240.0.0.1") << "240.0.0.1" << false;
        QTest::newRow("broadcast 255.255.255.255") << "255.255.255.255" << false;
    }
    void assignable()
    {
        QFETCH(QString, address);
        const auto octets = SplitAddressAnswer(address);
        // Each row must parse, since the next line dereferences the optional.
        QVERIFY(octets);
        QTEST(IsAssignableAddress(*octets), "assignable");
    }
};

QTEST_GUILESS_MAIN(tst_AddressAnswer)
#include "tst_addressanswer.moc"
