#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// A TCP port on 127.0.0.1 free at the time of asking; 0 when none.
quint16 freeTcpPort();
// True once something accepts connections on 127.0.0.1:port.
bool waitForTcpPort(quint16 port, int timeoutMs = 10000);

// A program whose standard output and error the test reads as they come.
class Program
{
public:
    ~Program();
    void start(const QString &program, const QStringList &arguments);
    void terminate(); // and wait for it
    void kill();
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    bool waitForOutput(const QByteArray &text, int timeoutMs = 10000);
    bool waitForError(const QByteArray &text, int timeoutMs = 10000);
    QByteArray output();
    QByteArray errors();
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};

// Starts program and waits until it printed a whole line or ended: the port of its
// "listening 127.0.0.1:PORT", 0 when it said none within timeoutMs.
quint16 startListening(QProcess &process, const QString &program, const QStringList &arguments, int timeoutMs);
