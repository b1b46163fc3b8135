/*
 * Drives the gateway's local relay from outside, through the zomar-cli binary, raw SEQPACKET
 * peers, a forked child and extra gateway processes. One Plant, started once with limits of four
 * connections and three waiting requests, is shared by every test slot. The slots run in
 * declaration order and some depend on it: limits leaves connections that
 * malformedFramesCloseOnlyThatConnection waits out first, and counters such as the refused and
 * dropped totals are compared as absolute values. Results are checked through exit status, stderr
 * text, simulator counts and control commands, and the gateway's metrics and log.
 */
#include "plant.h"
#include "platform/relayclient.h"
#include "protocol/relayframes.h"
#include "runprogram.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QUdpSocket>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

Q_DECLARE_METATYPE(Relay::Answer)

namespace {

// Runs the zomar-cli binary with the given arguments and environment, passing 30000 to runProgram.
Run cli(const QStringList &arguments, const QProcessEnvironment &environment = {})
{
    return runProgram(QStringLiteral(ZOMAR_CLI_BINARY), arguments, 30000, environment);
}

// Starts from the system environment and adds only the relay variable, so the child keeps
// everything else it inherits.
QProcessEnvironment withVia(const QString &relay)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(Relay::ViaVariable), relay);
    return environment;
}

// Whether this test may build a mount namespace (root, with unshare).
bool mayUnshare()
{
    // Runs unshare with a trivial command and treats exit status 0 as permission.
    return runProgram(QStringLiteral("unshare"), {"-m", "true"}).status == 0;
}

// A raw connection to a relay, for what no well-behaved client sends.
class RawPeer
{
public:
    // Connects at once and keeps the outcome in m_connected rather than failing, so each test
    // decides with QVERIFY. SOCK_CLOEXEC keeps the descriptor out of programs started by exec, but
    // a fork child still inherits it.
    explicit RawPeer(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        // Five seconds bound each receive, so a relay that never answers or closes gives an empty
        // result with a nonzero error instead of hanging the test.
        const timeval timeout{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    // Closing ends only this process's copy of the descriptor; after a fork the child's copy keeps
    // the connection open.
    ~RawPeer() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    // MSG_NOSIGNAL makes a send to a closed relay fail with false instead of raising SIGPIPE in
    // the test.
    bool send(const QByteArray &bytes) { return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size(); }
    // The next message; empty when the relay closed the connection (or nothing came within 5 s).
    QByteArray receive()
    {
        // Messages longer than 64 bytes are cut to 64, since SEQPACKET delivers one message per
        // recv.
        char buffer[64];
        ssize_t size = 0;
        // recv is retried only when a signal interrupted it; any other failure ends the loop.
        do
            size = ::recv(m_fd, buffer, sizeof buffer, 0);
        while (size < 0 && errno == EINTR);
        // A return of 0 (orderly close) leaves m_error at 0, while a timeout or reset leaves errno
        // there, which is how tests tell the two apart.
        m_error = size < 0 ? errno : 0;
        return size > 0 ? QByteArray(buffer, int(size)) : QByteArray();
    }
    // Why the last receive came back empty: 0 for a connection closed in order.
    int error() const { return m_error; }

private:
    int m_error = 0;
    int m_fd = -1;
    bool m_connected = false;
};

// Builds a valid encoded request for the version query, so a test can send it as is or alter
// single bytes to make malformed frames.
QByteArray versionQueryTo(quint32 address, quint32 id = 1, int attemptMs = 500)
{
    return Relay::encodeRequest(Relay::Request{id, address, QByteArray("ZOMVxxxx"), attemptMs, 0});
}

constexpr quint32 Answering = 0x7F000002;
constexpr quint32 Silent = 0x7F000004;

} // namespace

// The gateway's relay as local programs meet it: zomar-cli, misbehaving peers, the socket file.
class tst_RelayBinary : public QObject
{
    Q_OBJECT
private:
    // Started once in initTestCase and shared by all slots, so metric counts and simulator counts
    // carry over from one test to the next.
    Plant m_plant;

private Q_SLOTS:
    // The limits test depends on these two numbers: four connections and three waiting requests.
    void initTestCase() { QVERIFY(m_plant.start({"--relay.max-connections", "4", "--relay.max-waiting", "3"})); }

