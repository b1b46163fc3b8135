#include "book/controllerbook.h"
#include "platform/qsettingsstore.h"
#include "exposition.h"
#include "simprocess.h"
#include "testbooks.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <algorithm>
#include <csignal>
#include <memory>

namespace {

// Constant inputs, so every reading shows the same values; the outputs loop nowhere.
const QStringList SimOptions{
    "--exit-after", "900", "-v", "--controller", "127.0.0.2", "--controller", "127.0.0.3", "--controller", "127.0.0.4",
    "--controller", "127.0.0.5", "--controller", "127.0.0.6", "--controller", "127.0.0.7", "--controller", "127.0.0.8",
    "--seed", "23", "--input", "0=100", "--input", "1=1023", "--input", "2=700", "--input", "3=5", "--input", "4=0",
    "--input", "5=1023", "--input", "6=512", "--input", "7=0", "--silent-after", "127.0.0.3:0", "--type",
    "127.0.0.4:AB", "--drop", "127.0.0.5:0.3", "--delay", "127.0.0.7:3", "--delay", "127.0.0.8:300", "--controller",
    "127.0.0.10", "--wrong-type", "127.0.0.10:0.5"};

// Answering and writable (unit 1), silent (2), another type (3), 30 % loss (4),
// answering but not writable (20), a little slow for the race (30), slower than one attempt (31),
// another type now and then (40).
const QByteArray Targets = "127.0.0.2 Kazán outputs.write=yes\n"
                           "127.0.0.3 Néma outputs.write=yes\n"
                           "127.0.0.4 Idegen outputs.write=yes\n"
                           "127.0.0.5 Veszteséges outputs.write=yes\n"
                           "127.0.0.6 \"Csak olvas\" modbus.unit=20\n"
                           "127.0.0.7 Verseny modbus.unit=30 outputs.write=yes\n"
                           "127.0.0.8 Lomha modbus.unit=31 outputs.write=yes\n"
                           "127.0.0.10 Szeszélyes modbus.unit=40\n";
// The eight --input values in order, as raw input registers 0 to 7 answer them; for example
// "read_input 1 0 8" must give "ok " followed by this text.
const QString RawSteps = "100 1023 700 5 0 1023 512 0";

// The real zomar-gateway, stopped when this object goes.
class GatewayProcess
{
public:
    // Stopping here means a QVERIFY that returns early from a slot still takes down any gateway
    // the slot started.
    ~GatewayProcess() { stop(); }
    // Reads stdout until the Modbus listening line has arrived whole, or 10 s pass, then parses
    // both ports. Returns false if either port is missing, because toUInt of an empty capture
    // gives 0.
    bool start(const QStringList &arguments)
    {
        m_process.start(ZOMAR_GATEWAY_BINARY, arguments);
        QByteArray out;
        const bool listening = QTest::qWaitFor([&] {
            out += m_process.readAllStandardOutput();
            // Requiring the trailing newline keeps the port digits from being cut off halfway
            // through arriving.
            return out.contains("listening modbus") && out.endsWith('\n');
        }, 10000);
        // This pattern cannot match the Modbus line, because "modbus " comes between "listening"
        // and the address; each regex therefore finds only its own line.
        const auto http = QRegularExpression("listening 127\\.0\\.0\\.1:(\\d+)").match(QString::fromLatin1(out));
        const auto modbus = QRegularExpression("listening modbus 127\\.0\\.0\\.1:(\\d+)").match(QString::fromLatin1(out));
        httpPort = quint16(http.captured(1).toUInt());
        modbusPort = quint16(modbus.captured(1).toUInt());
        return listening && httpPort && modbusPort;
    }
    // If the process has already ended, returns its last exit code. Otherwise it sends SIGTERM,
    // waits 5 s, then kills it. A crash or kill gives -1, so a caller comparing with 0 learns
    // whether the gateway shut down cleanly on terminate.
    int stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitCode();
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(3000);
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    // readAllStandardError drains the pipe, so each call appends to m_errors and returns
    // everything seen so far. This lets several checks search the same log.
    QByteArray errors()
    {
        m_errors += m_process.readAllStandardError();
        return m_errors;
    }
    qint64 pid() const { return m_process.processId(); }

