#include "fakes.h"
#include "platform/udplink.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

class tst_UdpLink : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void exchangeOverLoopback()
    {
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        const quint16 clientPort = freeUdpPort();
        UdpLink link(peer.localPort(), clientPort);
        QSignalSpy arrived(&link, &ControllerLink::datagramArrived);

        link.setRemoteHost(QStringLiteral("127.0.0.1"));
        const QByteArray command("ZOMA\0xxx", 8);
        QVERIFY(link.send(command));
        QTRY_VERIFY(peer.hasPendingDatagrams());
        const QNetworkDatagram request = peer.receiveDatagram();
        QCOMPARE(request.data(), command);
        QCOMPARE(request.senderPort(), int(clientPort));

        const QByteArray reply("\x01\xFF\0\x80zzzz", 8);
        peer.writeDatagram(request.makeReply(reply));
        QTRY_COMPARE(arrived.size(), 1);
        QCOMPARE(arrived.at(0).at(0).toByteArray(), reply);
    }

    void sendFailsWithoutAUsableAddressOrPort()
    {
        UdpLink link(freeUdpPort(), freeUdpPort());
        for (const QString &host : {QString(), QStringLiteral("kazan.local"), QStringLiteral("127.0.0.1 "),
                                    QStringLiteral("::1"), QStringLiteral("300.1.1.1")}) {
            link.setRemoteHost(host);
            QVERIFY2(!link.send("ZOMVxxxx"), qPrintable(host));
        }

        // Another program holds the local port: every send fails and says why.
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0));
        UdpLink blocked(freeUdpPort(), holder.localPort());
        blocked.setRemoteHost(QStringLiteral("127.0.0.1"));
        QVERIFY(!blocked.send("ZOMVxxxx"));
        QVERIFY(!blocked.lastBindError().isEmpty());
    }

    void closeReleasesThePortAndTheNextSendBindsAgain()
    {
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        const quint16 clientPort = freeUdpPort();
        UdpLink link(peer.localPort(), clientPort);
        QSignalSpy closed(&link, &ControllerLink::closed);
        link.setRemoteHost(QStringLiteral("127.0.0.1"));
        QVERIFY(link.send("ZOMVxxxx"));
        link.close();
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress::AnyIPv4, clientPort)); // released
        other.close();
        QVERIFY(link.send("ZOMBxxxx"));
        QTRY_COMPARE(peer.pendingDatagramSize(), 8);
        QCOMPARE(closed.size(), 0); // closing our own endpoint is no event
    }

    void floodIsReadInBatchesAndNothingIsLost()
    {
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        UdpLink link(peer.localPort(), freeUdpPort());
        link.setRemoteHost(QStringLiteral("127.0.0.1"));
        QVERIFY(link.send("ZOMVxxxx"));
        QTRY_VERIFY(peer.hasPendingDatagrams());
        const QNetworkDatagram request = peer.receiveDatagram();
        int largest = 0;
        int count = 0;
        connect(&link, &ControllerLink::datagramArrived, this, [&](const QByteArray &) {
            ++count;
        });
        // Count the datagrams handled within one pass of the event loop.
        QTimer probe;
        int sinceProbe = 0;
        connect(&link, &ControllerLink::datagramArrived, this, [&] { largest = std::max(largest, ++sinceProbe); });
        connect(&probe, &QTimer::timeout, this, [&] { sinceProbe = 0; });
        probe.start(0);
        const int total = 3 * UdpLink::ReadBatch;
        for (int i = 0; i < total; ++i)
            peer.writeDatagram(request.makeReply(QByteArray(i % 2 ? 8 : 3, 'x')));
        QTRY_COMPARE(count, total);
        QVERIFY2(largest <= UdpLink::ReadBatch, qPrintable(QString::number(largest)));
    }
};

QTEST_GUILESS_MAIN(tst_UdpLink)
#include "tst_udplink.moc"