    void cliThroughTheRelay_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("--via") << "option";
        QTest::newRow("ZOMAR_VIA") << "environment";
        QTest::newRow("port taken, the default relay exists") << "fallback";
    }
    void cliThroughTheRelay()
    {
        QFETCH(QString, way);
        // Bound only in the fallback row; there it holds the local UDP port so zomar-cli cannot
        // take it.
        QUdpSocket holder; // the gateway's port, as far as this zomar-cli can tell
        QStringList prefix;
        QStringList route;
        QProcessEnvironment environment;
        QString program = QStringLiteral(ZOMAR_CLI_BINARY);
        // The option row passes --via, the environment row sets the variable, and the fallback row
        // gives no relay at all and makes binding fail instead.
        if (way == "option") {
            route = {"--via", m_plant.relay()};
        } else if (way == "environment") {
            environment = withVia(m_plant.relay());
        } else {
            if (!mayUnshare())
                QSKIP("no right to build a mount namespace (run as root)");
            // DontShareAddress makes zomar-cli's bind of the same port fail. Port 0 picks a free
            // port, which is then handed to zomar-cli as --local-port.
            QVERIFY(holder.bind(QHostAddress(QHostAddress::AnyIPv4), 0, QAbstractSocket::DontShareAddress));
            route = {"--port", QString::number(m_plant.sim.port()), "--local-port", QString::number(holder.localPort())};
            // In the fallback row zomar-cli is started by WITH_DEFAULT_RELAY, which gets the
            // plant's directory and the zomar-cli path ahead of its own arguments.
            prefix = {m_plant.dir.path(), program};
            program = QStringLiteral(WITH_DEFAULT_RELAY);
        }
        const auto run = [&](const QStringList &arguments) {
            return runProgram(program, prefix + arguments + route, 30000, environment);
        };
        // Expected stderr in the fallback row; the text in parentheses holds the bind error, so
        // only what comes before it and the fixed ending are compared.
        const QString said = way == "fallback"
            ? QStringLiteral("zomar-cli: cannot bind UDP port %1 (%2); going through the gateway's relay at "
                             "/run/zomar/relay\n")
            : QString();

        Run identify = run({"identify", "127.0.0.2"});
        QCOMPARE(identify.status, 0);
        QCOMPARE(identify.out, QStringLiteral("firmware 1.0.5\ntype AD\n"));
        if (said.isEmpty())
            QCOMPARE(identify.err, QString());
        else
            QVERIFY2(identify.err.startsWith(said.arg(holder.localPort()).section('(', 0, 0))
                         && identify.err.endsWith("going through the gateway's relay at /run/zomar/relay\n")
                         && identify.err.count('\n') == 1,
                     qPrintable(identify.err));

        // Sets raw input 2 of the simulated controller, so the reading below must carry 700 at
        // channel index 2 to show it came from the controller.
        QVERIFY(!m_plant.sim.control("set input 127.0.0.2 2 700").startsWith("error"));
        const Run read = run({"read", "127.0.0.2", "--json"});
        QCOMPARE(read.status, 0);
        const QJsonArray channels = QJsonDocument::fromJson(read.out.toUtf8()).object().value("channels").toArray();
        QCOMPARE(channels.at(2).toObject().value("raw").toInt(), 700);

        const Run outputs = run({"outputs", "127.0.0.2", "--set", "1,3"});
        QCOMPARE(outputs.status, 0);
        // The simulator's own view of the outputs confirms the set command reached it through the
        // relay.
        QCOMPARE(m_plant.sim.control("get outputs 127.0.0.2"), QByteArray("outputs 127.0.0.2 10"));
    }

