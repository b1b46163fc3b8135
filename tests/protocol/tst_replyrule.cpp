/*
 * Checks that a datagram is taken as the controller's reply only when both the sender address and
 * the sender port equal the ones asked. Every row also checks that comparing the two
 * replySourceKey values gives the same answer as isFromController. Dotted addresses go through
 * QHostAddress::toIPv4Address, giving the 32-bit host-order values the rule takes.
 */
#include "protocol/replyrule.h"

#include <QHostAddress>
#include <QTest>

// Addresses and ports as they stand on the wire, not built with the rule's own key.
class tst_ReplyRule : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void onlyTheControllersAddressAndPort_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<int>("senderPort");
        QTest::addColumn<QString>("asked"); // empty: nothing asked yet
        QTest::addColumn<int>("askedPort");
        QTest::addColumn<bool>("reply");
        QTest::newRow("the controller's address and port 80") << "192.168.2.99" << 80 << "192.168.2.99" << 80 << true;
        QTest::newRow("a simulator's address and test port") << "127.0.0.2" << 8080 << "127.0.0.2" << 8080 << true;
        QTest::newRow("the controller's address, another port") << "127.0.0.2" << 9999 << "127.0.0.2" << 80 << false;
        QTest::newRow("the controller's address, our own port 100") << "127.0.0.2" << 100 << "127.0.0.2" << 80 << false;
        QTest::newRow("another address, port 80") << "127.0.0.5" << 80 << "127.0.0.2" << 80 << false;
        QTest::newRow("neighbour address, same port") << "192.168.2.98" << 80 << "192.168.2.99" << 80 << false;
        // Address and port must not blend: a key that let the port overlap the address would match these.
        QTest::newRow("port bits do not reach the address") << "10.0.0.1" << 0 << "10.0.0.0" << 256 << false;
        QTest::newRow("nothing asked yet") << "0.0.0.0" << 0 << "" << 0 << false;
        QTest::newRow("nothing asked yet, any sender") << "127.0.0.2" << 80 << "" << 80 << false;
    }
    void onlyTheControllersAddressAndPort()
    {
        QFETCH(QString, sender);
        QFETCH(int, senderPort);
        QFETCH(QString, asked);
        QFETCH(int, askedPort);
        const quint32 from = QHostAddress(sender).toIPv4Address();
        // When nothing has been asked, the address becomes 0.
        const quint32 to = asked.isEmpty() ? 0 : QHostAddress(asked).toIPv4Address();
        QTEST(Protocol::isFromController(from, quint16(senderPort), to, quint16(askedPort)), "reply");
        QTEST(Protocol::replySourceKey(from, quint16(senderPort)) == Protocol::replySourceKey(to, quint16(askedPort))
                  && !asked.isEmpty(),
              "reply");
    }
};

QTEST_GUILESS_MAIN(tst_ReplyRule)
#include "tst_replyrule.moc"
