#include "hub.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <functional>

using namespace Exchange;

namespace {

const QByteArray Query = "ZOMVxxxx";
const QByteArray Good = QByteArray("ZOM105AD");
const QByteArray Decoy = QByteArray("ZOM999XX");

// A controller played by the test on a loopback address; onQuery runs for every datagram it gets.
struct Controller {
    QUdpSocket socket;
    QObject context;
    std::function<void(const QNetworkDatagram &)> onQuery;
    int received = 0;

    bool start(const char *address)
    {
        QObject::connect(&socket, &QUdpSocket::readyRead, &context, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram query = socket.receiveDatagram();
                ++received;
                if (onQuery)
                    onQuery(query);
            }
        });
        return socket.bind(QHostAddress(QString::fromLatin1(address)), 0);
    }
    void answer(const QNetworkDatagram &query, const QByteArray &bytes)
    {
        socket.writeDatagram(bytes, query.senderAddress(), quint16(query.senderPort()));
    }
};

Request request(const Controller &controller, int timeoutMs = 1000, int retries = 0)
{
    return Request{controller.socket.localAddress(), controller.socket.localPort(), Query, timeoutMs, retries};
}

// Submits and waits for the result.
Result ask(Hub &hub, const Request &query)
{
    std::optional<Result> result;
    QObject context;
    hub.submit(query, &context, [&](const Result &answer) { result = answer; });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 10000))
        return Result{Outcome::Stopped, {}, {}, 0, 0, 0};
    return *result;
}

} // namespace