    // Both stay 0 until start() has parsed the listening lines.
    quint16 httpPort = 0;
    quint16 modbusPort = 0;

private:
    QProcess m_process;
    QByteArray m_errors;
};

// One Modbus TCP connection of plain frames, as the protocol lays them out.
class RawClient
{
public:
    bool connect(quint16 port, const QString &source = "127.0.0.1")
    {
        m_socket.bind(QHostAddress(source), 0);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return m_socket.waitForConnected(5000);
    }
    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // The reply's PDU (function code first), or empty when none came in time.
    QByteArray ask(int unit, const QByteArray &pdu, int timeoutMs = 5000)
    {
        // Each ask takes a new transaction id. The quint16 wraps after 65535.
        const quint16 id = ++m_transaction;
        QByteArray frame;
        // MBAP header: transaction id big-endian, protocol id 0, then a length that counts the
        // unit byte plus the PDU. For readInputs(0, 8), the 5-byte PDU gives length 6, the same
        // "0006" the hand-built frames below use.
        frame += char(id >> 8), frame += char(id & 0xff), frame += QByteArray(2, '\0');
        frame += char((pdu.size() + 1) >> 8), frame += char((pdu.size() + 1) & 0xff), frame += char(unit);
        send(frame + pdu);
        return reply(id, timeoutMs);
    }
    // Takes the next complete frame. If its id is not ID, it returns a marker text so that
    // comparisons against a real PDU fail visibly.
    QByteArray reply(quint16 id, int timeoutMs = 5000)
    {
        const auto [got, pdu] = nextReply(timeoutMs);
        return got == id ? pdu : QByteArray("wrong transaction");
    }
    // The next answer to come, whichever request it answers: its transaction id and PDU.
    std::pair<int, QByteArray> nextReply(int timeoutMs = 5000)
    {
        // Gives -1 and an empty PDU if no whole frame arrives within the timeout.
        if (!QTest::qWaitFor([&] { return complete(); }, timeoutMs))
            return {-1, {}};
        // Frame length is the 6 header bytes plus the length field. Only that many bytes are
        // removed, so pipelined replies still in m_in come out one per call, in arrival order.
        const int length = quint8(m_in[4]) << 8 | quint8(m_in[5]);
        const QByteArray frame = m_in.left(6 + length);
        m_in.remove(0, 6 + length);
        return {quint8(frame[0]) << 8 | quint8(frame[1]), frame.mid(7)};
    }
    bool closedByServer(int timeoutMs)
    {
        return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    }
    QTcpSocket &socket() { return m_socket; }

private:
    // A frame is whole once the 6 header bytes and the unit byte are in, plus everything the
    // length field promises.
    bool complete()
    {
        m_in += m_socket.readAll();
        return m_in.size() >= 7 && m_in.size() >= 6 + (quint8(m_in[4]) << 8 | quint8(m_in[5]));
    }
    QTcpSocket m_socket;
    QByteArray m_in;
    quint16 m_transaction = 0;
};

// Function 4 (read input registers) PDU with big-endian address and count; readInputs(0, 1) is 04
// 0000 0001.
QByteArray readInputs(int address, int count)
{
    return QByteArray::fromHex("04") + char(address >> 8) + char(address) + char(count >> 8) + char(count);
}

// Function 6 to holding register 0, with a zero high byte. A successful reply echoes these same 5
// bytes, which readingsNeverSetBackAWrite relies on.
QByteArray writeMask(int mask)
{
    return QByteArray::fromHex("060000") + char(0) + char(mask);
}

// Picks the upper middle value for even sizes (index 15 of 30 sorted values), and 0 for an empty
// list.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

} // namespace

// Test slots share the simulator, the config directory, one gateway and one python client, all set
// up once in initTestCase.
class tst_ModbusBinary : public QObject
{
    Q_OBJECT
private:
    SimProcess m_sim;
    // Holds the saved controller book and the targets file the gateways read.
    QTemporaryDir m_dir;
    GatewayProcess m_gateway;
    // Stays running across slots, answering one line for each request line written to its stdin.
    QProcess m_python;
    QString m_mbpoll;

