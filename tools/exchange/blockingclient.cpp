/*
 * Turns one asynchronous submit to a Transport into a blocking call: run() submits the request
 * with a callback that stores the result and quits a local event loop, which stop() can also quit.
 * After a stop the transport's pending work is ended and every later call returns Stopped at once.
 * Lost attempts and round trips accumulate across calls for exchanges that expect a reply.
 */
#include "blockingclient.h"

#include <QEventLoop>
#include <QTimer>

namespace Exchange {

BlockingClient::BlockingClient(Transport &transport, const QHostAddress &address, quint16 port, int timeoutMs,
                               int retries, QObject *parent)
    : QObject(parent), m_transport(transport), m_address(address), m_port(port), m_timeoutMs(timeoutMs),
      m_retries(retries)
{
}

Result BlockingClient::run(const QByteArray &command, bool expectsReply, bool carriesOutputs)
{
    if (m_stopped)
        return Result{Outcome::Stopped, {}, {}, 0, 0, 0, 0};
    QEventLoop loop;
    Result result;
    // The context dies with this call, so a result after a stop is never delivered.
    QObject context;
    Request request{m_address, m_port, command, m_timeoutMs, m_retries, expectsReply};
    request.carriesOutputs = carriesOutputs;
    m_transport.submit(std::move(request), &context,
                 [&](const Result &answer) {
                     result = answer;
                     loop.quit();
                 });
    connect(this, &BlockingClient::stopRequested, &loop, &QEventLoop::quit);
    loop.exec();
    // A stop can end the loop before any result came; stopAll() then ends the transport's queued
    // requests too, and the result is Stopped whatever arrived.
    if (m_stopped) {
        m_transport.stopAll();
        return Result{Outcome::Stopped, {}, {}, 0, 0, 0, 0};
    }
    // Sends without a reply and Unsure outcomes are not counted. Answered after 3 attempts adds 2
    // lost and one round trip; NoAnswer after 3 attempts adds 3.
    if (expectsReply && result.outcome != Outcome::Unsure) {
        m_lost += result.outcome == Outcome::Answered ? result.attempts - 1 : result.attempts;
        if (result.outcome == Outcome::Answered)
            m_roundTripsMs.append(result.roundTripMs);
    }
    return result;
}

Result BlockingClient::exchange(const QByteArray &command, bool carriesOutputs)
{
    return run(command, true, carriesOutputs);
}

Result BlockingClient::sendOnly(const QByteArray &command)
{
    return run(command, false, false);
}

bool BlockingClient::waitUntil(const QDeadlineTimer &deadline)
{
    // Repeated because one loop run ends at its timer, which counts whole milliseconds and may
    // fire just short of the deadline.
    while (!m_stopped && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(this, &BlockingClient::stopRequested, &loop, &QEventLoop::quit);
        timer.start(std::chrono::milliseconds(deadline.remainingTime()));
        loop.exec();
    }
    return !m_stopped;
}

void BlockingClient::stop()
{
    m_stopped = true;
    Q_EMIT stopRequested();
}

} // namespace Exchange
