#pragma once

#include "hub.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace Gateway {

// The timeout of each attempt of the next exchange. Without a round trip known:
// what is left shared by one attempt per remaining exchange plus one spare for
// a loss, so a slow controller that answers still fits however many retries
// are allowed (a silent one ends at the budget's end all the same). Once the
// controller's round trip is known (slowestReplyMs: from this reading or the one
// before), four times it if that is less, so a lost reply costs little, and one
// and a half times it if that is more, so a slow controller is not asked again
// before it can answer. Never under MinAttemptMs unless less is left; never 0.
inline constexpr int MinAttemptMs = 50;
int attemptTimeoutMs(qint64 remainingMs, int exchangesLeft, int retries, double slowestReplyMs = -1);

enum class Module { Default, Identity };
// OutOfStep: replies kept coming that no query awaited, so no reading could be trusted.
enum class Failure { None, Timeout, MalformedReply, WrongType, OutOfStep };

struct ProbeResult {
    Failure failure = Failure::Timeout;
    std::optional<QString> firmware; // with type: what the version reply said
    QString type;
    std::optional<std::uint8_t> outputs;
    std::optional<std::array<int, 8>> readings;
    double durationSeconds = 0;
    double budgetSeconds = 0;
    bool up() const { return failure == Failure::None; }
};

// Reads controllers through a Hub. Probes of one controller and module that
// overlap share one reading; each caller still gets its answer within its own budget.
class Prober : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const ProbeResult &)>;
    Prober(Exchange::Hub &hub, quint16 port, int retries, QObject *parent = nullptr);

    // done runs once on this thread, within budgetMs, unless context is gone by then.
    void probe(const QString &address, Module module, int budgetMs, QObject *context, Done done);
    // Readings started so far (shared probes count once).
    quint64 readingsStarted() const { return m_started; }

private:
    class Reading;
    friend class Reading;
    void finished(Reading *reading);

    Exchange::Hub &m_hub;
    quint16 m_port = 80;
    int m_retries = 2;
    std::array<QHash<QString, Reading *>, 2> m_running; // by module, then address
    std::vector<Reading *> m_finished; // deleted at the next probe, never inside their own calls
    quint64 m_started = 0;
};

} // namespace Gateway