    QString targetsFile() const { return m_dir.filePath("targets"); }
    QStringList gatewayArguments(const QStringList &more = {}) const
    {
        return QStringList{"--config-dir", m_dir.path(), "--targets", targetsFile(), "--port",
                           QString::number(m_sim.port()), "--local-port", "0", "--web.listen-address", "127.0.0.1:0",
                           "--modbus.listen-address", "127.0.0.1:0", "--modbus.allow-write-from", "127.0.0.1/32"}
            + more;
    }
    // One request through python3-pymodbus: "ok ...", "exception N" or "error ...".
    QString pymodbus(const QString &source, const QString &request)
    {
        // The helper reads "SOURCE REQUEST" per line. On a 20 s silence the helper's stderr is
        // returned instead, so the failing comparison shows it.
        m_python.write((source + ' ' + request + '\n').toUtf8());
        if (!QTest::qWaitFor([&] { return m_python.canReadLine(); }, 20000))
            return QStringLiteral("no answer; stderr: ") + QString::fromUtf8(m_python.readAllStandardError());
        return QString::fromUtf8(m_python.readLine()).trimmed();
    }
    QString setOutputs(const QString &address, int mask)
    {
        return QString::fromLatin1(m_sim.control(QStringLiteral("set outputs %1 %2").arg(address).arg(mask).toLatin1()));
    }
    // Takes the third blank-separated field of "outputs ADDRESS VALUE", or -1 for any other reply.
    int outputsOf(const QString &address)
    {
        const QByteArray answer = m_sim.control("get outputs " + address.toLatin1());
        return answer.startsWith("outputs ") ? answer.split(' ').value(2).toInt() : -1;
    }
    // Version queries the simulator has logged for a controller. A marker query of our own goes
    // last: once its line is in, every earlier one is.
    int versionQueries(const QString &address)
    {
        // A socket of its own gives the marker a distinct source port, which then names exactly
        // one simulator log line.
        QUdpSocket marker;
        if (!marker.bind(QHostAddress::LocalHost, 0))
            return -1;
        marker.writeDatagram("ZOMVxxxx", QHostAddress("127.0.0.6"), m_sim.port());
        const QByteArray line = "127.0.0.1:" + QByteArray::number(marker.localPort()) + " > 127.0.0.6:";
        if (!QTest::qWaitFor([&] { return m_sim.errorOutput().contains(line); }, 5000))
            return -1;
        // Counts simulator log lines for datagrams sent to ADDRESS on the simulator's port and
        // marked " V ". Callers take the difference of two calls.
        return int(m_sim.errorOutput().count(" > " + address.toLatin1() + ':' + QByteArray::number(m_sim.port()) + " V "));
    }
    // Fetches an HTTP page from the gateway, giving an empty string if no reply finishes within 10
    // s. The unique_ptr deletes the reply before the manager goes out of scope.
    QString metrics(quint16 port, const QString &path = "/metrics")
    {
        QNetworkAccessManager manager;
        std::unique_ptr<QNetworkReply> reply(
            manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)))));
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000))
            return {};
        return QString::fromUtf8(reply->readAll());
    }
    // Runs one mbpoll against the shared gateway's Modbus port and returns stdout and stderr
    // together, so failures can be matched or printed from one string.
    QString mbpoll(const QStringList &arguments)
    {
        QProcess process;
        process.start(m_mbpoll, QStringList{"-m", "tcp", "-p", QString::number(m_gateway.modbusPort), "-1", "-0"}
                                    + arguments);
        if (!process.waitForFinished(20000))
            return "mbpoll hangs";
        return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_mbpoll = QStandardPaths::findExecutable("mbpoll");
        // The slot skips the whole suite if mbpoll or python3 is not installed.
        if (m_mbpoll.isEmpty() || !QFile::exists("/usr/bin/python3"))
            QSKIP("needs mbpoll and python3-pymodbus (scripts/deps.sh installs them)");
        QVERIFY(m_sim.start(SimOptions));
        // Multipliers for the first four channels of the controller at 127.0.0.2. With the inputs
        // above they give the scaled values the float rows expect: 100×0.5=50, 1023×0.01=10.23,
        // 700×2=1400, 5×-0.5=-2.5. Channels 4 to 7 read as their raw steps.
        ControllerBook book = plantBook({QStringLiteral("Kazán")});
        ControllerEntry &entry = book.entry(1);
        entry.channels[0].multiplier = "0.5";
        entry.channels[1].multiplier = "0.01";
        entry.channels[2].multiplier = "2";
        entry.channels[3].multiplier = "-.5";
        QSettingsStore store(m_dir.path());
        QVERIFY(SaveSettings(store, book, "127.0.0.2", 0, 0));
        QFile targets(targetsFile());
        QVERIFY(targets.open(QIODevice::WriteOnly));
        targets.write(Targets);
        targets.close();
        // Raises the connection cap to 300 so the 200 idle sockets of
        // halfFramesAndIdleConnectionsDelayNobody, plus its client and the python client, fit.
        QVERIFY(m_gateway.start(gatewayArguments({"--modbus.max-connections", "300"})));
        m_python.start("/usr/bin/python3", {QFINDTESTDATA("modbus_client.py"), "127.0.0.1",
                                            QString::number(m_gateway.modbusPort)});
        QVERIFY(m_python.waitForStarted());
    }
    // Closing stdin lets the python helper end. The gateway must then exit with 0 on terminate,
    // and its stderr must hold no sanitizer report.
    void cleanupTestCase()
    {
        m_python.closeWriteChannel();
        m_python.waitForFinished(5000);
        const QByteArray errors = m_gateway.errors();
        QCOMPARE(m_gateway.stop(), 0);
        QVERIFY2(!errors.contains("AddressSanitizer") && !errors.contains("runtime error"), errors.constData());
    }

    // mbpoll reads from unit 1. The scaled float pairs sit at 8 (word order ABCD) and 24 (CDAB),
    // two registers per value. Coils show the outputs 0xa5 (binary 10100101) bit by bit from bit
    // 0, so bits 0, 2, 5 and 7 read 1, and the mask register shows 165.
    void mbpollReads_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("values"); // mbpoll's "[reference]: value" lines, joined by blanks
        QTest::newRow("raw steps") << QStringList{"-a", "1", "-t", "3", "-r", "0", "-c", "8", "127.0.0.1"}
                                   << "[0]: 100 [1]: 1023 [2]: 700 [3]: 5 [4]: 0 [5]: 1023 [6]: 512 [7]: 0";
        QTest::newRow("scaled, big-endian words (ABCD)")
            << QStringList{"-a", "1", "-t", "3:float", "-B", "-r", "8", "-c", "4", "127.0.0.1"}
            << "[8]: 50 [10]: 10.23 [12]: 1400 [14]: -2.5";
        QTest::newRow("scaled, word-swapped (CDAB)")
            << QStringList{"-a", "1", "-t", "3:float", "-r", "24", "-c", "4", "127.0.0.1"}
            << "[24]: 50 [26]: 10.23 [28]: 1400 [30]: -2.5";
        QTest::newRow("coils") << QStringList{"-a", "1", "-t", "0", "-r", "0", "-c", "8", "127.0.0.1"}
                               << "[0]: 1 [1]: 0 [2]: 1 [3]: 0 [4]: 0 [5]: 1 [6]: 0 [7]: 1";
        QTest::newRow("mask register") << QStringList{"-a", "1", "-t", "4", "-r", "0", "127.0.0.1"} << "[0]: 165";
    }
    void mbpollReads()
    {
        QFETCH(QStringList, arguments);
        // Each row starts from outputs 0xa5, so the coil and mask rows have a known state to read.
        QCOMPARE(setOutputs("127.0.0.2", 0xa5), QStringLiteral("outputs 127.0.0.2 165"));
        const QString output = mbpoll(arguments);
        QStringList values;
        for (const auto &match : QRegularExpression("(\\[\\d+\\]:)\\s+(\\S+)").globalMatch(output))
            values << match.captured(1) + ' ' + match.captured(2);
        QVERIFY2(!values.isEmpty(), qPrintable(output));
        QTEST(values.join(' '), "values");
    }

    // BEFORE and AFTER are the outputs of 127.0.0.2. Example from the third row: 0xf2 is 11110010;
    // coils 0 to 2 set to 1, 0, 1 give 11110101, which is 0xf5.
    void mbpollWritesSwitchTheOutputs_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("one coil on (function 5)") << QStringList{"-t", "0", "-r", "2", "127.0.0.1", "1"} << 0 << 4;
        QTest::newRow("one coil off (function 5)") << QStringList{"-t", "0", "-r", "7", "127.0.0.1", "0"} << 0xff << 0x7f;
        QTest::newRow("three coils (function 15)") << QStringList{"-t", "0", "-r", "0", "127.0.0.1", "1", "0", "1"}
                                                   << 0xf2 << 0xf5;
        QTest::newRow("the mask register (function 6)") << QStringList{"-t", "4", "-r", "0", "127.0.0.1", "165"} << 0
                                                        << 165;
    }
    void mbpollWritesSwitchTheOutputs()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, before);
        setOutputs("127.0.0.2", before);
        // -a 1 addresses unit 1, the writable controller at 127.0.0.2.
        const QString output = mbpoll(QStringList{"-a", "1"} + arguments);
        QVERIFY2(output.contains("Written"), qPrintable(output));
        QTEST(outputsOf("127.0.0.2"), "after");
    }

    // Every row through one pymodbus client; SOURCE is the client's own address.
    void pymodbusAnswers_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("before"); // the writable controller's outputs first
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("after"); // its outputs then
        const auto row = [](const char *name, const char *request, int before, const QString &answer, int after,
                            const char *source = "127.0.0.1") {
            QTest::newRow(name) << QString(source) << QString(request) << before << answer << after;
        };
        row("raw steps", "read_input 1 0 8", 0, "ok " + RawSteps, 0);
        // Sixteen registers hold eight floats: the four scaled channels, then the raw steps of
        // channels 4 to 7.
        row("scaled ABCD", "read_float 1 8 16 abcd", 0, "ok 50 10.23 1400 -2.5 0 1023 512 0", 0);
        row("scaled CDAB", "read_float 1 24 16 cdab", 0, "ok 50 10.23 1400 -2.5 0 1023 512 0", 0);
        row("type code", "read_text 1 40 1", 0, "ok AD", 0);
        row("firmware", "read_text 1 41 3", 0, "ok 1.0.5", 0);
        row("no failure so far", "read_input 1 46 1", 0, "ok 0", 0);
        row("coils", "read_coils 1 0 8", 0x5a, "ok 0 1 0 1 1 0 1 0", 0x5a);
        row("mask", "read_holding 1 0 1", 0x5a, "ok 90", 0x5a);
        row("a controller placed by modbus.unit", "read_input 20 0 2", 0, "ok 100 1023", 0);
        row("coil on", "write_coil 1 3 1", 0, "ok", 0x08);
        row("coil off", "write_coil 1 3 0", 0xff, "ok", 0xf7);
        row("coils 4 to 7", "write_coils 1 4 1,0,1,1", 0x0f, "ok", 0xdf);
        row("mask register", "write_register 1 0 165", 0, "ok", 165);
        row("mask by function 16", "write_registers 1 0 66", 0, "ok", 66);
        row("function 23: write, then the mask read back", "readwrite 1 0 1 0 90", 3, "ok 90", 90);
        row("the same mask again", "write_register 1 0 90", 90, "ok", 90);
        row("0x01: discrete inputs are not in the map", "read_discrete 1 0 1", 0, "exception 1", 0);
        row("0x01: a write from outside --modbus.allow-write-from", "write_coil 1 0 1", 0, "exception 1", 0,
            "127.0.0.9");
        row("0x01: a write to a controller without outputs.write", "write_register 20 0 1", 0, "exception 1", 0);
        row("reads from outside --modbus.allow-write-from", "read_input 1 0 1", 0, "ok 100", 0, "127.0.0.9");
        row("0x02: registers past the map", "read_input 1 40 8", 0, "exception 2", 0);
        row("0x02: a ninth coil", "read_coils 1 7 2", 0, "exception 2", 0);
        row("0x02: holding register 1", "write_register 1 1 5", 0, "exception 2", 0);
        row("0x03: 126 registers", "read_input 1 0 126", 0, "exception 3", 0);
        row("0x03: a mask above 255", "write_register 1 0 256", 0, "exception 3", 0);
        row("0x04: another type of device", "read_input 3 0 1", 0, "exception 4", 0);
        row("0x04: a write to another type of device", "write_coil 3 0 1", 0, "exception 4", 0);
        row("0x0a: no controller at unit 99", "read_input 99 0 1", 0, "exception 10", 0);
        row("0x0a: unit 0", "read_coils 0 0 1", 0, "exception 10", 0);
        row("0x0b: a silent controller", "read_input 2 0 1", 0, "exception 11", 0);
        row("0x0b: a write to a silent controller", "write_coil 2 0 1", 0, "exception 11", 0);
    }
    // The simulator's echo of BEFORE is checked first, so a failed setting is not mistaken for a
    // gateway write.
    void pymodbusAnswers()
    {
        QFETCH(QString, source);
        QFETCH(QString, request);
        QFETCH(int, before);
        QCOMPARE(setOutputs("127.0.0.2", before), QStringLiteral("outputs 127.0.0.2 %1").arg(before));
        QTEST(pymodbus(source, request), "answer");
        QTEST(outputsOf("127.0.0.2"), "after");
    }

    // The last failed reading of a controller stays readable once it answers again.
    void failureRegisterTellsTheLastFailure()
    {
        bool failed = false;
        for (int i = 0; i < 60; ++i) {
            const QString answer = pymodbus("127.0.0.1", "read_input 40 40 7");
            if (answer == "exception 4") {
                failed = true;
            } else if (failed) {
                QVERIFY2(answer.startsWith("ok 16708 12590 12334 13568 "), qPrintable(answer));
                QCOMPARE(answer.section(' ', -1), QString("3"));
                return;
            }
        }
        QFAIL("no reading of the controller answered after one failed");
    }

    // 30 % of the replies lost: a reading is right or answers 0x0B, and the outputs never move.
    void lossyAndSlowControllersNeverAnswerWrongValues_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("unit");
        QTest::addColumn<int>("reads");
        QTest::addColumn<bool>("mustAnswer");
        // The lossy unit must answer at least once in 40 reads. The unit delayed 300 ms may fail
        // every one of its 6 reads.
        QTest::newRow("30 % loss") << "127.0.0.5" << 4 << 40 << true;
        QTest::newRow("replies after 300 ms, longer than one attempt") << "127.0.0.8" << 31 << 6 << false;
    }
    void lossyAndSlowControllersNeverAnswerWrongValues()
    {
        QFETCH(QString, address);
        QFETCH(int, unit);
        QFETCH(int, reads);
        // 0x3c makes any write caused by a read show up in the outputs.
        setOutputs(address, 0x3c);
        int right = 0;
        for (int i = 0; i < reads; ++i) {
            const QString answer = pymodbus("127.0.0.1", QStringLiteral("read_input %1 0 8").arg(unit));
            // A reading is all eight raw steps or exception 11, never a partial or mixed answer.
            QVERIFY2(answer == "ok " + RawSteps || answer == "exception 11", qPrintable(answer));
            right += answer.startsWith("ok");
            QCOMPARE(outputsOf(address), 0x3c);
        }
        QFETCH(bool, mustAnswer);
        QVERIFY2(right > 0 || !mustAnswer, qPrintable(QString::number(right)));
    }

    // A coil write switches its own output and no other, also where replies are lost or late:
    // a write that fails leaves the old state or the new one, never a mix from a stale reading.
    void writesOnLossyAndSlowControllersTouchOneOutput_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("unit");
        QTest::addColumn<int>("writes");
        QTest::newRow("30 % loss") << "127.0.0.5" << 4 << 30;
        QTest::newRow("replies after 300 ms, longer than one attempt") << "127.0.0.8" << 31 << 4;
    }
    void writesOnLossyAndSlowControllersTouchOneOutput()
    {
        QFETCH(QString, address);
        QFETCH(int, unit);
        QFETCH(int, writes);
        // Bits 1 to 7 of 0x3c (0x3c & 0xfe) must survive every coil-0 write. After "ok", bit 0
        // must match the write; after exception 11, either state is allowed.
        setOutputs(address, 0x3c);
        int confirmed = 0;
        for (int i = 0; i < writes; ++i) {
            const bool on = i % 2 == 0;
            const QString answer = pymodbus("127.0.0.1", QStringLiteral("write_coil %1 0 %2").arg(unit).arg(on ? 1 : 0));
            QVERIFY2(answer == "ok" || answer == "exception 11", qPrintable(answer));
            const int outputs = outputsOf(address);
            QCOMPARE(outputs & 0xfe, 0x3c);
            if (answer == "ok") {
                QCOMPARE(outputs & 1, on ? 1 : 0);
                ++confirmed;
            }
        }
        // Only the 300 ms unit may end with no confirmed write.
        QVERIFY2(confirmed > 0 || unit == 31, qPrintable(QString::number(confirmed)));
    }

    // The reader's analog queries carry the outputs it read: only the queue keeps a write out of that gap.
    void readingsNeverSetBackAWrite()
    {
        RawClient reader, writer;
        QVERIFY(reader.connect(m_gateway.modbusPort));
        QVERIFY(writer.connect(m_gateway.modbusPort));
        setOutputs("127.0.0.7", 0);
        QRandomGenerator random(23);
        quint16 readId = 0;
        int reads = 0;
        const auto readAgain = [&] {
            // Placeholder id 0000 is overwritten below; 0x1e is unit 30. Ids count up from 0x8000.
            QByteArray frame = QByteArray::fromHex("0000 0000 0006 1e") + readInputs(0, 8);
            readId = quint16(0x8000 + reads++);
            frame[0] = char(readId >> 8), frame[1] = char(readId & 0xff);
            reader.send(frame);
        };
        QByteArray readBuffer;
        QObject::connect(&reader.socket(), &QTcpSocket::readyRead, &reader.socket(), [&] {
            readBuffer += reader.socket().readAll();
            // Reply lengths here fit in one byte, so only byte 5 of the length field is used.
            while (readBuffer.size() >= 7 && readBuffer.size() >= 6 + quint8(readBuffer[5])) {
                readBuffer.remove(0, 6 + quint8(readBuffer[5]));
                readAgain();
            }
        });
        readAgain();
        for (int i = 0; i < 60; ++i) {
            const int mask = int(random.bounded(256));
            QCOMPARE(writer.ask(30, writeMask(mask)).toHex(), writeMask(mask).toHex());
            QCOMPARE(outputsOf("127.0.0.7"), mask);
        }
        // Stops the lambda, which refers to locals of this slot, from firing again before those
        // locals go out of scope.
        QObject::disconnect(&reader.socket(), nullptr, nullptr, nullptr);
        // More than 20 reads show that the reads really interleaved with the writes.
        QVERIFY2(reads > 20, qPrintable(QString::number(reads)));
    }

    // Half a frame, or nothing at all, from other clients delays nobody.
    void halfFramesAndIdleConnectionsDelayNobody()
    {
        RawClient client;
        QVERIFY(client.connect(m_gateway.modbusPort));
        // An 18-byte reply is the function code, a byte count and 16 data bytes for 8 registers.
        // Any other size returns an empty list, which fails the size check.
        const auto latencies = [&] {
            QList<double> ms;
            for (int i = 0; i < 30; ++i) {
                QElapsedTimer clock;
                clock.start();
                if (client.ask(1, readInputs(0, 8)).size() != 18)
                    return QList<double>{};
                ms << clock.nsecsElapsed() / 1e6;
            }
            return ms;
        };
        const QList<double> alone = latencies();
        QCOMPARE(alone.size(), 30);
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 200; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QHostAddress::LocalHost, m_gateway.modbusPort);
            QVERIFY(idle.back()->waitForConnected(5000));
        }
        // A complete header promising 6 bytes, but only unit and function follow, so this
        // connection waits on a frame that never completes.
        idle.front()->write(QByteArray::fromHex("0001 0000 0006 01 04")); // half a frame, and no more
        idle.front()->flush();
        idle[1]->write(QByteArray::fromHex("0001 00")); // half a header
        idle[1]->flush();
        const QList<double> crowded = latencies();
        QCOMPARE(crowded.size(), 30);
        // The crowded median may exceed the lone one by less than 10 ms. Every idle socket must
        // still be connected afterwards.
        QVERIFY2(median(crowded) - median(alone) < 10,
                 qPrintable(QStringLiteral("%1 ms alone, %2 ms beside 200 idle").arg(median(alone)).arg(median(crowded))));
        for (const auto &socket : idle)
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    }

    // A silent controller costs its own budget: requests behind it on the same connection, and on others, go first.
    void silentControllerDelaysNobody()
    {
        // On one connection, transaction 1 goes to silent unit 2 and transaction 2 to unit 1.
        // 04020064 is function 4, two bytes, value 100.
        RawClient pipelined, other;
        QVERIFY(pipelined.connect(m_gateway.modbusPort));
        QVERIFY(other.connect(m_gateway.modbusPort));
        QElapsedTimer clock;
        clock.start();
        pipelined.send(QByteArray::fromHex("0001 0000 0006 02") + readInputs(0, 1) + QByteArray::fromHex("0002 0000 0006 01")
                       + readInputs(0, 1));
        QCOMPARE(other.ask(1, readInputs(0, 1)).toHex(), QByteArray("04020064"));
        const auto first = pipelined.nextReply();
        // Transaction 2 must come back first and within 500 ms, ahead of the silent request sent
        // before it.
        QCOMPARE(first.first, 2);
        QCOMPARE(first.second.toHex(), QByteArray("04020064"));
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
        const auto second = pipelined.nextReply();
        QCOMPARE(second.first, 1);
        // 840b is function 4 with the exception bit set and code 0x0B. It must arrive within 1500
        // ms of the send.
        QCOMPARE(second.second.toHex(), QByteArray("840b"));
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    }

    // Readings overlapping on one controller share the exchanges on the wire.
    void concurrentReadsShareOneReading()
    {
        // Twenty connections send the same read of unit 30 at once. Each must get a full 18-byte
        // reply, while the controller may see only 1 to 9 version queries in all.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 20; ++i) {
            clients.push_back(std::make_unique<RawClient>());
            QVERIFY(clients.back()->connect(m_gateway.modbusPort));
        }
        const int before = versionQueries("127.0.0.7");
        const QByteArray frame = QByteArray::fromHex("0001 0000 0006 1e") + readInputs(0, 8);
        for (const auto &client : clients)
            client->send(frame);
        for (const auto &client : clients)
            QCOMPARE(client->reply(1).size(), 18);
        const int queries = versionQueries("127.0.0.7") - before;
        QVERIFY2(queries >= 1 && queries < 10, qPrintable(QString::number(queries)));
    }

    // Rows: a nonzero protocol id; a length of 0; a length of 1 with no function code; a length of
    // 255, beyond the largest frame; and plain HTTP text.
    void malformedHeaderClosesThatConnectionOnly_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("protocol id 1") << QByteArray::fromHex("0001 0001 0006 01 04 0000 0001");
        QTest::newRow("length 0") << QByteArray::fromHex("0001 0000 0000 01");
        QTest::newRow("length 1: a unit id and no function") << QByteArray::fromHex("0001 0000 0001 01 04");
        QTest::newRow("length 255: beyond the largest frame") << QByteArray::fromHex("0001 0000 00ff 01 04");
        QTest::newRow("text") << QByteArray("GET / HTTP/1.1\r\n\r\n");
    }
    // The bad connection must be closed by the server, while a second connection opened beside it
    // still gets an answer.
    void malformedHeaderClosesThatConnectionOnly()
    {
        QFETCH(QByteArray, frame);
        RawClient bad, good;
        QVERIFY(bad.connect(m_gateway.modbusPort));
        QVERIFY(good.connect(m_gateway.modbusPort));
        bad.send(frame);
        QVERIFY(bad.closedByServer(5000));
        QCOMPARE(good.ask(1, readInputs(0, 1)).toHex(), QByteArray("04020064"));
    }

    // Random frames under the sanitizers: each burst of well-framed random requests ends in a
    // malformed header or a torn frame; connections close, the daemon stays.
    void randomFramesNeverStopTheDaemon()
    {
        QRandomGenerator random(2323);
        const char units[] = {0, 1, 99, char(255)};
        const QByteArray functions = QByteArray::fromHex("0103040506 0f1017");
        int frames = 0;
        for (int round = 0; round < 40; ++round) {
            RawClient client;
            QVERIFY(client.connect(m_gateway.modbusPort, "127.0.0.9"));
            QByteArray burst;
            for (int n = 0; n < 100; ++n, ++frames) {
                // Each PDU is 1 to 23 random bytes. Half of them start with a supported function
                // code, so requests reach past the function check.
                QByteArray pdu(int(random.bounded(1, 24)), '\0');
                for (char &c : pdu)
                    c = char(random.bounded(256));
                if (random.bounded(2) == 0)
                    pdu[0] = functions[int(random.bounded(functions.size()))];
                burst += QByteArray::fromHex("0000 0000") + char(0) + char(pdu.size() + 1) + units[random.bounded(4)] + pdu;
            }
            // Odd rounds end with a frame that promises 6 bytes but sends 3, which must leave the
            // connection open and answering the earlier frames. Even rounds end with a nonzero
            // protocol id, which must close it. The 20 even rounds account for the 20 malformed
            // closes checked below.
            const bool torn = round % 2;
            if (torn)
                burst += QByteArray::fromHex("0000 0000 0006 01 04 00");
            else
                burst += QByteArray::fromHex("0000") + char(random.bounded(1, 256)) + char(random.bounded(256))
                    + QByteArray::fromHex("0006 01 04 0000 0001");
            client.send(burst);
            if (torn)
                QVERIFY(QTest::qWaitFor([&] { return client.socket().bytesAvailable() > 0; }, 5000));
            else
                QVERIFY(client.closedByServer(20000));
        }
        QVERIFY(m_gateway.running());
        RawClient after;
        QVERIFY(after.connect(m_gateway.modbusPort));
        QCOMPARE(after.ask(1, readInputs(0, 1)).toHex(), QByteArray("04020064"));
        QVERIFY(sampleOf(metrics(m_gateway.httpPort), "zomar_modbus_connections_closed_total{reason=\"malformed\"}") >= 20);
    }

    void metricsCountTheModbusSide()
    {
        QCOMPARE(pymodbus("127.0.0.1", "read_input 99 0 1"), QString("exception 10"));
        const QString text = metrics(m_gateway.httpPort);
        QVERIFY(sampleOf(text, "zomar_modbus_connections_total") >= 200);
        QVERIFY(sampleOf(text, "zomar_modbus_connections_open") >= 1);
        QVERIFY(sampleOf(text, "zomar_modbus_requests_total{function=\"4\"}") > 50);
        QVERIFY(sampleOf(text, "zomar_modbus_requests_total{function=\"23\"}") >= 1);
        for (const char *code : {"1", "2", "3", "4", "10", "11"})
            QVERIFY2(sampleOf(text, QStringLiteral("zomar_modbus_exceptions_total{code=\"%1\"}").arg(code)) >= 1, code);
        QVERIFY(sampleOf(text, "zomar_gateway_writes_total{frontend=\"modbus\",outcome=\"confirmed\"}") >= 60);
        QVERIFY(sampleOf(text, "zomar_gateway_writes_total{frontend=\"modbus\",outcome=\"refused\"}") >= 2);
        QVERIFY(sampleOf(text, "zomar_gateway_operations_total{frontend=\"modbus\",operation=\"read\"}") > 50);
        QVERIFY(metrics(m_gateway.httpPort, "/").contains("<h1>zomar-gateway "));
        // When promtool is installed, the exposition text must also pass its metrics check.
        const QString promtool = QStandardPaths::findExecutable("promtool");
        if (!promtool.isEmpty()) {
            QProcess check;
            check.start(promtool, {"check", "metrics"});
            check.write(text.toUtf8());
            check.closeWriteChannel();
            QVERIFY(check.waitForFinished(20000));
            QVERIFY2(check.exitCode() == 0, check.readAllStandardError().constData());
        }
    }

    // The first line is written by a confirmed 0 -> 165 write on unit 1, such as the mask-register
    // rows. The others come from the two refused pymodbus rows.
    void everyWriteIsOneLogLine()
    {
        const QByteArray errors = m_gateway.errors();
        QVERIFY(errors.contains("modbus write from 127.0.0.1 (unit 1) to 127.0.0.2: outputs 0 -> 165 (read back 165): "
                                "confirmed"));
        QVERIFY(errors.contains("modbus write from 127.0.0.9 (unit 1) to 127.0.0.2 refused: the client is outside "
                                "--modbus.allow-write-from"));
        QVERIFY(errors.contains("modbus write from 127.0.0.1 (unit 20) to 127.0.0.6 refused: writes are not allowed "
                                "for this controller"));
    }

    // A second gateway: two connections at most, idle for one second at most.
    void connectionCapAndIdleTimeout()
    {
        GatewayProcess small;
        // A separate gateway, so the cap of 2 and the 1 s idle timeout touch no other slot.
        QVERIFY(small.start(gatewayArguments({"--modbus.max-connections", "2", "--modbus.idle-timeout", "1"})));
        RawClient first, second, third;
        QVERIFY(first.connect(small.modbusPort));
        QVERIFY(second.connect(small.modbusPort));
        QCOMPARE(first.ask(1, readInputs(0, 1)).toHex(), QByteArray("04020064"));
        QCOMPARE(second.ask(1, readInputs(0, 1)).toHex(), QByteArray("04020064"));
        QElapsedTimer clock;
        clock.start();
        // The third connection is accepted by the kernel and closed by the gateway. The close must
        // come within 900 ms, sooner than the 1 s idle timeout could explain.
        QVERIFY(third.connect(small.modbusPort)); // the kernel accepts; the gateway closes it at once
        QVERIFY(third.closedByServer(900));
        QVERIFY2(clock.elapsed() < 900, qPrintable(QString::number(clock.elapsed())));
        // The line may reach the pipe a moment after the close.
        QTRY_VERIFY(small.errors().contains("Modbus connection from 127.0.0.1 refused: 2 connections are open"));
        // First and second have been quiet since their answers, so the idle timeout closes them.
        QVERIFY(first.closedByServer(5000));
        QVERIFY(second.closedByServer(5000));
        const QString text = metrics(small.httpPort);
        QCOMPARE(sampleOf(text, "zomar_modbus_connections_refused_total"), 1.0);
        QCOMPARE(sampleOf(text, "zomar_modbus_connections_closed_total{reason=\"idle\"}"), 2.0);
        RawClient fourth;
        QVERIFY(fourth.connect(small.modbusPort));
        // Idle means quiet: a client asking more often than the idle time stays, past it in all,
        // and is closed the idle time after its last answer, not counted from its connection.
        for (int i = 0; i < 6; ++i) {
            QTest::qWait(300);
            QCOMPARE(fourth.ask(1, readInputs(0, 1)).toHex(), QByteArray("04020064"));
        }
        QElapsedTimer quiet;
        quiet.start();
        QVERIFY(!fourth.closedByServer(800));
        // The connection must survive 800 ms of quiet, then close within 3 s, and no earlier than
        // 950 ms after the last answer.
        QVERIFY(fourth.closedByServer(3000));
        QVERIFY2(quiet.elapsed() >= 950, qPrintable(QString::number(quiet.elapsed())));
        QCOMPARE(sampleOf(metrics(small.httpPort), "zomar_modbus_connections_closed_total{reason=\"idle\"}"), 3.0);
    }

    // Fresh by default; with --modbus.max-age a recent reading answers, and the age register tells.
    void maxAgeAcceptsARecentReading_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("shared");
        QTest::newRow("default: every read a new reading") << QStringList{} << false;
        QTest::newRow("--modbus.max-age 60000") << QStringList{"--modbus.max-age", "60000"} << true;
    }
    // Each row starts its own gateway. The first read of all 47 registers of unit 30 makes a
    // reading; the second read either shares it (max-age set, no new version query) or makes a new
    // one. A 47-register reply is 96 bytes: function, byte count and 94 data bytes.
    void maxAgeAcceptsARecentReading()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, shared);
        GatewayProcess gateway;
        QVERIFY(gateway.start(gatewayArguments(options)));
        RawClient client;
        QVERIFY(client.connect(gateway.modbusPort));
        QCOMPARE(client.ask(30, readInputs(0, 47)).size(), 96);
        QElapsedTimer sinceFirst;
        sinceFirst.start();
        const int before = versionQueries("127.0.0.7");
        // gapMs is a lower bound on how old a shared reading must be when the second read arrives.
        const qint64 gapMs = sinceFirst.elapsed();
        const QByteArray reply = client.ask(30, readInputs(0, 47));
        QCOMPARE(reply.size(), 96);
        const int queries = versionQueries("127.0.0.7") - before;
        const auto word = [&](int n) { return quint8(reply[2 + 2 * n]) << 8 | quint8(reply[3 + 2 * n]); };
        // Registers 44 and 45 hold the reading's age in milliseconds, high word first.
        const qint64 ageMs = qint64(word(44)) << 16 | word(45);
        QCOMPARE(queries, shared ? 0 : 1);
        if (shared)
            QVERIFY2(ageMs >= gapMs && ageMs < 60000, qPrintable(QStringLiteral("%1 >= %2").arg(ageMs).arg(gapMs)));
        else
            QVERIFY2(ageMs < 50, qPrintable(QString::number(ageMs)));
    }

    // Two targets on one unit: refused at start, by --check-config, and by a reload (the old set stays).
    void duplicateUnitsAreRefused()
    {
        QTemporaryDir dir;
        const QString clash = dir.filePath("clash");
        QFile file(clash);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("127.0.0.2 A\n127.0.0.7 B modbus.unit=1\n");
        file.close();
        const QStringList arguments{"--targets", clash, "--port", QString::number(m_sim.port()), "--local-port", "0",
                                    "--web.listen-address", "127.0.0.1:0", "--modbus.listen-address", "127.0.0.1:0"};
        // Both --check-config and a normal start must exit with 1 and name the clash.
        for (const QStringList &more : {QStringList{"--check-config"}, QStringList{}}) {
            QProcess process;
            process.start(ZOMAR_GATEWAY_BINARY, arguments + more);
            QVERIFY(process.waitForFinished(10000));
            QCOMPARE(process.exitCode(), 1);
            QVERIFY2(process.readAllStandardError().contains(
                         "127.0.0.2 (by its position) and 127.0.0.7 (by modbus.unit) both have Modbus unit 1 on port"),
                     qPrintable(more.join(' ')));
        }
        GatewayProcess gateway;
        QVERIFY(gateway.start(gatewayArguments()));
        QFile targets(targetsFile());
        QVERIFY(targets.open(QIODevice::ReadOnly));
        const QByteArray kept = targets.readAll();
        targets.close();
        // The guard writes the original targets back on every exit from the slot, including a
        // failed check. It runs before this slot's gateway is stopped.
        const auto restore = qScopeGuard([&] {
            QFile back(targetsFile());
            if (back.open(QIODevice::WriteOnly | QIODevice::Truncate))
                back.write(kept);
        });
        QVERIFY(targets.open(QIODevice::WriteOnly | QIODevice::Append));
        targets.write("127.0.0.9 Dupla modbus.unit=20\n");
        targets.close();
        ::kill(pid_t(gateway.pid()), SIGHUP);
        QVERIFY(QTest::qWaitFor([&] { return gateway.errors().contains("both have Modbus unit 20"); }, 5000));
        RawClient client;
        QVERIFY(client.connect(gateway.modbusPort));
        QCOMPARE(client.ask(20, readInputs(0, 1)).toHex(), QByteArray("04020064"));
    }

    // The exporter binary must reject the Modbus option with exit code 2.
    void theExporterKnowsNoModbus()
    {
        QProcess exporter;
        exporter.start(ZOMAR_EXPORTER_BINARY, {"--modbus.listen-address", "127.0.0.1:0"});
        QVERIFY(exporter.waitForFinished(10000));
        QCOMPARE(exporter.exitCode(), 2);
        QVERIFY(exporter.readAllStandardError().contains("Unknown option 'modbus.listen-address'"));
    }
};

QTEST_GUILESS_MAIN(tst_ModbusBinary)
#include "tst_modbusbinary.moc"
