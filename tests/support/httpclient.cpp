/*
 * Sends GET or POST requests with an optional scrape-timeout header and Basic authorization, then
 * waits on the shared reply. The clock restarts at each send(), so wait() times from the latest
 * send, not from that reply's own.
 */
#include "httpclient.h"

#include <QTest>

std::shared_ptr<QNetworkReply> Http::send(const QString &url, const QByteArray &scrapeTimeout, bool post,
                                          const QByteArray &userAndPassword)
{
    QNetworkRequest request{QUrl(url)};
    if (!scrapeTimeout.isEmpty())
        request.setRawHeader("X-Prometheus-Scrape-Timeout-Seconds", scrapeTimeout);
    if (!userAndPassword.isEmpty())
        request.setRawHeader("Authorization", "Basic " + userAndPassword.toBase64());
    m_clock.start();
    // The shared_ptr deletes the reply when its last holder drops it.
    return std::shared_ptr<QNetworkReply>(post ? m_manager.post(request, QByteArray()) : m_manager.get(request));
}

Response Http::wait(const std::shared_ptr<QNetworkReply> &reply)
{
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 20000))
        return {};
    return Response{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                    QString::fromUtf8(reply->readAll()), m_clock.elapsed()};
}
