#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>
#include <QStringList>

// The real zomar-gateway with its HTTP side on a port the system picks and no
// UDP port of the real ones; stopped when this object goes.
class GatewayProcess
{
public:
    ~GatewayProcess();

    // Starts with options added to --local-port 0 --web.listen-address 127.0.0.1:0;
    // false when it did not report that it listens in time.
    bool start(const QStringList &options);
    // SIGTERM, and its exit status (-1 when it did not end in time).
    int stop();
    QProcess &process() { return m_process; }
    // "http://127.0.0.1:PORT"
    QString baseUrl() const { return m_base; }
    // Where Modbus TCP listens, when started with --modbus.listen-address 127.0.0.1:0; 0 otherwise.
    quint16 modbusPort() const { return m_modbusPort; }

    // The body of a GET of path ("/metrics"), empty when none came.
    QByteArray get(const QString &path);
    // The value of one series ("name{labels}") on /metrics; NaN when absent.
    double metric(const QString &series);
    QByteArray errorOutput();
    QByteArray output() const { return m_output; }

private:
    QProcess m_process;
    QNetworkAccessManager m_http;
    QByteArray m_output;
    QByteArray m_errors;
    QString m_base;
    quint16 m_modbusPort = 0;
};