    void cliRefusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("viaEnvironment");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        // RELAY is a placeholder, swapped for the plant's socket path in the arguments and in the
        // expected message before comparing.
        QTest::newRow("no target") << QStringList{"identify", "127.0.0.5", "--via", "RELAY"} << false << 3
                                   << "zomar-cli: the version query to 127.0.0.5 was not sent: the gateway relays only "
                                      "to its targets, and 127.0.0.5 is none of them\n";
        QTest::newRow("no relay there") << QStringList{"identify", "127.0.0.2", "--via", "/nonexistent/relay"} << false << 4
                                        << "zomar-cli: cannot reach the gateway's relay at /nonexistent/relay: No such "
                                           "file or directory\n";
        // The environment names the relay while --local-port asks for UDP, and zomar-cli refuses
        // the mix with status 2.
        QTest::newRow("ZOMAR_VIA and a local port")
            << QStringList{"identify", "127.0.0.2", "--local-port", "0"} << true << 2
            << "zomar-cli: --port and --local-port do not apply through the gateway's relay (ZOMAR_VIA names RELAY); "
               "unset ZOMAR_VIA to send over UDP\n";
        QTest::newRow("a reading of no target") << QStringList{"read", "127.0.0.5", "--via", "RELAY"} << false << 3
                                                << "zomar-cli: no reading of 127.0.0.5: the gateway relays only to its "
                                                   "targets, and 127.0.0.5 is none of them\n";
        QTest::newRow("a reading of a silent target")
            << QStringList{"read", "127.0.0.4", "--via", "RELAY", "--timeout", "50", "--retries", "1"} << false << 5
            << "zomar-cli: no complete reading of 127.0.0.4 through the gateway's relay within 400 ms\n";
        QTest::newRow("a reading of another type") << QStringList{"read", "127.0.0.8", "--via", "RELAY"} << false << 6
                                                   << "zomar-cli: 127.0.0.8 is of an unknown controller type\n";
        // With --retries 1 there are two attempts, which is why the message reads 2 × 50 ms.
        QTest::newRow("a silent target") << QStringList{"identify", "127.0.0.4", "--via", "RELAY", "--timeout", "50",
                                                        "--retries", "1"}
                                         << false << 5
                                         << "zomar-cli: no answer from 127.0.0.4 through the gateway's relay to the "
                                            "version query within 2 × 50 ms\n";
    }
    void cliRefusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, viaEnvironment);
        QFETCH(QString, error);
        arguments.replaceInStrings("RELAY", m_plant.relay());
        const Run run = cli(arguments, viaEnvironment ? withVia(m_plant.relay()) : QProcessEnvironment());
        QTEST(run.status, "status");
        QCOMPARE(run.err, error.replace("RELAY", m_plant.relay()));
        QCOMPARE(m_plant.received("127.0.0.5"), 0);
    }

    void cliTraceNamesTheRelay()
    {
        // -v writes the traffic trace to stderr, one line per datagram.
        const Run run = cli({"identify", "127.0.0.2", "-v", "--via", m_plant.relay()});
        QCOMPARE(run.status, 0);
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        // Exactly one outgoing and one incoming line, both tagged as going through the relay.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].contains(" out 127.0.0.2 (relay)  5a 4f 4d 56 78 78 78 78  ZOMVxxxx"), qPrintable(run.err));
        QVERIFY2(lines[1].contains(" in  127.0.0.2 (relay)  "), qPrintable(run.err));
    }

    // Commands without an answer are confirmed once they are out.
    void restartThroughTheRelay()
    {
        const Run run = cli({"restart", "127.0.0.3", "--yes", "--via", m_plant.relay()});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out, QStringLiteral("restart sent to 127.0.0.3\n"));
        // The simulator seeing the restart shows the command reached the controller, not only that
        // the CLI returned.
        QVERIFY(m_plant.sim.waitForOutput("restart 127.0.0.3"));
        // QTRY_VERIFY polls because the gateway's log line may arrive after zomar-cli has already
        // exited.
        QTRY_VERIFY(m_plant.gateway.errorOutput().contains(" sends 46 4b 43 42 6f 71 6b 69 to 127.0.0.3\n"));
    }

    // What a program asked and did not wait for stays behind in no queue.
    void aProgramThatDiesMidExchangeLeavesNothingBehind_data()
    {
        QTest::addColumn<QString>("peer");
        // A fresh silent controller per row keeps the counts from other tests out of the before
        // and after comparison.
        QTest::addColumn<QString>("controller"); // silent, and asked by no other test
        QTest::newRow("a program with three requests out") << "raw" << "127.0.0.6";
        QTest::newRow("zomar-cli watch") << "cli" << "127.0.0.7";
    }
    void aProgramThatDiesMidExchangeLeavesNothingBehind()
    {
        QFETCH(QString, peer);
        QFETCH(QString, controller);
        const quint32 silent = QHostAddress(controller).toIPv4Address();
        // The first command goes on the wire (zomar-cli's: the version query of the gateway's reading it
        // asks for); the output-state queries behind it must never follow.
        const bool raw = peer == "raw";
        const char first = 'V';
        const char behind = 'B';
        // Counts are taken before the peer starts, so only the difference made by this row is
        // checked.
        const int firstBefore = m_plant.received(controller, first);
        const int behindBefore = m_plant.received(controller, behind);
        QProcess cli;
        pid_t pid = 0;
        int waiting = 1;
        if (raw) {
            // A version query (0.3 s) and two output-state queries (5 s each, so they are still
            // due when it has run out) to the silent controller; then it waits to be killed.
            const QList<QByteArray> frames{
                Relay::encodeRequest({1, silent, "ZOMVxxxx", 300, 0}),
                Relay::encodeRequest({2, silent, "ZOMBxxxx", 5000, 0}),
                Relay::encodeRequest({3, silent, "ZOMBxxxx", 5000, 0}),
            };
            // The parent opens the connection before forking. When this block ends, its destructor
            // closes the parent's copy, leaving the child's copy as the one live connection.
            RawPeer peerSocket(m_plant.relay());
            QVERIFY(peerSocket.connected());
            // The fork child inherits the connected descriptor.
            pid = ::fork();
            if (pid == 0) {
                // The child holds the connection and only sends: nothing of Qt runs here.
                for (const QByteArray &frame : frames)
                    peerSocket.send(frame);
                // The child waits here until SIGKILL, so the relay sees the connection close only
                // when the program dies.
                for (;;)
                    ::pause();
            }
            // The relay queues each request behind the one on the wire, so all three are counted
            // as waiting.
            waiting = 3;
        } else {
            cli.start(QStringLiteral(ZOMAR_CLI_BINARY),
                      {"watch", controller, "--via", m_plant.relay(), "--timeout", "300", "--retries", "0"});
            QVERIFY(cli.waitForStarted());
            pid = pid_t(cli.processId());
        }
        // Killing is delayed until the relay holds the requests and the first command has reached
        // the controller, so the kill really lands mid-exchange.
        QTRY_COMPARE(m_plant.gateway.metric("zomar_relay_requests_waiting"), double(waiting));
        QTRY_VERIFY(m_plant.received(controller, first) > firstBefore);
        // Only the dying program is connected, so the drop to 0 below can be credited to it.
        QCOMPARE(m_plant.gateway.metric("zomar_relay_connections"), 1.0);
        ::kill(pid, SIGKILL);
        // The forked child is reaped with waitpid; the QProcess needs waitForFinished.
        if (raw)
            QCOMPARE(::waitpid(pid, nullptr, 0), pid);
        else
            QVERIFY(cli.waitForFinished(5000));
        // The relay must notice the closed connection and drop all of its waiting requests.
        QTRY_COMPARE(m_plant.gateway.metric("zomar_relay_connections"), 0.0);
        QCOMPARE(m_plant.gateway.metric("zomar_relay_requests_waiting"), 0.0);
        // What is on the wire runs out (zomar-cli's: the whole reading, within its budget); what waits
        // behind it is never sent: a low-byte query asked now reaches the controller after whatever
        // was still in its queue, once the silent controller's attempts are waited out.
        const int lowBefore = m_plant.received(controller, 'A');
        // A new client's request is queued behind whatever the silent controller still has.
        RelayClient next(m_plant.relay());
        QVERIFY(next.send(Relay::Request{1, silent, QByteArray("ZOMA\0xxx", 8), 6000, 0}));
        // The long timeout leaves room for the first command's attempts to run out before this
        // query can go on the wire.
        QTRY_VERIFY_WITH_TIMEOUT(m_plant.received(controller, 'A') > lowBefore, 15000);
        // The output-state queries that only waited were dropped with their program and never
        // reached the controller.
        QCOMPARE(m_plant.received(controller, behind), behindBefore);
    }

    void limits()
    {
        // Three requests may wait; the fourth is told at once.
        RelayClient client(m_plant.relay());
        // The spy records answers in arrival order, so first() and last() below are the earliest
        // and latest.
        QSignalSpy answers(&client, &RelayClient::answered);
        for (quint32 id = 1; id <= 4; ++id)
            QVERIFY(client.send(Relay::Request{id, Silent, "ZOMVxxxx", 300, 0}));
        // The fourth request finds three already waiting and gets its Busy answer at once, well
        // before any 300 ms attempt ends.
        QTRY_COMPARE(answers.size(), 1);
        QCOMPARE(answers.first().first().value<Relay::Answer>().id, 4u);
        QCOMPARE(answers.first().first().value<Relay::Answer>().status, Relay::Status::Busy);
        // The three waiting requests to the silent target each get a NoAnswer answer, one attempt
        // at a time, within five seconds.
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 4, 5000);
        QCOMPARE(answers.last().first().value<Relay::Answer>().status, Relay::Status::NoAnswer);

        // Four programs may be connected; the fifth is told and closed at once, and the others go on.
        std::vector<std::unique_ptr<RelayClient>> clients;
        // Together with the first client these make four connections, the configured maximum.
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<RelayClient>(m_plant.relay()));
            QVERIFY(clients.back()->open());
        }
        QTRY_COMPARE(m_plant.gateway.metric("zomar_relay_connections"), 4.0);
        // It asks before the gateway has taken the connection (the gateway held meanwhile); the answer still says why.
        const pid_t gateway = pid_t(m_plant.gateway.process().processId());
        // While the gateway is stopped it accepts nothing, so the fifth peer connects and sends
        // with its query still unread by the gateway.
        QCOMPARE(::kill(gateway, SIGSTOP), 0);
        RawPeer fifth(m_plant.relay());
        const bool asked = fifth.connected() && fifth.send(versionQueryTo(Answering));
        QCOMPARE(::kill(gateway, SIGCONT), 0);
        QVERIFY(asked);
        // The refusal carries a status that decodes like any answer.
        const std::optional<Relay::Answer> told = Relay::decodeAnswer(fifth.receive());
        QVERIFY(told);
        QCOMPARE(told->status, Relay::Status::Full);
        // After the Full answer the relay closes: the next receive is empty.
        QCOMPARE(fifth.receive(), QByteArray());
        QCOMPARE(fifth.error(), 0); // closed in order, not reset with its question unread
        QTRY_VERIFY(m_plant.gateway.errorOutput().contains(" programs are connected already"));
        // The refused counter is compared as an absolute value, so this must be the run's first
        // refused connection.
        QCOMPARE(m_plant.gateway.metric("zomar_relay_connections_refused_total"), 1.0);
        answers.clear();
        // The first client still works after the refusal and gets the real reply from the
        // answering target.
        QVERIFY(client.send(Relay::Request{9, Answering, "ZOMVxxxx", 500, 2}));
        QTRY_COMPARE(answers.size(), 1);
        QCOMPARE(answers.first().first().value<Relay::Answer>().reply, QByteArray("\0\0\0" "105AD", 8)); // the simulator's version reply
    }

    void malformedFramesCloseOnlyThatConnection()
    {
        // Waits until the connections left from the previous test have closed, so this test starts
        // from zero connections.
        QTRY_COMPARE(m_plant.gateway.metric("zomar_relay_connections"), 0.0); // those of the test before have gone
        RelayClient bystander(m_plant.relay());
        QSignalSpy answers(&bystander, &RelayClient::answered);
        QVERIFY(bystander.open());

        RawPeer fields(m_plant.relay());
        QVERIFY(fields.connected());
        QByteArray tooLong = versionQueryTo(Answering, 7);
        tooLong[20] = '\xFF'; // 65280 ms
        // An out-of-range field gets a BadRequest answer that keeps the request's id (7), and the
        // connection stays open.
        QVERIFY(fields.send(tooLong));
        const std::optional<Relay::Answer> refused = Relay::decodeAnswer(fields.receive());
        QVERIFY(refused);
        QCOMPARE(refused->status, Relay::Status::BadRequest);
        QCOMPARE(refused->id, 7u);
        QVERIFY(fields.send(versionQueryTo(Answering, 8))); // still served
        QCOMPARE(Relay::decodeAnswer(fields.receive())->reply, QByteArray("\0\0\0" "105AD", 8)); // the simulator's version reply

        RawPeer newer(m_plant.relay());
        QByteArray version2 = versionQueryTo(Answering);
        // Changes byte 2 of a valid frame to 2; the relay answers WrongVersion and then closes in
        // order.
        version2[2] = 2;
        QVERIFY(newer.send(version2));
        QCOMPARE(Relay::decodeAnswer(newer.receive())->status, Relay::Status::WrongVersion);
        QCOMPARE(newer.receive(), QByteArray());
        QCOMPARE(newer.error(), 0); // closed in order

        RawPeer garbage(m_plant.relay());
        // Text that is no frame gets no answer at all; the connection is just closed.
        QVERIFY(garbage.send("GET / HTTP/1.0\r\n\r\n"));
        QCOMPARE(garbage.receive(), QByteArray());
        // Of the three peers, only this one is counted as dropped for being malformed.
        QTRY_COMPARE(m_plant.gateway.metric(R"(zomar_relay_connections_dropped_total{reason="malformed"})"), 1.0);

        // The bystander, connected all along, is still served.
        QVERIFY(bystander.send(Relay::Request{1, Answering, "ZOMBxxxx", 500, 2}));
        QTRY_COMPARE(answers.size(), 1);
        QCOMPARE(answers.first().first().value<Relay::Answer>().status, Relay::Status::Answered);
    }

    void socketFile()
    {
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(m_plant.relay()).constData(), &status), 0);
        QVERIFY(S_ISSOCK(status.st_mode));
        // The relay socket is created with mode 0660 and no special bits.
        QCOMPARE(status.st_mode & 07777, mode_t(0660));

        // A second gateway never takes a socket that is in use, nor a file that is none.
        const QString program = QStringLiteral(ZOMAR_GATEWAY_BINARY);
        const QStringList common{"--controller", "127.0.0.2", "--local-port", "0", "--web.listen-address",
                                 "127.0.0.1:0", "--relay.socket"};
        // A gateway started on the live socket of the plant's gateway must exit with status 1 and
        // leave it alone.
        Run second = runProgram(program, common + QStringList{m_plant.relay()});
        QCOMPARE(second.status, 1);
        QCOMPARE(second.err, "zomar-gateway: relay socket " + m_plant.relay() + ": another program listens there\n");
        QTemporaryDir dir;
        const QString plainFile = dir.filePath("relay");
        {
            QFile file(plainFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("keep me");
        }
        // A regular file at the socket path is refused, and its contents must survive untouched.
        second = runProgram(program, common + QStringList{plainFile});
        QCOMPARE(second.status, 1);
        QCOMPARE(second.err, "zomar-gateway: relay socket " + plainFile + ": the path exists and is no socket\n");
        QFile file(plainFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));

        // A socket left behind by a gateway that died is replaced, given to the group, and removed at the end.
        const QString stale = dir.filePath("stale");
        {
            // Binding and then closing leaves a socket file with no listener behind, like one left
            // by a gateway that died.
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, QFile::encodeName(stale).constData());
            QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
            ::close(fd);
        }
        const struct group *daemonGroup = ::getgrnam("daemon");
        QVERIFY(daemonGroup);
        const gid_t daemonId = daemonGroup->gr_gid;
        GatewayProcess gateway;
        // This gateway replaces the stale socket, gives it to group daemon, and at stop removes
        // it.
        QVERIFY(gateway.start({"--controller", "127.0.0.2", "--relay.socket", stale, "--relay.group", "daemon"}));
        QCOMPARE(::stat(QFile::encodeName(stale).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0660));
        QCOMPARE(status.st_gid, daemonId);
        QCOMPARE(gateway.stop(), 0);
        QVERIFY(!QFile::exists(stale));

        // An unknown group stops start-up with status 1 and a message that names the group.
        const Run noGroup = runProgram(program, common + QStringList{dir.filePath("x"), "--relay.group", "no-such-group"});
        QCOMPARE(noGroup.status, 1);
        QCOMPARE(noGroup.err, "zomar-gateway: relay socket " + dir.filePath("x") + ": there is no group 'no-such-group'\n");
    }

    void exporterHasNoRelay()
    {
        // The exporter rejects the relay option as unknown, with exit status 2.
        const Run run = runProgram(QStringLiteral(ZOMAR_EXPORTER_BINARY), {"--relay.socket", "/tmp/x"});
        QCOMPARE(run.status, 2);
        QCOMPARE(run.err, QStringLiteral("zomar-exporter: Unknown option 'relay.socket'.\n"));
    }

    // promtool (Debian package prometheus) reads the relay's families as Prometheus would.
    void promtoolAcceptsTheMetrics()
    {
        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        if (promtool.isEmpty())
            QSKIP("promtool is not installed (package prometheus)");
        const QByteArray page = m_plant.gateway.get(QStringLiteral("/metrics"));
        QVERIFY(page.contains("# TYPE zomar_relay_requests_total counter\n"));
        QProcess check;
        // promtool reads the page from stdin; closeWriteChannel ends its input so it can finish.
        check.start(promtool, {"check", "metrics"});
        check.write(page);
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(20000));
        // On failure, promtool's stdout and stderr become the failure message.
        QVERIFY2(check.exitCode() == 0, check.readAllStandardOutput() + check.readAllStandardError());
    }
};

// Runs the tests without a GUI application object, since only sockets and processes are used.
QTEST_GUILESS_MAIN(tst_RelayBinary)
#include "tst_relaybinary.moc"
