#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QUdpSocket>

// The real zomar-sim, started on a port the system picks and stopped when
// this object goes. Its state is read and set through its control port.
class SimProcess
{
public:
    ~SimProcess();

    // Starts with the given options added to --port 0 --control-port 0; false
    // when it did not report its ports in time.
    bool start(const QStringList &options);
    quint16 port() const { return m_port; }

    // One control line and its answer ("" when none came).
    QByteArray control(const QByteArray &line);
    // Waits until the simulator has printed a line containing text.
    bool waitForOutput(const QByteArray &text, int timeoutMs = 5000);
    // Everything it wrote to standard error so far (the datagram log with -v).
    QByteArray errorOutput();
    // Everything it wrote to standard output so far (its ports, restarts, output changes).
    QByteArray output();

private:
    QProcess m_process;
    QUdpSocket m_control;
    QByteArray m_output;
    QByteArray m_errors;
    quint16 m_port = 0;
    quint16 m_controlPort = 0;
};
