#include "gatewayprocess.h"

#include "exposition.h"

#include <QNetworkReply>
#include <QRegularExpression>
#include <QTest>
#include <memory>

GatewayProcess::~GatewayProcess()
{
    stop();
}

bool GatewayProcess::start(const QStringList &options)
{
    // Port 0 on both sides makes the system choose free ports, so the HTTP port can only be
    // learned from what the gateway prints.
    m_process.start(QStringLiteral(ZOMAR_GATEWAY_BINARY),
                    QStringList{"--local-port", "0", "--web.listen-address", "127.0.0.1:0"} + options);
    const bool listening = QTest::qWaitFor([this] {
        m_output += m_process.readAllStandardOutput();
        return (m_output.contains("listening 127.0.0.1:") && m_output.endsWith('\n'))
            || m_process.state() == QProcess::NotRunning;
    }, 10000);
    const auto port = QRegularExpression("listening 127\\.0\\.0\\.1:(\\d+)").match(QString::fromLatin1(m_output));
    if (!listening || !port.hasMatch())
        return false;
    m_base = QStringLiteral("http://127.0.0.1:") + port.captured(1);
    // Only the option name is checked; the port comes from the gateway's "listening modbus" line,
    // and a line on another address leaves it 0.
    if (options.contains("--modbus.listen-address")) {
        if (!QTest::qWaitFor([this] { return (m_output += m_process.readAllStandardOutput()).contains("listening modbus"); },
                             5000))
            return false;
        const auto modbus =
            QRegularExpression("listening modbus 127\\.0\\.0\\.1:(\\d+)").match(QString::fromLatin1(m_output));
        m_modbusPort = quint16(modbus.captured(1).toUInt());
    }
    // The relay's line follows the HTTP side's.
    return !options.contains("--relay.socket")
        || QTest::qWaitFor([this] { return (m_output += m_process.readAllStandardOutput()).contains("relay "); }, 5000);
}

// An already ended process reports the exit code QProcess kept; otherwise SIGTERM, up to 5 s, then
// SIGKILL and -1; a crash also gives -1.
int GatewayProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitCode();
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
        return -1;
    }
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QByteArray GatewayProcess::get(const QString &path)
{
    // The unique_ptr deletes the reply on every return path, the timeout included.
    const std::unique_ptr<QNetworkReply> reply(m_http.get(QNetworkRequest(QUrl(m_base + path))));
    // After 20 s an empty array comes back, which looks the same as an empty body.
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 20000))
        return {};
    return reply->readAll();
}

double GatewayProcess::metric(const QString &series)
{
    // Each call fetches /metrics anew, so two calls can read different scrapes.
    return sampleOf(get(QStringLiteral("/metrics")), series.toUtf8());
}

QByteArray GatewayProcess::errorOutput()
{
    m_errors += m_process.readAllStandardError();
    return m_errors;
}