class tst_Exchange : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Only 8 bytes from the very address and port the query went to are its answer.
    void onlyTheQueriedControllerAnswers_data()
    {
        QTest::addColumn<QString>("decoyAddress"); // empty: the controller's own address, another port
        QTest::addColumn<QByteArray>("decoy");
        QTest::addColumn<quint64 Counters::*>("counter");
        QTest::newRow("8 bytes from another loopback address") << "127.0.0.7" << Decoy << &Counters::stray;
        QTest::newRow("8 bytes from the controller's address, other port") << "" << Decoy << &Counters::stray;
        QTest::newRow("7 bytes from the controller") << "self" << Decoy.left(7) << &Counters::tooShort;
        QTest::newRow("9 bytes from the controller") << "self" << Decoy + 'x' << &Counters::tooLong;
    }
    void onlyTheQueriedControllerAnswers()
    {
        QFETCH(QString, decoyAddress);
        QFETCH(QByteArray, decoy);
        QFETCH(quint64 Counters::*, counter);
        Controller controller;
        QVERIFY(controller.start("127.0.0.2"));
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress(decoyAddress.isEmpty() ? "127.0.0.2" : decoyAddress), 0));
        QUdpSocket &decoySocket = decoyAddress == "self" ? controller.socket : other;
        controller.onQuery = [&](const QNetworkDatagram &query) {
            decoySocket.writeDatagram(decoy, query.senderAddress(), quint16(query.senderPort()));
            QTimer::singleShot(50, &controller.context, [&controller, query] { controller.answer(query, Good); });
        };
        Hub hub(0);
        QVERIFY(hub.bind());
        const Result result = ask(hub, request(controller));
        QCOMPARE(result.outcome, Outcome::Answered);
        QCOMPARE(result.reply, Good);
        QCOMPARE(hub.counters().*counter, quint64(1));
        QCOMPARE(result.malformed, decoyAddress == "self" ? 1 : 0);
    }

    // The protocol carries no sequence numbers: a reply after its query gave up must not answer the next one.
    void lateReplyIsNeverTheNextAnswer_data()
    {
        QTest::addColumn<bool>("stillInTheSocket");
        QTest::newRow("read while no query is out") << false;
        QTest::newRow("still unread when the next query goes") << true;
    }
    void lateReplyIsNeverTheNextAnswer()
    {
        QFETCH(bool, stillInTheSocket);
        Controller controller;
        QVERIFY(controller.start("127.0.0.2"));
        Hub hub(0);
        QVERIFY(hub.bind());
        QCOMPARE(ask(hub, request(controller, 100)).outcome, Outcome::NoAnswer);
        QCOMPARE(hub.counters().timeouts, quint64(1));

        const QByteArray late = "ZOMlate!";
        controller.socket.writeDatagram(late, QHostAddress::LocalHost, hub.localPort());
        if (!stillInTheSocket)
            QTRY_COMPARE(hub.counters().late, quint64(1));
        controller.onQuery = [&](const QNetworkDatagram &query) { controller.answer(query, Good); };
        const Result result = ask(hub, request(controller));
        QCOMPARE(result.reply, Good);
        QCOMPARE(hub.counters().late, quint64(1));
    }

    // Two requests for one controller: the second query leaves only after the first answer.
    void oneQueryPerControllerAndACapOverAll()
    {
        Controller busy, silent, quick;
        QVERIFY(busy.start("127.0.0.2"));
        QVERIFY(silent.start("127.0.0.9"));
        QVERIFY(quick.start("127.0.0.3"));
        int outstanding = 0, most = 0;
        busy.onQuery = [&](const QNetworkDatagram &query) {
            most = std::max(most, ++outstanding);
            QTimer::singleShot(50, &busy.context, [&, query] {
                --outstanding;
                busy.answer(query, Good);
            });
        };
        quick.onQuery = [&](const QNetworkDatagram &query) { quick.answer(query, Good); };

        Hub hub(0, 2);
        QVERIFY(hub.bind());
        QObject context;
        int answered = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 quickAfterMs = -1;
        for (int i = 0; i < 3; ++i)
            hub.submit(request(busy), &context, [&](const Result &r) { answered += r.outcome == Outcome::Answered; });
        hub.submit(request(silent, 300, 1), &context, [](const Result &) {});
        hub.submit(request(quick), &context, [&](const Result &) { quickAfterMs = clock.elapsed(); });
        QCOMPARE(hub.inFlight(), 2); // the busy and the silent one; the quick one waits for a slot
        QTRY_COMPARE(answered, 3);
        QCOMPARE(most, 1);
        QCOMPARE(busy.received, 3);
        // The quick controller got the busy one's slot: the silent one cost nobody its 600 ms.
        QTRY_VERIFY(quickAfterMs >= 0);
        QVERIFY2(quickAfterMs < 400, qPrintable(QString::number(quickAfterMs)));
        QTRY_COMPARE(silent.received, 2);
        QTRY_COMPARE(hub.inFlight(), 0);
        QCOMPARE(hub.counters().retries, quint64(1));
    }

    // A controller slower than an attempt waits: the second attempt's reply is still on its way
    // when the first one answers. The next query leaves only once it is in, and gets its own answer.
    void nextQueryWaitsForTheRepliesOfAttemptsGivenUp()
    {
        Controller slow;
        QVERIFY(slow.start("127.0.0.2"));
        int replied = 0;
        std::vector<int> repliedBeforeQuery;
        slow.onQuery = [&](const QNetworkDatagram &query) {
            repliedBeforeQuery.push_back(replied);
            const QByteArray reply = "ZOMrep" + QByteArray::number(slow.received).rightJustified(2, '0');
            QTimer::singleShot(150, &slow.context, [&slow, &replied, query, reply] {
                ++replied;
                slow.answer(query, reply);
            });
        };
        Hub hub(0);
        QVERIFY(hub.bind());
        const Result first = ask(hub, request(slow, 100, 1));
        QCOMPARE(first.outcome, Outcome::Answered);
        QCOMPARE(first.attempts, 2);
        const Result second = ask(hub, request(slow, 1000, 0));
        QCOMPARE(second.reply, QByteArray("ZOMrep03"));
        QCOMPARE(repliedBeforeQuery, (std::vector<int>{0, 0, 2}));
        QCOMPARE(hub.counters().late, quint64(1));
    }

    // A reply later than every wait tells that a reply taken meanwhile may have been another
    // query's: a query that carries outputs read before it is not sent.
    void replyLaterThanEveryWaitStopsQueriesThatCarryOutputs()
    {
        Controller sluggish;
        QVERIFY(sluggish.start("127.0.0.2"));
        sluggish.onQuery = [&](const QNetworkDatagram &query) {
            QTimer::singleShot(sluggish.received == 1 ? 600 : 0, &sluggish.context,
                               [&sluggish, query] { sluggish.answer(query, Good); });
        };
        Hub hub(0);
        QVERIFY(hub.bind());
        QCOMPARE(ask(hub, request(sluggish, 100, 0)).outcome, Outcome::NoAnswer);
        // Held until the first reply's wait is over (300 ms), then answered at once; the first reply comes later still.
        QCOMPARE(ask(hub, request(sluggish)).outcome, Outcome::Answered);
        QTRY_COMPARE(hub.counters().unexpected, quint64(1));
        Request setting = request(sluggish);
        setting.carriesOutputs = true;
        const Result refused = ask(hub, setting);
        QCOMPARE(refused.outcome, Outcome::Unsure);
        QCOMPARE(refused.unexpected, 1);
        QCOMPARE(sluggish.received, 2);
        // Once told, the line is in step again: the outputs are read anew and may then be carried.
        QCOMPARE(ask(hub, request(sluggish)).outcome, Outcome::Answered);
        const Result carried = ask(hub, setting);
        QCOMPARE(carried.outcome, Outcome::Answered);
        QCOMPARE(sluggish.received, 4);
    }
};

QTEST_GUILESS_MAIN(tst_Exchange)
#include "tst_exchange.moc"
