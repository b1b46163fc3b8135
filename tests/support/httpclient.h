#pragma once

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <memory>

// An answer; status 0 when none came.
struct Response {
    int status = 0;
    QString body;
    qint64 ms = 0;
};

// Requests as Prometheus and a browser send them, timed from the last send().
class Http
{
public:
    // Starts a request; the answer is taken with wait().
    std::shared_ptr<QNetworkReply> send(const QString &url, const QByteArray &scrapeTimeout = {}, bool post = false,
                                        const QByteArray &userAndPassword = {});
    Response wait(const std::shared_ptr<QNetworkReply> &reply);
    Response get(const QString &url, const QByteArray &scrapeTimeout = {}) { return wait(send(url, scrapeTimeout)); }
    Response post(const QString &url) { return wait(send(url, {}, true)); }

private:
    QNetworkAccessManager m_manager;
    QElapsedTimer m_clock;
};
