#pragma once

#include "gatewayprocess.h"
#include "simprocess.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

// A plant PC as the tests build it: the real zomar-gateway owns the wire in
// front of zomar-sim controllers and serves its relay from a scratch folder.
//   127.0.0.2 "Kazán"  answers                      (a target)
//   127.0.0.3          answers after 300 ms         (a target)
//   127.0.0.4          silent                       (a target)
//   127.0.0.5          answers                      (no target)
//   127.0.0.6, .7      silent                       (targets, for one test each: a silent
//                                                    controller's next query waits out the last)
//   127.0.0.8          of type AB                   (a target)
struct Plant {
    QTemporaryDir dir;
    SimProcess sim;
    GatewayProcess gateway;

    QString relay() const { return dir.filePath(QStringLiteral("relay")); }

    bool start(const QStringList &gatewayOptions = {}, const QStringList &simOptions = {})
    {
        return sim.start(QStringList{"--controller", "127.0.0.2", "--controller", "127.0.0.3", "--controller",
                                     "127.0.0.4", "--controller", "127.0.0.5", "--controller", "127.0.0.6",
                                     "--controller", "127.0.0.7", "--controller", "127.0.0.8", "--seed", "7",
                                     "--restart-delay", "300", "--delay", "127.0.0.3:300", "--type", "127.0.0.8:AB",
                                     "--silent-after", "127.0.0.4:0", "--silent-after", "127.0.0.6:0",
                                     "--silent-after", "127.0.0.7:0", "-v"}
                         + simOptions)
            && gateway.start(QStringList{"--controller", QStringLiteral("127.0.0.2=Kazán"), "--controller", "127.0.0.3",
                                         "--controller", "127.0.0.4", "--controller", "127.0.0.6", "--controller",
                                         "127.0.0.7", "--controller", "127.0.0.8", "--port", QString::number(sim.port()),
                                         "--relay.socket", relay()}
                             + gatewayOptions);
    }

    // Datagrams that reached a controller, by the simulator's log; with letter, only those commands ('V', 'B', ...).
    int received(const QString &address, char letter = 0)
    {
        const QByteArray to = " > " + address.toLatin1() + ':' + QByteArray::number(sim.port()) + ' ';
        return int(sim.errorOutput().count(letter ? to + letter + ' ' : to));
    }
    // The output states the simulator reported, in order, for one controller ("outputs ADDR N" lines).
    QList<int> outputChanges(const QString &address)
    {
        QList<int> changes;
        const QByteArray prefix = "outputs " + address.toLatin1() + ' ';
        for (const QByteArray &line : sim.output().split('\n'))
            if (line.startsWith(prefix))
                changes.append(line.mid(prefix.size()).toInt());
        return changes;
    }
};

// A SCADA package writing one coil of one unit over and over with mbpoll (Debian), until stopped.
class ModbusLoad
{
public:
    // False without mbpoll.
    bool start(quint16 port, int unit, int coil, bool on)
    {
        m_program = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
        m_arguments = {"-m", "tcp", "-p", QString::number(port), "-1", "-0", "-a", QString::number(unit), "-t", "0",
                       "-r", QString::number(coil), "127.0.0.1", on ? "1" : "0"};
        if (m_program.isEmpty())
            return false;
        next();
        return true;
    }
    void stop() { m_stopped = true; }
    bool idle() const { return m_stopped && !m_running; }
    int written() const { return m_written; }

private:
    void next()
    {
        if (m_stopped)
            return;
        auto *process = new QProcess(&m_owner);
        m_running = true;
        QObject::connect(process, &QProcess::finished, &m_owner, [this, process] {
            m_running = false;
            if (process->readAllStandardOutput().contains("Written"))
                ++m_written;
            process->deleteLater();
            next();
        });
        process->start(m_program, m_arguments);
    }

    QObject m_owner; // of the mbpoll running, which goes with this load
    QString m_program;
    QStringList m_arguments;
    bool m_stopped = false;
    bool m_running = false;
    int m_written = 0;
};

// Prometheus as the gateway sees it: probes of one controller back to back, a
// few at a time, until stopped.
class ProbeLoad
{
public:
    void start(const QString &url, int inFlight)
    {
        m_url = url;
        for (int i = 0; i < inFlight; ++i)
            next();
    }
    void stop() { m_stopped = true; }
    // Stopped, and every probe sent has its answer.
    bool idle() const { return m_stopped && m_out == 0; }
    int answered() const { return m_answered; }
    int up() const { return m_up; }

private:
    void next()
    {
        if (m_stopped)
            return;
        QNetworkReply *reply = m_http.get(QNetworkRequest(QUrl(m_url)));
        ++m_out;
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            --m_out;
            ++m_answered;
            if (reply->readAll().contains("\nzomar_up 1\n"))
                ++m_up;
            reply->deleteLater();
            next();
        });
    }

    QNetworkAccessManager m_http;
    QString m_url;
    bool m_stopped = false;
    int m_out = 0;
    int m_answered = 0;
    int m_up = 0;
};
