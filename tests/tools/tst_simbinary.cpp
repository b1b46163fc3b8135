/*
 * Starts the built zomar-sim executable as a child process and talks to it over real UDP on
 * loopback. The first and last tests read the ports the simulator chose from its stdout lines,
 * then send protocol datagrams to the controller port and text commands to the control port,
 * checking replies byte for byte. Stdout carries the listening, control and state lines, and
 * stderr carries the log and refusal messages. A scope guard kills any simulator still running
 * when a check fails early.
 */
#include "protocol/commands.h"

#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QUdpSocket>

namespace {

// Sends one datagram from socket and waits for the answer; empty when none came.
QByteArray ask(QUdpSocket &socket, const QByteArray &datagram, quint16 port)
{
    // Waits up to five seconds for any pending datagram, so a datagram left over from an earlier
    // exchange would be taken as this answer.
    socket.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), port);
    if (!QTest::qWaitFor([&] { return socket.hasPendingDatagrams(); }, 5000))
        return {};
    return socket.receiveDatagram().data();
}

} // namespace

// The real zomar-sim on 127.0.0.1 with ports the system chose, so nothing needs rights.
class tst_SimBinary : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answersOverRealUdp()
    {
        QProcess sim;
        // Port 0 for both sockets lets the system choose free ports, which the simulator prints;
        // --exit-after bounds the child's life if the test hangs, and a fixed seed keeps its
        // random inputs repeatable.
        sim.start(ZOMAR_SIM_BINARY, {"--controller", "127.0.0.1", "--port", "0", "--control-port", "0",
                                     "--exit-after", "60", "--seed", "1", "-v"});
        // Runs on every exit from the function, including a failed check; the state test skips a
        // process that the end of the test already stopped.
        const auto stop = qScopeGuard([&] {
            if (sim.state() != QProcess::NotRunning) {
                sim.kill();
                sim.waitForFinished();
            }
        });
        QByteArray out;
        // Output arrives in pieces, so each poll appends to out; once the control line shows up,
        // both port lines are searched in the collected text, which is printed if either is
        // missing.
        QTRY_VERIFY_WITH_TIMEOUT((out += sim.readAllStandardOutput()).contains("control "), 10000);
        const auto listening = QRegularExpression("listening 127.0.0.1:(\\d+)\n").match(out);
        const auto control = QRegularExpression("control 127.0.0.1:(\\d+)\n").match(out);
        QVERIFY2(listening.hasMatch() && control.hasMatch(), out.constData());
        const auto simPort = quint16(listening.captured(1).toUInt());
        const auto controlPort = quint16(control.captured(1).toUInt());

        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
        // A version query to the controller port must get the whole eight byte version reply.
        QCOMPARE(ask(client, "ZOMVxxxx", simPort), QByteArray("\0\0\0" "105AD", 8));

        QCOMPARE(ask(client, "set input 127.0.0.1 2 700", controlPort), QByteArray("input 127.0.0.1 2 700\n"));
        const QByteArray high = ask(client, Protocol::HighBitsQuery(0x81), simPort);
        const QByteArray low = ask(client, Protocol::LowByteQuery(0x81), simPort);
        QCOMPARE(high.size(), 8);
        QCOMPARE(low.size(), 8);
        // The full reading is the sum of the two decoded halves, here 700 on channel 2.
        QCOMPARE(Protocol::decodeHighBits(high)[2] + Protocol::decodeLowBytes(low)[2], 700);
        // The 0x81 mask carried by both queries switched outputs 0 and 7 on, reported in decimal
        // as 129.
        QCOMPARE(ask(client, "get outputs 127.0.0.1", controlPort), QByteArray("outputs 127.0.0.1 129\n"));
        // The simulator also prints the state change on stdout.
        QTRY_VERIFY((out += sim.readAllStandardOutput()).contains("outputs 127.0.0.1 129\n"));

        // A datagram that is no command is logged as a stray and answered by nothing.
        client.writeDatagram("junk", QHostAddress(QHostAddress::LocalHost), simPort);
        QByteArray log;
        // Stderr shows the datagram's bytes in hex and the running count of strays.
        QTRY_VERIFY2((log += sim.readAllStandardError()).contains(" ? 6a 75 6e 6b (stray 1)\n"), log.constData());

        // A terminate request must end the simulator with a normal exit and code 0.
        sim.terminate();
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.exitCode(), 0);
    }

    // A bad command line exits 2 with one line, before any socket is bound.
    void refusedCommandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unknown option") << QStringList{"--fast"};
        QTest::newRow("network address") << QStringList{"--controller", "127.0.0.0"};
        QTest::newRow("huge phase") << QStringList{"--input", "3=sine,phase=1e306"};
    }
    void refusedCommandLines()
    {
        QFETCH(QStringList, arguments);
        QProcess sim;
        // Port 0 and a short --exit-after keep a wrongly accepted command line from holding a
        // fixed port or running for long.
        sim.start(ZOMAR_SIM_BINARY, arguments + QStringList{"--port", "0", "--exit-after", "5"});
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitCode(), 2);
        const QByteArray said = sim.readAllStandardError();
        // Exactly one line on stderr, prefixed with the program name.
        QVERIFY2(said.startsWith("zomar-sim: ") && said.count('\n') == 1, said.constData());
        // An empty stdout shows that no listening line was printed.
        QVERIFY(sim.readAllStandardOutput().isEmpty());
    }

    // Beyond a few hundred controllers share one socket; each still answers from its own address.
    void thousandsAnswerFromTheirOwnAddresses()
    {
        QProcess sim;
        sim.start(ZOMAR_SIM_BINARY, {"--controllers", "127.1.0.1-127.1.15.232", "--port", "0", "--exit-after", "60",
                                     "--restart-delay", "0", "--type", "127.1.9.9:XY", "--delay", "127.1.15.232:200"});
        // Always kills, because this test does not check how the simulator exits.
        const auto stop = qScopeGuard([&] {
            sim.kill();
            sim.waitForFinished();
        });
        QByteArray out;
        // Thousands of sockets get a 20 second limit; the last address's line is awaited before
        // all listening lines are counted.
        QTRY_VERIFY_WITH_TIMEOUT((out += sim.readAllStandardOutput()).contains("listening 127.1.15.232:"), 20000);
        // All controllers share the port read from the first one's line.
        const auto port = quint16(QRegularExpression("listening 127.1.0.1:(\\d+)\n").match(out).captured(1).toUInt());
        QVERIFY(port);
        QCOMPARE(out.count("listening "), 4072);

        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
        auto answer = [&](const QString &address, const QByteArray &command) {
            client.writeDatagram(command, QHostAddress(address), port);
            if (!QTest::qWaitFor([&] { return client.hasPendingDatagrams(); }, 1000))
                return QString("none");
            const QNetworkDatagram reply = client.receiveDatagram();
            // Drops the first six reply bytes, which leaves the two type characters of a version
            // reply.
            return reply.senderAddress().toString() + ' ' + QString::fromLatin1(reply.data().mid(6));
        };
        QCOMPARE(answer("127.1.0.1", "ZOMVxxxx"), "127.1.0.1 AD");
        QCOMPARE(answer("127.1.9.9", "ZOMVxxxx"), "127.1.9.9 XY");
        // The 200 ms reply delay still falls inside the one second wait.
        QCOMPARE(answer("127.1.15.232", "ZOMVxxxx"), "127.1.15.232 AD");
        // One past the end of the range, so nobody answers.
        QCOMPARE(answer("127.1.15.233", "ZOMVxxxx"), "none");
        QCOMPARE(answer("127.1.0.5", QByteArray("ZOMI\x7F\x02\x00\x01", 8)), "none");
        QTRY_VERIFY((out += sim.readAllStandardOutput()).contains("address 127.1.0.5 127.2.0.1\n"));
        // After the change the old address is silent, and the new one, outside the range, answers
        // with the default type.
        QCOMPARE(answer("127.1.0.5", "ZOMVxxxx"), "none");
        QCOMPARE(answer("127.2.0.1", "ZOMVxxxx"), "127.2.0.1 AD");
    }
};

QTEST_GUILESS_MAIN(tst_SimBinary)
#include "tst_simbinary.moc"
