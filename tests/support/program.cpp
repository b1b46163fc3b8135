/*
 * Holds helpers for tests that run child programs: a free-port probe, a wait for a port to accept
 * connections, and Program, which gathers a child's output as it comes. startListening() reads a
 * port from a program's first line. Program's reads add to member buffers that start() clears, so
 * output() and errors() cover one run.
 */
#include "program.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

quint16 freeTcpPort()
{
    QTcpServer server;
    // The server closes when the function returns, so the port is only free at the time of asking;
    // another process may take it before the caller binds it.
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

bool waitForTcpPort(quint16 port, int timeoutMs)
{
    // Each try uses a fresh socket and waits up to 200 ms, so a refused connection is retried
    // until timeoutMs runs out.
    return QTest::qWaitFor([port] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(200);
    }, timeoutMs);
}

Program::~Program()
{
    terminate();
}

void Program::start(const QString &program, const QStringList &arguments)
{
    m_output.clear();
    m_errors.clear();
    m_process.start(program, arguments);
    m_process.waitForStarted(5000);
}

void Program::terminate()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // Ten seconds after SIGTERM the process is killed; either way it is then waited for up to 3 s.
    if (!m_process.waitForFinished(10000))
        m_process.kill();
    m_process.waitForFinished(3000);
    // Draining after the end keeps the last lines in the buffers for later output() and errors()
    // calls.
    output();
    errors();
}

void Program::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(3000);
}

bool Program::waitForOutput(const QByteArray &text, int timeoutMs)
{
    return QTest::qWaitFor([&] { return output().contains(text); }, timeoutMs);
}

bool Program::waitForError(const QByteArray &text, int timeoutMs)
{
    return QTest::qWaitFor([&] { return errors().contains(text); }, timeoutMs);
}

QByteArray Program::output()
{
    m_output += m_process.readAllStandardOutput();
    return m_output;
}

QByteArray Program::errors()
{
    m_errors += m_process.readAllStandardError();
    return m_errors;
}

quint16 startListening(QProcess &process, const QString &program, const QStringList &arguments, int timeoutMs)
{
    process.start(program, arguments);
    QByteArray out;
    // The wait stops at the first line feed or when the process ends. With no match, the capture
    // is empty, toUInt() gives 0, and so does the result.
    if (!QTest::qWaitFor([&] {
            return (out += process.readAllStandardOutput()).contains('\n') || process.state() == QProcess::NotRunning;
        }, timeoutMs))
        return 0;
    return quint16(QRegularExpression("listening 127\\.0\\.0\\.1:(\\d+)").match(QString::fromLatin1(out)).captured(1).toUInt());
}
