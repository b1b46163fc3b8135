/*
 * Tests the exporter's HTTP front end from outside. Each test starts the exporter binary as a
 * child process on a free port, in front of a simulator that initTestCase starts once, then drives
 * it with raw HTTP over sockets bound to chosen loopback addresses. Client holds one such
 * connection, cuts whole responses off its byte stream with takeResponse, and can resend its
 * request after every answer. ask wraps one Client round trip with a timer, and Exporter owns the
 * process, fetches HTTP/1.0 pages and times SIGTERM. The bcrypt hashes made in initTestCase must
 * exist before webConfig writes them into a config.
 */
#include "exposition.h"
#include "program.h"
#include "simprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <crypt.h>
#include <csignal>
#include <memory>
#include <optional>
#include <vector>

// The exporter's HTTP side under clients that misbehave: the real binary, raw sockets from
// addresses of their own, and the real simulator behind it.
namespace {

QByteArray bcrypt(const QByteArray &password, int cost)
{
    // The "$2b$" prefix selects bcrypt, and cost is its log2 work factor, so 10 means 1024 rounds;
    // on failure an empty array is returned, which initTestCase catches by checking the prefix.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // crypt_r keeps its working state here instead of in static storage, and it needs the struct
    // zeroed before first use.
    crypt_data data{};
    if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt))
        return {};
    // The result is the whole hash string with the salt inside, beginning "$2b$10$" for cost 10,
    // which is what the web config takes as it is.
    return QByteArray(crypt_r(password.constData(), salt, &data));
}

QByteArray basic(const QByteArray &userAndPassword)
{
    // The raw bytes go into base64 untouched, so the tests can send NULs, a missing colon or
    // 73-byte passwords and let the server judge them.
    return "Authorization: Basic " + userAndPassword.toBase64() + "\r\n";
}

