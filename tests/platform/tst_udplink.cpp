/*
 * Exercises UdpLink, a ControllerLink that sends datagrams from a local port to a remote port and
 * emits datagramArrived for each datagram it receives, using real loopback sockets. The cases
 * cover a plain round trip, hosts and local ports that make send fail, close followed by a rebind
 * on the next send, batched reading under a flood, and replies that arrive while a datagramArrived
 * handler is still sending. Echo is a raw POSIX socket on its own thread, so its replies race the
 * link's event loop instead of waiting for it.
 */
#include "fakes.h"
#include "platform/udplink.h"

#include <QEventLoop>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Sends every datagram back at once from its own thread, so a reply can
// arrive while the link is still handling the one before.
class Echo
{
public:
    Echo()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Binding to port 0 lets the kernel choose the port, and getsockname then reads back the
        // choice for the link to aim at.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size);
        port = ntohs(address.sin_port);
        // The 100 ms receive timeout makes recvfrom return regularly so the loop sees m_stop.
        // Without it, join in the destructor could wait forever on a quiet socket.
        const timeval timeout{0, 100'000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        m_thread = std::thread([this] {
            char buffer[64];
            sockaddr_in from{};
            while (!m_stop) {
                socklen_t size = sizeof from;
                const ssize_t got = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &size);
                // A timeout returns -1 and the loop simply tries again; only received data is sent
                // back, to the address it came from.
                if (got > 0)
                    ::sendto(m_fd, buffer, size_t(got), 0, reinterpret_cast<sockaddr *>(&from), size);
            }
        });
    }
    ~Echo()
    {
        // m_stop is atomic because the worker reads it while the test thread writes it. join comes
        // before close so the thread never uses a closed descriptor.
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    // The loopback port the kernel picked, set once in the constructor before the thread starts.
    quint16 port = 0;

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class tst_UdpLink : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void exchangeOverLoopback()
    {
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        const quint16 clientPort = freeUdpPort();
        // The remote port comes first and the local port second; the sender-port check below
        // confirms this order on the wire.
        UdpLink link(peer.localPort(), clientPort);
        QSignalSpy arrived(&link, &ControllerLink::datagramArrived);

        link.setRemoteHost(QStringLiteral("127.0.0.1"));
        // The embedded zero byte checks that all 8 bytes are sent and not just a C string.
        const QByteArray command("ZOMA\0xxx", 8);
        QVERIFY(link.send(command));
        QTRY_VERIFY(peer.hasPendingDatagrams());
        const QNetworkDatagram request = peer.receiveDatagram();
        QCOMPARE(request.data(), command);
        QCOMPARE(request.senderPort(), int(clientPort));

        // The reply holds 0xFF, 0x80 and a zero byte, so datagramArrived must pass raw bytes
        // through unchanged.
        const QByteArray reply("\x01\xFF\0\x80zzzz", 8);
        peer.writeDatagram(request.makeReply(reply));
        QTRY_COMPARE(arrived.size(), 1);
        QCOMPARE(arrived.at(0).at(0).toByteArray(), reply);
    }

    void sendFailsWithoutAUsableAddressOrPort()
    {
        UdpLink link(freeUdpPort(), freeUdpPort());
        // Empty, a name, a trailing space, an IPv6 address and an octet above 255: send returns
        // false for each of these.
        for (const QString &host : {QString(), QStringLiteral("kazan.local"), QStringLiteral("127.0.0.1 "),
                                    QStringLiteral("::1"), QStringLiteral("300.1.1.1")}) {
            link.setRemoteHost(host);
            QVERIFY2(!link.send("ZOMVxxxx"), qPrintable(host));
        }

        // Another program holds the local port: every send fails and says why.
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0));
        // holder already has the local port, so the link cannot bind. send fails, and
        // lastBindError keeps the reason.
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
        // This first send binds clientPort, so the release check after close means something.
        QVERIFY(link.send("ZOMVxxxx"));
        link.close();
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress::AnyIPv4, clientPort)); // released
        other.close();
        // After close, the next send binds the port again by itself.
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
        // count tallies every arrival over the whole flood; the batch size is measured separately
        // below.
        connect(&link, &ControllerLink::datagramArrived, this, [&](const QByteArray &) {
            ++count;
        });
        // Count the datagrams handled within one pass of the event loop.
        QTimer probe;
        int sinceProbe = 0;
        connect(&link, &ControllerLink::datagramArrived, this, [&] { largest = std::max(largest, ++sinceProbe); });
        connect(&probe, &QTimer::timeout, this, [&] { sinceProbe = 0; });
        // A zero-interval timer fires once per event-loop pass, so sinceProbe counts the arrivals
        // handled between two passes, and largest keeps the most seen in one pass.
        probe.start(0);
        // Three batches' worth forces the link to give control back to the loop at least twice.
        const int total = 3 * UdpLink::ReadBatch;
        for (int i = 0; i < total; ++i)
            peer.writeDatagram(request.makeReply(QByteArray(i % 2 ? 8 : 3, 'x')));
        QTRY_COMPARE(count, total);
        // More than ReadBatch in one pass would mean the link kept reading past its batch limit
        // without returning to the loop.
        QVERIFY2(largest <= UdpLink::ReadBatch, qPrintable(QString::number(largest)));
    }

    // Each reply sends the next query from inside its handler, as the reading pair
    // does; a reply that arrives during that handler must still be read.
    void backToBackRepliesKeepArriving()
    {
        Echo echo;
        UdpLink link(echo.port, freeUdpPort());
        link.setRemoteHost(QStringLiteral("127.0.0.1"));
        const QByteArray query("ZOME\0xxx", 8);
        // Twenty thousand quick exchanges give a reply many chances to land while the handler is
        // still inside send.
        const int exchanges = 20000;
        int replies = 0;
        QEventLoop loop;
        connect(&link, &ControllerLink::datagramArrived, &loop, [&](const QByteArray &reply) {
            // The loop stops on a wrong reply, on reaching the count, or on a failed send. Only
            // reaching the count lets the final compare pass.
            if (reply != query || ++replies == exchanges || !link.send(query))
                loop.quit();
        });
        // The 30 s guard ends the loop if a reply is lost; the compare then reports how many
        // exchanges got through.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        QVERIFY(link.send(query));
        loop.exec();
        QCOMPARE(replies, exchanges);
    }
};

QTEST_GUILESS_MAIN(tst_UdpLink)
#include "tst_udplink.moc"
