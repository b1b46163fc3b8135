#include "mqttrig.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

bool Broker::start(const QString &directory, const QByteArray &extra, quint16 port)
{
    // Port 0 picks a free port. The config name carries the port, so several brokers sharing one
    // directory keep separate configs.
    m_port = port ? port : freeTcpPort();
    const QString config = QDir(directory).filePath(QStringLiteral("mosquitto-%1.conf").arg(m_port));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray text = "listener " + QByteArray::number(m_port) + " 127.0.0.1\npersistence false\n";
    // Anonymous access is added only when the extra lines say nothing of it, so a setup can turn
    // it off with allow_anonymous false.
    if (!extra.contains("allow_anonymous"))
        text += "allow_anonymous true\n";
    file.write(text + extra);
    file.close();
    m_process.start(QStringLiteral("/usr/sbin/mosquitto"), {"-c", config});
    // The result is waitForTcpPort's for the chosen port, not whether the process merely started.
    return waitForTcpPort(m_port);
}

void Broker::stop()
{
    m_process.terminate();
}

namespace {

// The clients' own default host is "localhost", which a machine without it in /etc/hosts cannot
// look up; the broker listens on 127.0.0.1 unless a test names the host (TLS checks the name).
QStringList onLoopback(quint16 port, const QStringList &extra)
{
    return extra.contains("-h") ? QStringList{"-p", QString::number(port)}
                                : QStringList{"-h", "127.0.0.1", "-p", QString::number(port)};
}

} // namespace

bool Watcher::start(quint16 port, const QByteArray &filter, const QStringList &extra)
{
    // The read offset goes back to 0 with each start.
    m_consumed = 0;
    // -V 5 asks for MQTT 5, and -F "%r %t %p" prints the retain flag, topic and payload on one
    // line; lines, saw and count rely on that layout.
    m_process.start(QStringLiteral("/usr/bin/mosquitto_sub"),
                    onLoopback(port, extra) + QStringList{"-V", "5", "-t", QString::fromUtf8(filter), "-F", "%r %t %p"}
                        + extra);
    return m_process.running();
}

QList<QByteArray> Watcher::lines()
{
    QByteArray text = m_process.output().mid(m_consumed);
    text.truncate(text.lastIndexOf('\n') + 1); // whole lines only
    QList<QByteArray> all;
    for (const QByteArray &line : text.split('\n'))
        if (line.size() > 2)
            all << line;
    return all;
}

bool Watcher::saw(const QByteArray &line)
{
    for (const QByteArray &seen : lines())
        if (seen.mid(2) == line)
            return true;
    return false;
}

bool Watcher::waitFor(const QByteArray &line, int timeoutMs)
{
    return QTest::qWaitFor([&] { return saw(line); }, timeoutMs);
}

int Watcher::count(const QByteArray &topic)
{
    int n = 0;
    for (const QByteArray &seen : lines())
        n += seen.mid(2).startsWith(topic + ' ');
    return n;
}

void Watcher::clear()
{
    // Later calls see only output produced after this point; the process keeps running.
    m_consumed = m_process.output().size();
}

QMap<QByteArray, QByteArray> retainedMessages(quint16 port, const QByteArray &filter, const QStringList &extra)
{
    QProcess sub;
    // --retained-only prints only retained messages, and -W 1 ends the client after one second
    // instead of letting it listen on.
    sub.start(QStringLiteral("/usr/bin/mosquitto_sub"), onLoopback(port, extra) + QStringList{"-t",
                                                                     QString::fromUtf8(filter), "--retained-only",
                                                                     "-W", "1", "-F", "%t %p"}
                                                         + extra);
    sub.waitForFinished(10000);
    QMap<QByteArray, QByteArray> retained;
    for (const QByteArray &line : sub.readAllStandardOutput().split('\n')) {
        // The key is everything before the first blank and the value is the rest, so an empty
        // payload gives an empty value. Lines without a blank, such as the final empty one, are
        // skipped.
        const qsizetype blank = line.indexOf(' ');
        if (blank > 0)
            retained.insert(line.left(blank), line.mid(blank + 1));
    }
    return retained;
}

bool publish(quint16 port, const QByteArray &topic, const QByteArray &payload, bool retain, const QStringList &extra)
{
    QStringList arguments = onLoopback(port, extra) + QStringList{"-q", "1", "-t", QString::fromUtf8(topic)};
    // An empty payload is sent with -n as a zero-length message; together with -r, that clears the
    // retained message on the topic.
    arguments << (payload.isEmpty() ? QStringList{"-n"} : QStringList{"-m", QString::fromUtf8(payload)});
    if (retain)
        arguments << "-r";
    QProcess pub;
    pub.start(QStringLiteral("/usr/bin/mosquitto_pub"), arguments + extra);
    // Success needs the client to finish within ten seconds, exit normally and return 0.
    return pub.waitForFinished(10000) && pub.exitStatus() == QProcess::NormalExit && pub.exitCode() == 0;
}