QByteArray get(const QByteArray &path, const QByteArray &headers = {})
{
    // The Host header lets the request pass the HTTP/1.1 Host check; each extra header must end in
    // CRLF, and the final CRLF ends the header block, with no body.
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// Takes one whole response off the front of buffer: its status, or nothing while it is incomplete.
std::optional<int> takeResponse(QByteArray &buffer)
{
    // Without the blank line that ends the headers, not even the header block is complete yet.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    // Only the header block is searched, up to and including the CRLF that ends its last line, so
    // the leading \r\n in the pattern matches every header line but none in the body.
    const auto length = QRegularExpression("\r\ncontent-length: *(\\d+)", QRegularExpression::CaseInsensitiveOption)
                            .match(QString::fromLatin1(buffer.left(end + 2)));
    // Headers, the 4-byte blank line, then the body: a blank line found at index 100 with
    // Content-Length: 5 needs 109 bytes buffered, and a missing Content-Length counts as an empty
    // body.
    const qsizetype total = end + 4 + (length.hasMatch() ? length.captured(1).toLongLong() : 0);
    if (buffer.size() < total)
        return std::nullopt;
    // Bytes 9 to 11 of a status line such as "HTTP/1.1 200 OK" are the code.
    const int status = buffer.mid(9, 3).toInt();
    // Removing the consumed bytes lets the caller loop over several responses that arrived in one
    // read.
    buffer.remove(0, total);
    return status;
}

// A connection from an address of its own (127.0.0.0/8 has plenty) that sends what it is given;
// with repeat, it sends the same request again after every answer, on a new connection when
// the server closed the old one.
class Client : public QObject
{
public:
    // Connecting starts at once; a request written by send before the connection is up waits in
    // the socket's write buffer.
    Client(const QString &from, quint16 port, bool tls = false) : m_from(from), m_port(port), m_tls(tls) { open(); }
    // The socket is destroyed after this body runs and may emit disconnected while going; cutting
    // the connection first keeps the handler from calling open on a half-destroyed Client.
    ~Client() override { QObject::disconnect(m_socket.get(), nullptr, this, nullptr); }
    void send(const QByteArray &request, bool repeat = false)
    {
        m_request = request;
        m_repeat = repeat;
        m_socket->write(request);
    }
    // The status of the first answer, 0 when none came in time or the connection was closed without one.
    int status(int timeoutMs = 10000)
    {
        [[maybe_unused]] const bool settled = QTest::qWaitFor([&] { return !m_statuses.empty() || closed(); }, timeoutMs);
        return m_statuses.empty() ? 0 : m_statuses.front();
    }
    const std::vector<int> &statuses() const { return m_statuses; }
    // Unconnected covers a refused connection, one the server closed, and one never made.
    bool closed() const { return m_socket->state() == QAbstractSocket::UnconnectedState; }

private:
    // Called by the constructor and again from the disconnected handler when repeating.
    void open()
    {
        // Deleting the socket right away would destroy the object whose signal is running, so it
        // is released and left for the event loop to delete.
        if (m_socket)
            m_socket.release()->deleteLater(); // inside one of its own signals
        m_socket = std::make_unique<QSslSocket>();
        // Binding fixes the source address the server sees, so that per-address limits count this
        // client against m_from; the bind result is not checked.
        m_socket->bind(QHostAddress(m_from));
        // Every complete response in the buffer is taken, and with repeat the request is written
        // again on the same connection for each one.
        connect(m_socket.get(), &QIODevice::readyRead, this, [this] {
            m_buffer += m_socket->readAll();
            while (const auto status = takeResponse(m_buffer)) {
                m_statuses.push_back(*status);
                if (m_repeat)
                    m_socket->write(m_request);
            }
        });
        // Without repeat the socket stays unconnected so closed() can report it; with repeat the
        // partial bytes of the old connection are dropped and the request goes out on a fresh one.
        connect(m_socket.get(), &QAbstractSocket::disconnected, this, [this] {
            if (!m_repeat)
                return;
            m_buffer.clear();
            open();
            m_socket->write(m_request);
        });
        if (m_tls) {
            // The server certificate is the self-signed one from makeCertificate, so verification
            // is switched off.
            m_socket->setPeerVerifyMode(QSslSocket::VerifyNone);
            m_socket->connectToHostEncrypted("127.0.0.1", m_port);
        } else {
            m_socket->connectToHost(QHostAddress::LocalHost, m_port);
        }
    }

    QString m_from;
    quint16 m_port = 0;
    bool m_tls = false;
    std::unique_ptr<QSslSocket> m_socket;
    // Bytes received that do not yet make a whole response.
    QByteArray m_buffer;
    QByteArray m_request;
    bool m_repeat = false;
    // The status of every answer in arrival order, across reconnections.
    std::vector<int> m_statuses;
};

// One round trip: status as Client::status gives it, 0 for no answer, and wall time from before
// the connection was opened.
struct Answer {
    int status = 0;
    qint64 ms = 0;
};

// A fresh Client per call, so each request has its own connection, which closes when the client
// goes out of scope on return.
Answer ask(quint16 port, const QByteArray &request, const QString &from = "127.0.0.1", int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    Client client(from, port);
    client.send(request);
    const int status = client.status(timeoutMs);
    return Answer{status, clock.elapsed()};
}

class Exporter
{
public:
    ~Exporter()
    {
        // On Unix kill sends SIGKILL, so a failed test does not leave an exporter running; tests
        // that check a clean exit call terminate first.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool start(const QStringList &arguments)
    {
        // Port 0 for both sockets lets the system pick free ports; a port of 0 coming back counts
        // as a failed start.
        m_port = startListening(m_process, ZOMAR_EXPORTER_BINARY,
                                arguments + QStringList{"--local-port", "0", "--web.listen-address", "127.0.0.1:0"}, 20000);
        return m_port != 0;
    }
    quint16 port() const { return m_port; }
    QProcess &process() { return m_process; }
    // What a plain HTTP/1.0 request from 127.0.0.1 gets, headers and body, and how long it took.
    QByteArray fetch(const QByteArray &request, qint64 *ms = nullptr)
    {
        QElapsedTimer clock;
        clock.start();
        QSslSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        socket.write(request);
        QByteArray text;
        // Reading on every poll keeps bytes that arrive just before the close.
        [[maybe_unused]] const bool closed = QTest::qWaitFor([&] {
            text += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, 10000);
        if (ms)
            *ms = clock.elapsed();
        return text;
    }
    // HTTP/1.0 without Host; m_authorization adds one header line once logIn has been called and
    // nothing before.
    QByteArray metrics(qint64 *ms = nullptr) { return fetch("GET /metrics HTTP/1.0\r\n" + m_authorization + "\r\n", ms); }
    // Sent with every metrics() from now on.
    void logIn(const QByteArray &userAndPassword) { m_authorization = basic(userAndPassword); }
    // SIGTERM; the milliseconds until it ended with status 0, -1 otherwise.
    qint64 terminate()
    {
        QElapsedTimer clock;
        clock.start();
        m_process.terminate();
        if (!m_process.waitForFinished(30000) || m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0)
            return -1;
        return clock.elapsed();
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
    QByteArray m_authorization;
};

} // namespace

class tst_ExporterHttp : public QObject
{
    Q_OBJECT
private:
    // Holds the configs, hashes and certificates for the whole run, so files one test writes are
    // still there for the next.
    QTemporaryDir m_dir;
    SimProcess m_sim;
    QByteArray m_hash;     // of "geheim" for anna
    QByteArray m_longHash; // of a password of 72 bytes for bob
    QByteArray m_longPassword = QByteArray(72, 'p');

    // Truncating lets each data row rewrite a file of the same name; an empty path means the file
    // could not be opened.
    QString write(const QString &name, const QByteArray &text)
    {
        QFile file(m_dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        file.write(text);
        return file.fileName();
    }
    // Any TLS section given goes in front of the user list; the hashes are written single-quoted.
    QString webConfig(const QByteArray &tls = {})
    {
        return write("web.yml", tls + "basic_auth_users:\n  anna: '" + m_hash + "'\n  bob: '" + m_longHash + "'\n");
    }
    QStringList simTargets() const
    {
        return {"--controller", "127.0.0.2", "--controller", "127.0.0.6", "--port", QString::number(m_sim.port())};
    }
    // openssl makes a throw-away key and certificate: NAME.key, NAME.crt.
    bool makeCertificate(const QString &name)
    {
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", m_dir.filePath(name + ".key"),
                                  "-out", m_dir.filePath(name + ".crt")});
        return openssl.waitForFinished(20000) && openssl.exitCode() == 0;
    }
    // How long one wrong password takes to be refused when nothing else waits.
    qint64 oneCheckMs(quint16 port)
    {
        // Three tries in a row on an idle exporter, keeping the slowest, so the bounds built on it
        // are not tightened by one fast run.
        qint64 slowest = 0;
        for (int i = 0; i < 3; ++i)
            slowest = std::max(slowest, ask(port, get("/metrics", basic("anna:falsch"))).ms);
        return slowest;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(m_sim.start({"--controller", "127.0.0.2", "--controller", "127.0.0.6", "--silent-after", "127.0.0.6:0"}));
        m_hash = bcrypt("geheim", 10);
        m_longHash = bcrypt(m_longPassword, 10);
        // A prefix of "$2b$10$" on both proves crypt made bcrypt hashes of cost 10 and not an
        // empty failure.
        QVERIFY(m_hash.startsWith("$2b$10$") && m_longHash.startsWith("$2b$10$"));
    }

    // One address that takes every place it can get still leaves others theirs, and the places
    // come back when it closes its sockets, also those of probes that were still waiting.
    void oneClientCannotTakeEveryPlace_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("probes of a silent controller asking for a day")
            << get("/probe?target=127.0.0.6", "X-Prometheus-Scrape-Timeout-Seconds: 86400\r\n");
        QTest::newRow("slowloris: headers that never end") << QByteArray("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-a: b\r\n");
    }
    void oneClientCannotTakeEveryPlace()
    {
        QFETCH(QByteArray, request);
        Exporter exporter;
        QVERIFY(exporter.start(simTargets()));
        for (int round = 0; round < 2; ++round) {
            std::vector<std::unique_ptr<Client>> clients;
            for (int i = 0; i < 1000; ++i) {
                clients.push_back(std::make_unique<Client>("127.0.0.60", exporter.port()));
                clients.back()->send(request);
            }
            // The exporter has taken what it lets one address hold, and refused the rest.
            QTRY_VERIFY_WITH_TIMEOUT(std::count_if(clients.begin(), clients.end(), [](const auto &c) { return c->closed(); }) >= 400, 20000);
            qint64 ms = 0;
            const QByteArray metrics = exporter.metrics(&ms);
            QVERIFY2(ms < 1000, qPrintable(QStringLiteral("/metrics took %1 ms during the attack").arg(ms)));
            const double open = sampleOf(metrics, "zomar_exporter_http_connections");
            // The gauge counts what the exporter holds open, this scrape included, and must fall
            // inside these bounds whatever the exact split.
            QVERIFY2(open >= 400 && open <= 501, metrics.constData());
            // Destroying the clients closes every attacking socket; only the scrape itself should
            // then be left open, hence 1.
            clients.clear();
            QTRY_COMPARE_WITH_TIMEOUT(sampleOf(exporter.metrics(), "zomar_exporter_http_connections"), 1.0, 5000);
            exporter.metrics(&ms);
            QVERIFY2(ms < 1000, qPrintable(QStringLiteral("/metrics took %1 ms after the attack").arg(ms)));
        }
        // Only the probe row has requests that reach a handler and can be abandoned: at least 800
        // over the two rounds' 2000 connections.
        if (request.startsWith("GET /probe"))
            QVERIFY(sampleOf(exporter.metrics(), "zomar_exporter_http_requests_abandoned_total") >= 800);
        QVERIFY(exporter.terminate() >= 0);
        // A thousand refused connections leave a few log lines, not a thousand.
        const QByteArray log = exporter.process().readAllStandardError();
        // Stderr of the whole run, start and stop included, may hold 12 lines at most.
        QVERIFY2(log.count('\n') <= 12, log.left(2000).constData());
    }

    void probeBudgetHasACeiling_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<double>("budgetSeconds");
        QTest::addColumn<QByteArray>("warning");
        // budgetSeconds is the budget the exporter reports for a probe asking a day; warning is
        // only expected where --timeout exceeds the ceiling.
        QTest::newRow("a day asked: the ceiling") << QStringList{} << 60.0 << QByteArray();
        QTest::newRow("--timeout lowers it") << QStringList{"--timeout", "2000"} << 2.0 << QByteArray();
        QTest::newRow("--timeout cannot raise it") << QStringList{"--timeout", "120000"} << 60.0
                                                   << QByteArray("--timeout 120000 is above the ceiling");
    }
    void probeBudgetHasACeiling()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, warning);
        Exporter exporter;
        QVERIFY(exporter.start(simTargets() + options));
        const QByteArray page = exporter.fetch("GET /probe?target=127.0.0.2 HTTP/1.0\r\n"
                                               "X-Prometheus-Scrape-Timeout-Seconds: 86400\r\n\r\n");
        QCOMPARE(sampleOf(page, "zomar_up"), 1.0);
        QTEST(sampleOf(page, "zomar_probe_timeout_seconds"), "budgetSeconds");
        QVERIFY(exporter.terminate() >= 0);
        // Stderr is read after the process ended, so it holds the whole run's log.
        if (!warning.isEmpty())
            QVERIFY(exporter.process().readAllStandardError().contains(warning));
    }

    void credentialsMeanExactlyWhatTheySay_data()
    {
        QTest::addColumn<QByteArray>("credentials");
        QTest::addColumn<int>("status");
        QTest::newRow("right") << QByteArray("anna:geheim") << 200;
        QTest::newRow("wrong") << QByteArray("anna:geheimx") << 401;
        // The explicit length keeps the NUL: 16 bytes, of which the first 11 are the right
        // credentials.
        QTest::newRow("right, then a NUL and more") << QByteArray("anna:geheim\0junk", 16) << 401;
        QTest::newRow("NUL after the user") << QByteArray("anna\0x:geheim", 13) << 401;
        // The server must compare the whole password: 72 bytes pass, and a 73rd byte makes it
        // wrong even though bcrypt reads no further than 72.
        QTest::newRow("72 bytes, bcrypt's most") << "bob:" + m_longPassword << 200;
        QTest::newRow("73 bytes whose first 72 are right") << "bob:" + m_longPassword + 'x' << 401;
        QTest::newRow("unknown user") << QByteArray("carl:geheim") << 401;
        QTest::newRow("no colon") << QByteArray("anna") << 401;
        QTest::newRow("empty password") << QByteArray("anna:") << 401;
    }
    void credentialsMeanExactlyWhatTheySay()
    {
        QFETCH(QByteArray, credentials);
        Exporter exporter;
        QVERIFY(exporter.start(simTargets() + QStringList{"--web.config.file", webConfig()}));
        // Each row starts its own exporter, so no login from an earlier row is remembered.
        QTEST(ask(exporter.port(), get("/metrics", basic(credentials))).status, "status");
        QVERIFY(exporter.terminate() >= 0);
    }

    // A name that is not there answers no faster than a wrong password of one that is.
    void unknownUserTakesAsLongAsAWrongPassword()
    {
        Exporter exporter;
        QVERIFY(exporter.start(simTargets() + QStringList{"--web.config.file", webConfig()}));
        std::vector<qint64> known, unknown;
        // Known and unknown users alternate so that drift in machine load touches both series
        // alike.
        for (int i = 0; i < 5; ++i) {
            known.push_back(ask(exporter.port(), get("/metrics", basic("anna:falsch"))).ms);
            unknown.push_back(ask(exporter.port(), get("/metrics", basic("zoltan:falsch"))).ms);
        }
        std::sort(known.begin(), known.end());
        std::sort(unknown.begin(), unknown.end());
        // Index 2 of five sorted times is the median; the unknown user's median must exceed half
        // the known one's, so a known median of 80 ms demands more than 40 ms.
        QVERIFY2(unknown[2] * 2 > known[2],
                 qPrintable(QStringLiteral("median %1 ms unknown, %2 ms known").arg(unknown[2]).arg(known[2])));
        QVERIFY(exporter.terminate() >= 0);
    }

    // 400 wrong passwords from one address: most are turned away at once, a right password
    // from elsewhere waits for a few checks at most, and SIGTERM waits for none that are queued.
    void wrongPasswordsCannotHoldUpTheRest()
    {
        Exporter exporter;
        QVERIFY(exporter.start(simTargets() + QStringList{"--web.config.file", webConfig()}));
        // Measured before any successful login, so every one of these requests needs a real check.
        const qint64 checkMs = oneCheckMs(exporter.port());
        QCOMPARE(ask(exporter.port(), get("/metrics", basic("anna:geheim"))).status, 200); // remembered from now on
        exporter.logIn("anna:geheim");

        std::vector<std::unique_ptr<Client>> attackers;
        // All 400 come from one address, each with its own wrong password.
        for (int i = 0; i < 400; ++i) {
            attackers.push_back(std::make_unique<Client>("127.0.0.70", exporter.port()));
            attackers.back()->send(get("/metrics", basic("anna:falsch" + QByteArray::number(i))));
        }
        // At least 380 answered within 20 s, and at least 380 counted as busy, so these answers
        // were quick refusals and not finished checks.
        QTRY_VERIFY_WITH_TIMEOUT(std::count_if(attackers.begin(), attackers.end(),
                                               [](const auto &c) { return !c->statuses().empty(); }) >= 380, 20000);
        const QByteArray metrics = exporter.metrics();
        QVERIFY2(sampleOf(metrics, "zomar_exporter_password_checks_total{result=\"busy\"}") >= 380, metrics.constData());
        // The waiting gauge must be exported, whatever its value.
        QVERIFY(!qIsNaN(sampleOf(metrics, "zomar_exporter_password_checks_waiting")));

        const Answer remembered = ask(exporter.port(), get("/metrics", basic("anna:geheim")));
        QCOMPARE(remembered.status, 200);
        // The remembered login must come back in under half a check: with checkMs 90 that is below
        // 45 ms.
        QVERIFY2(remembered.ms * 2 < checkMs, qPrintable(QStringLiteral("%1 ms beside a check of %2 ms").arg(remembered.ms).arg(checkMs)));
        // Bob has not logged in yet, so his 72-byte password needs a real check; it comes from
        // another address and is given 60 s.
        const Answer first = ask(exporter.port(), get("/metrics", basic("bob:" + m_longPassword)), "127.0.0.71", 60000);
        QCOMPARE(first.status, 200);
        QVERIFY2(first.ms < 8 * checkMs, qPrintable(QStringLiteral("%1 ms, one check %2 ms").arg(first.ms).arg(checkMs)));

        // The first 40 attackers resend after every answer until destroyed.
        for (int i = 0; i < 40; ++i) // a queue full again when SIGTERM comes
            attackers[size_t(i)]->send(get("/metrics", basic("anna:falsch")), true);
        QTRY_VERIFY(sampleOf(exporter.metrics(), "zomar_exporter_password_checks_waiting") >= 3);
        const qint64 stopMs = exporter.terminate();
        // With at least three checks waiting, the exporter must end within three checks plus 1 s.
        QVERIFY2(stopMs >= 0 && stopMs < 3 * checkMs + 1000,
                 qPrintable(QStringLiteral("ended after %1 ms, one check %2 ms").arg(stopMs).arg(checkMs)));
    }

    // With TLS and clients sending wrong passwords without pause, SIGTERM ends the exporter
    // with status 0 every time.
    void sigtermEndsCleanlyWhileChecksWait()
    {
        // Made once for all four rounds; the config names the files by bare name.
        QVERIFY(makeCertificate("server"));
        const QString config = webConfig("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
        qint64 checkMs = 0;
        for (int round = 0; round < 4; ++round) {
            Exporter exporter;
            QVERIFY(exporter.start(simTargets() + QStringList{"--web.config.file", config}));
            // Only round 0 measures one check, over TLS, so the handshake is in the figure.
            if (round == 0) {
                QElapsedTimer clock;
                clock.start();
                Client alone("127.0.0.1", exporter.port(), true);
                alone.send(get("/metrics", basic("anna:falsch")));
                QCOMPARE(alone.status(), 401);
                checkMs = clock.elapsed();
            }
            std::vector<std::unique_ptr<Client>> clients;
            for (int i = 0; i < 40; ++i) {
                clients.push_back(std::make_unique<Client>(QStringLiteral("127.0.1.%1").arg(i + 1), exporter.port(), true));
                // Half of them on one connection each, half on a new one for every request.
                clients.back()->send(get("/metrics", basic("anna:falsch") + (i % 2 ? "Connection: close\r\n" : "")), true);
            }
            // At least 10 clients must have had an answer before SIGTERM.
            QTRY_VERIFY_WITH_TIMEOUT(std::count_if(clients.begin(), clients.end(),
                                                   [](const auto &c) { return c->statuses().size() >= 1; }) >= 10, 30000);
            for (const auto &client : clients)
                for (const int status : client->statuses())
                    QVERIFY2(status == 401 || status == 429 || status == 503, qPrintable(QString::number(status)));
            const qint64 stopMs = exporter.terminate();
            // Stderr is read before the checks so a failing round can show it.
            const QByteArray errors = exporter.process().readAllStandardError();
            QVERIFY2(stopMs >= 0, qPrintable(QStringLiteral("round %1: exit %2\n%3").arg(round)
                                                 .arg(exporter.process().exitCode()).arg(QString::fromUtf8(errors))));
            // Queued checks are dropped: at most the one running is waited for.
            QVERIFY2(stopMs < 3 * checkMs + 1000,
                     qPrintable(QStringLiteral("round %1: ended after %2 ms, one check %3 ms").arg(round).arg(stopMs).arg(checkMs)));
        }
    }

    void costsAboveTheCeilingAreRefused_data()
    {
        QTest::addColumn<int>("cost");
        QTest::addColumn<int>("exitCode");
        // Rows 14 and 15 expect the ceiling to lie between them.
        QTest::newRow("cost 14: taken") << 14 << 0;
        QTest::newRow("cost 15: refused") << 15 << 1;
        QTest::newRow("cost 31: refused") << 31 << 1;
    }
    void costsAboveTheCeilingAreRefused()
    {
        QFETCH(int, cost);
        QFETCH(int, exitCode);
        QByteArray hash = m_hash;
        // Bytes 4 and 5 are the cost in "$2b$10$": 15 turns it into "$2b$15$", and rightJustified
        // would pad a single digit such as 9 to "09".
        hash.replace(4, 2, QByteArray::number(cost).rightJustified(2, '0'));
        const QString config = write("cost.yml", "basic_auth_users:\n  anna: '" + hash + "'\n");
        QProcess check;
        // --check-config only validates the settings and reports the result in the exit code.
        check.start(ZOMAR_EXPORTER_BINARY, simTargets() + QStringList{"--check-config", "--web.config.file", config});
        QVERIFY(check.waitForFinished(20000));
        QCOMPARE(check.exitCode(), exitCode);
        if (exitCode)
            QVERIFY2(check.readAllStandardError().contains("cost"), "the fault is named");
        Exporter exporter;
        // start must succeed exactly when the check passed.
        QCOMPARE(exporter.start(simTargets() + QStringList{"--web.config.file", config}), exitCode == 0);
    }

    void checkConfigReadsTheCertificate_data()
    {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("a pair") << "a.crt" << "a.key" << 0;
        QTest::newRow("garbage for a certificate") << "garbage.crt" << "a.key" << 1;
        QTest::newRow("certificate and key swapped") << "a.key" << "a.crt" << 1;
        QTest::newRow("the key of another certificate") << "a.crt" << "b.key" << 1;
    }
    void checkConfigReadsTheCertificate()
    {
        QFETCH(QString, cert);
        QFETCH(QString, key);
        // The certificates are made once, on the first row; b.key is the marker that they exist.
        if (!QFile::exists(m_dir.filePath("b.key"))) {
            QVERIFY(makeCertificate("a"));
            QVERIFY(makeCertificate("b"));
            // A PEM frame whose content is no certificate.
            write("garbage.crt", "-----BEGIN CERTIFICATE-----\nbm90aGluZyBoZXJl\n-----END CERTIFICATE-----\n");
        }
        const QString config = write("tls.yml", "tls_server_config:\n  cert_file: " + cert.toUtf8() + "\n  key_file: " + key.toUtf8() + "\n");
        QProcess check;
        check.start(ZOMAR_EXPORTER_BINARY, simTargets() + QStringList{"--check-config", "--web.config.file", config});
        QVERIFY(check.waitForFinished(20000));
        // The expected code is compared before exitCode is fetched into a local for the start
        // below.
        QTEST(check.exitCode(), "exitCode");
        // The start judges the same way.
        Exporter exporter;
        QFETCH(int, exitCode);
        QCOMPARE(exporter.start(simTargets() + QStringList{"--web.config.file", config}), exitCode == 0);
    }

    void requestsOutsideHttpAreRefused_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        // 10 bytes of name, 1012 fillers and CRLF make 1024 bytes, so 8 copies are 8 KiB and 17
        // copies 17 KiB.
        const QByteArray filler = "X-Filler: " + QByteArray(1012, 'f') + "\r\n"; // 1 KiB
        QTest::newRow("HTTP/1.1 without Host") << QByteArray("GET /metrics HTTP/1.1\r\n\r\n") << 400;
        QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << 200;
        // Status 0 means the connection closed without any response.
        QTest::newRow("a blank in the path: closed unanswered")
            << QByteArray("GET /met rics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 0;
        QTest::newRow("two different Content-Length")
            << get("/-/healthy", "Content-Length: 0\r\nContent-Length: 5\r\n") << 400;
        QTest::newRow("the same Content-Length twice") << get("/-/healthy", "Content-Length: 0\r\nContent-Length: 0\r\n") << 200;
        QTest::newRow("8 KiB of headers") << get("/-/healthy", filler.repeated(8)) << 200;
        QTest::newRow("17 KiB of headers") << get("/-/healthy", filler.repeated(17)) << 431;
    }
    void requestsOutsideHttpAreRefused()
    {
        QFETCH(QByteArray, request);
        Exporter exporter;
        QVERIFY(exporter.start(simTargets()));
        QTEST(ask(exporter.port(), request).status, "status");
        QVERIFY(exporter.terminate() >= 0);
    }
};

QTEST_GUILESS_MAIN(tst_ExporterHttp)
#include "tst_exporterhttp.moc"
