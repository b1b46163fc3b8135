#pragma once

#include "protocol/relayframes.h"

#include <QObject>
#include <QString>

class QSocketNotifier;

// One connection to the gateway's relay. Never blocks: connecting to a local
// socket ends at once, and a request that cannot be written whole at once is
// a failed send.
class RelayClient : public QObject
{
    Q_OBJECT
public:
    explicit RelayClient(QString path, QObject *parent = nullptr);
    ~RelayClient() override;

    const QString &path() const { return m_path; }
    // Connects unless connected; false with error().
    bool open();
    // Answers still due never arrive.
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // Opens first when needed; false with error().
    bool send(const Relay::Request &request);
    // Why the last open or send failed, or why the connection was lost: one line.
    QString error() const { return m_error; }

Q_SIGNALS:
    void answered(const Relay::Answer &answer);
    // The gateway closed the connection or sent what is no answer; error() says which.
    void lost();

private:
    void readAnswers();
    void drop(const QString &why);

    QString m_path;
    QString m_error;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};
