#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace Exchange {

// Unsure: a query that carries outputs was not sent, since something unexpected came
// from the controller after the state it carries was read.
// NotATarget and Refused: the gateway's relay would not pass the request on (Result::error says why).
enum class Outcome { Answered, NoAnswer, SendFailed, Stopped, Unsure, NotATarget, Refused };

struct Request {
    QHostAddress address; // IPv4
    quint16 port = 80;
    QByteArray command;
    int attemptTimeoutMs = 500;
    int retries = 2;
    bool expectsReply = true; // false: sent once, answered as soon as it is out
    // Past it the exchange ends as NoAnswer, also while it still waits for its turn.
    QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever);
    // Sets the outputs to a mask read before: never sent after an unexpected datagram since the line's last exchange.
    bool carriesOutputs = false;
};

struct Result {
    Outcome outcome = Outcome::NoAnswer;
    QByteArray reply;
    QString error;         // why the send failed
    int attempts = 0;      // datagrams sent
    int malformed = 0;     // datagrams of the wrong size from the controller meanwhile
    double roundTripMs = 0; // of the answered attempt
    // Replies from the controller later than every wait for them, since the line's previous
    // exchange ended: a reply taken meanwhile may be another query's.
    int unexpected = 0;
    // Replies given up on lately (their wait ran out) that may yet come: the one taken may be one of them.
    int doubt = 0;
};

struct Counters {
    quint64 sent = 0;
    quint64 retries = 0;
    quint64 timeouts = 0; // exchanges that got no answer after every attempt
    quint64 stray = 0;    // 8 bytes from a sender we never asked
    quint64 late = 0;     // 8 bytes from a controller that has no query outstanding
    quint64 unexpected = 0; // of those, the ones later than every wait (no reply was still awaited)
    quint64 tooShort = 0;
    quint64 tooLong = 0;
};

struct TraceEvent {
    enum Kind { Sent, Received, Ignored, NoAnswer } kind = Sent;
    QHostAddress address;
    quint16 port = 0;
    QByteArray bytes;
    QString note;      // why a datagram was ignored
    int timeoutMs = 0; // NoAnswer: the attempt's timeout
};

// Where a program's requests go: its own UDP socket (Hub) or the gateway's relay.
class Transport
{
public:
    using Done = std::function<void(const Result &)>;
    virtual ~Transport() = default;
    // done runs once, later (never inside submit), on this thread, unless context is gone by then.
    virtual void submit(Request request, QObject *context, Done done) = 0;
    // Every queued and running exchange ends as Stopped.
    virtual void stopAll() = 0;
};

// One UDP socket for any number of controllers. A reply is the next 8-byte
// datagram from the address and port a query went to that arrived after the
// query left; everything else is counted and dropped. At most one query per
// controller is outstanding (later requests queue behind it) and at most
// maxInFlight in all, of which controllers whose last attempt went unanswered
// hold at most half. Replies carry no sequence number, so an exchange starts
// only once every earlier attempt to its controller has been answered or waited
// out. The socket is read only when it reports data, so no reply waits for a timer.
class Hub : public QObject, public Transport
{
    Q_OBJECT
public:
    using Trace = std::function<void(const TraceEvent &)>;

    explicit Hub(quint16 localPort, int maxInFlight = 64, QObject *parent = nullptr);
    ~Hub() override;

    // Binds the local port (0 picks one); false with bindError() when it cannot.
    bool bind();
    QString bindError() const { return m_bindError; }
    QAbstractSocket::SocketError bindErrorKind() const { return m_bindErrorKind; }
    quint16 localPort() const;

    void setTrace(Trace trace) { m_trace = std::move(trace); }

    // A request whose context is gone before its turn is never sent.
    void submit(Request request, QObject *context, Done done) override;
    void stopAll() override;

