/*
 * Starts the simulator binary, reads its data and control ports from standard output, and binds a
 * loopback UDP socket for control exchanges. control() sends one datagram to the control port and
 * waits on that socket, so it needs a successful start(). Standard output and error are appended
 * to buffers that grow with each read.
 */
#include "simprocess.h"

#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTest>

SimProcess::~SimProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool SimProcess::start(const QStringList &options)
{
    m_process.start(QStringLiteral(ZOMAR_SIM_BINARY),
                    QStringList{"--port", "0", "--control-port", "0", "--exit-after", "120"} + options);
    // Only the control line is waited for; the listening port is read from the same buffer, and if
    // it is not there yet, port 0 makes start() fail.
    if (!waitForOutput("control 127.0.0.1:", 10000))
        return false;
    // The listening pattern takes any 127.x address, not only 127.0.0.1.
    const auto listening = QRegularExpression("listening 127\\.[0-9.]+:(\\d+)").match(QString::fromLatin1(m_output));
    const auto control = QRegularExpression("control 127\\.0\\.0\\.1:(\\d+)").match(QString::fromLatin1(m_output));
    m_port = quint16(listening.captured(1).toUInt());
    m_controlPort = quint16(control.captured(1).toUInt());
    // The control socket takes any free loopback port; answers come back to it.
    return m_port && m_controlPort && m_control.bind(QHostAddress(QHostAddress::LocalHost), 0);
}

QByteArray SimProcess::control(const QByteArray &line)
{
    m_control.writeDatagram(line, QHostAddress(QHostAddress::LocalHost), m_controlPort);
    // Any datagram that arrives within 5 s is taken as the answer, trimmed of surrounding
    // whitespace.
    if (!QTest::qWaitFor([this] { return m_control.hasPendingDatagrams(); }, 5000))
        return {};
    return m_control.receiveDatagram().data().trimmed();
}

bool SimProcess::waitForOutput(const QByteArray &text, int timeoutMs)
{
    return QTest::qWaitFor([&] {
        m_output += m_process.readAllStandardOutput();
        return m_output.contains(text);
    }, timeoutMs);
}

QByteArray SimProcess::errorOutput()
{
    m_errors += m_process.readAllStandardError();
    return m_errors;
}

QByteArray SimProcess::output()
{
    m_output += m_process.readAllStandardOutput();
    return m_output;
}