    const Counters &counters() const { return m_counters; }
    // The controller's slowest round trip lately, known from replies whose attempt was certain; -1 when none is.
    double roundTripMs(const QHostAddress &address, quint16 port) const;
    int inFlight() const { return m_inFlight; }

private:
    struct Pending {
        Request request;
        QPointer<QObject> context;
        Done done;
    };
    struct Line {
        std::deque<Pending> queue; // the front is the running exchange once active
        bool active = false;  // an exchange is underway: a reply from the controller is its answer
        bool sending = false; // an attempt is out and holds an in-flight slot
        bool queued = false;  // waits in m_ready or m_readySilent for a slot
        bool silent = false;  // its last attempt went unanswered
        bool slotSilent = false; // the slot it holds counts among the silent ones
        int attempts = 0;
        int malformed = 0;
        int mangled = 0;      // wrong-size datagrams while the present attempt was out and nothing else was awaited
        int unexpected = 0;   // since the previous exchange ended
        int unanswered = 0;   // attempts given up whose replies may still come
        qint64 settleAtNs = 0; // monotonic: past it those replies count as lost
        qint64 roundTripNs = -1; // the slowest round trip lately, fading by a quarter per answer; -1: none known
        qint64 givenSentNs = 0;  // monotonic send of the oldest attempt given up
        int doubt = 0;           // replies given up on that may yet come
        qint64 doubtUntilNs = 0; // monotonic: past it they are taken as lost
        qint64 firstSentNs = 0; // wall clock of the exchange's first send, as the kernel stamps arrivals
        qint64 startedNs = 0;   // monotonic, the exchange's first send
        qint64 lastSentNs = 0;  // monotonic
        qint64 attemptNs = 0;   // the present attempt's wait
        qint64 timerAtNs = 0;   // monotonic end of the attempt or of the settling; 0 while none runs
    };
    struct Completed {
        Pending pending;
        Result result;
    };
    using Key = quint64;
    static Key keyOf(const QHostAddress &address, quint16 port);

    void schedule(Key key);
    void admit(Key key);
    void run(Key key);
    void drain();
    void releaseSlot(Line &line);
    void sendAttempt(Key key);
    void due(Key key);
    void attemptTimedOut(Key key);
    void finish(Key key, Result result);
    void setTimer(Key key, Line &line, qint64 atNs);
    void awaitStragglers(Line &line, qint64 now);
    static void learnRoundTrip(Line &line, qint64 sampleNs);
    static void raiseDoubt(Line &line, int replies, qint64 now);
    static int doubtOf(Line &line, qint64 now);
    int silentCap() const { return std::max(1, m_maxInFlight / 2); }
    void readDatagrams();
    void take(const char *data, int size, quint32 ip, quint16 port, qint64 arrivedNs);
    void timersDue();
    void armTimer();
    bool stale(const std::pair<qint64, Key> &entry) const;
    void clearTimer(Key key, Line &line);
    void deliver(Pending pending, Result result);
    void flush();
    void trace(TraceEvent::Kind kind, const QHostAddress &address, quint16 port, const QByteArray &bytes,
               const QString &note = {}, int timeoutMs = 0);

    struct ReadBuffers;
    std::unique_ptr<ReadBuffers> m_read; // kept ready between reads: setting up a batch costs more than one reply
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_timer = nullptr; // one for all attempts: fires at the earliest end
    qint64 m_armedForNs = 0;
    // Ends of attempts and settlings, earliest on top; an entry whose line's timerAtNs differs was cleared and is skipped.
    std::priority_queue<std::pair<qint64, Key>, std::vector<std::pair<qint64, Key>>, std::greater<>> m_timeouts;
    quint16 m_localPort = 0;
    int m_maxInFlight = 64;
    int m_inFlight = 0;
    int m_silentInFlight = 0;
    bool m_draining = false;
    std::unordered_map<Key, Line> m_lines;
    std::deque<Key> m_ready; // lines waiting for an in-flight slot, oldest first
    std::deque<Key> m_readySilent; // the same for lines whose last attempt went unanswered; served after m_ready
    std::vector<Completed> m_completed; // results not yet handed to their callers
    bool m_flushing = false;
    bool m_flushPosted = false;
    Counters m_counters;
    Trace m_trace;
    QString m_bindError;
    QAbstractSocket::SocketError m_bindErrorKind = QAbstractSocket::UnknownSocketError;
};

} // namespace Exchange
