// The gateway core's operations as a front-end calls them, over real UDP in front of zomar-sim.
#include "core.h"
#include "protocol/commands.h"
#include "simprocess.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace Gateway;

class tst_GatewayCore : public QObject
{
    Q_OBJECT
private:
    SimProcess m_sim;
    std::unique_ptr<Core> m_core;

    // The simulator's control channel answers "outputs ADDRESS VALUE"; the third word is the
    // value, and -1 marks any other reply.
    int outputsOf(const char *address)
    {
        const QByteArray answer = m_sim.control(QByteArray("get outputs ") + address);
        return answer.startsWith("outputs ") ? answer.split(' ').value(2).toInt() : -1;
    }
    // Runs the event loop until done has fired, for 5 s at most; QVERIFY sits in a lambda because
    // it returns from the function it is in, which must return void, and a default WriteResult
    // follows a timeout.
    WriteResult write(const WriteRequest &request)
    {
        std::optional<WriteResult> result;
        m_core->changeOutputs(request, this, [&](const WriteResult &r) { result = r; });
        [&] { QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 5000)); }();
        return result.value_or(WriteResult{});
    }
    // Same waiting scheme as write.
    Reading read(const ReadRequest &request)
    {
        std::optional<Reading> result;
        m_core->read(request, this, [&](const Reading &r) { result = r; });
        [&] { QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 5000)); }();
        return result.value_or(Reading{});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_sim.start({"--controller", "127.0.0.2", "--controller", "127.0.0.3", "--silent-after", "127.0.0.3:0",
                             "--input", "0=100"}));
        CoreOptions options;
        options.sources.controllers = {"127.0.0.2", "127.0.0.3"};
        options.port = m_sim.port();
        // Local port 0 lets the system choose the core's UDP port.
        options.localPort = 0;
        m_core = std::make_unique<Core>(options);
        QString error;
        QVERIFY2(m_core->start(&error), qPrintable(error));
    }
    void cleanupTestCase() { m_core.reset(); }

    // Refused writes are never sent; allowed ones are confirmed by the read-back.
    void theCoreDecidesWhoMayWrite_data()
    {
        QTest::addColumn<bool>("writeAll");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("outputs");
        // The rows expect the kept bits ANDed in and the set bits ORed in: 0x0f & 0x7f is 0x0f, OR
        // 0x80 gives 0x8f; a refused write leaves 0x0f.
        QTest::newRow("target without outputs.write") << false << "" << int(WriteOutcome::Refused) << 0x0f;
        QTest::newRow("the front-end's write-all option") << true << "" << int(WriteOutcome::Confirmed) << 0x8f;
        QTest::newRow("the front-end's own check refuses") << true << "client outside" << int(WriteOutcome::Refused)
                                                           << 0x0f;
    }
    void theCoreDecidesWhoMayWrite()
    {
        QFETCH(bool, writeAll);
        QFETCH(QString, refusal);
        // Reset each row, since a confirmed row leaves 0x8f behind.
        QCOMPARE(m_sim.control("set outputs 127.0.0.2 15"), QByteArray("outputs 127.0.0.2 15"));
        const WriteResult result =
            write(WriteRequest{"127.0.0.2", OutputChange{0x7f, 0x80}, Origin{"test", "here", writeAll, refusal}, 2000});
        QTEST(int(result.outcome), "outcome");
        QTEST(outputsOf("127.0.0.2"), "outputs");
        if (result.outcome == WriteOutcome::Confirmed) {
            QCOMPARE(result.before.value_or(-1), 0x0f);
            QCOMPARE(result.after.value_or(-1), 0x8f);
        }
    }

    // Every done runs later, never inside the call that asked, also when the answer is at hand.
    void doneNeverRunsInsideTheCall()
    {
        // The first read leaves a fresh reading, so the second can be answered at once, and the
        // write without write-all is refused at once; both done callbacks must still come after
        // inside turns false.
        QVERIFY(read(ReadRequest{"127.0.0.2", Depth::Full, 2000, 0, "test"}).up());
        bool inside = true, answered = false, refusedAnswered = false;
        m_core->read(ReadRequest{"127.0.0.2", Depth::Full, 2000, 60000, "test"}, this,
                     [&](const Reading &reading) { answered = !inside && reading.up(); });
        m_core->changeOutputs(WriteRequest{"127.0.0.2", OutputChange{0, 1}, Origin{"test", "here", false, {}}, 2000}, this,
                              [&](const WriteResult &) { refusedAnswered = !inside; });
        inside = false;
        // Each flag is only set by a done that ran after this function's own code went on.
        QVERIFY(QTest::qWaitFor([&] { return answered && refusedAnswered; }, 2000));
    }

    // A reading and a write asked together run one after the other; a single exchange goes between them.
    void operationsRunInTheOrderAsked()
    {
        // Four operations are queued in one go; the rows expect read 0, exchange 0, the write
        // confirmed, and then 0x42 read back as 66.
        QCOMPARE(m_sim.control("set outputs 127.0.0.2 0"), QByteArray("outputs 127.0.0.2 0"));
        QStringList order;
        std::optional<Exchange::Result> exchanged;
        m_core->read(ReadRequest{"127.0.0.2", Depth::Full, 2000, 0, "test"}, this,
                     [&](const Reading &reading) { order << QStringLiteral("read %1").arg(reading.outputs.value_or(-1)); });
        m_core->exchange(ExchangeRequest{"127.0.0.2", Protocol::OutputStateQuery(), true, 2000, "test"}, this,
                         [&](const Exchange::Result &result) {
                             exchanged = result;
                             order << QStringLiteral("exchange %1").arg(Protocol::decodeOutputStates(result.reply));
                         });
        m_core->changeOutputs(WriteRequest{"127.0.0.2", OutputChange{0, 0x42}, Origin{"test", "here", true, {}}, 2000},
                              this, [&](const WriteResult &result) { order << "write " + outcomeName(result.outcome); });
        m_core->read(ReadRequest{"127.0.0.2", Depth::Identity, 2000, 0, "test"}, this,
                     [&](const Reading &reading) { order << QStringLiteral("read %1").arg(reading.outputs.value_or(-1)); });
        QVERIFY(QTest::qWaitFor([&] { return order.size() == 4; }, 5000));
        QCOMPARE(order, QStringList({"read 0", "exchange 0", "write confirmed", "read 66"}));
        // exchanged is set because the wait above saw all four callbacks.
        QCOMPARE(exchanged->outcome, Exchange::Outcome::Answered);
    }

    // What MQTT publishes: a controller's outputs whenever they are known to differ, whoever changed them.
    void outputsChangedTellsEveryChange()
    {
        // The two equal reads must yield only one signal, and the write a second: 5 OR 0x10 gives
        // 0x15.
        QCOMPARE(m_sim.control("set outputs 127.0.0.2 5"), QByteArray("outputs 127.0.0.2 5"));
        QSignalSpy changed(m_core.get(), &Core::outputsChanged);
        QCOMPARE(read(ReadRequest{"127.0.0.2", Depth::Identity, 2000, 0, "test"}).outputs.value_or(-1), 5);
        QCOMPARE(read(ReadRequest{"127.0.0.2", Depth::Identity, 2000, 0, "test"}).outputs.value_or(-1), 5);
        QCOMPARE(write(WriteRequest{"127.0.0.2", OutputChange{0xff, 0x10}, Origin{"test", "here", true, {}}, 2000}).outcome,
                 WriteOutcome::Confirmed);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed[0], QVariantList({"127.0.0.2", 5}));
        QCOMPARE(changed[1], QVariantList({"127.0.0.2", 0x15}));
    }

    // A silent controller answers within the asker's own budget, and holds up no other.
    void silentControllerCostsItsOwnBudget()
    {
        QElapsedTimer clock;
        clock.start();
        std::optional<Reading> silent;
        // A 400 ms budget for the silent controller, asked before the read of the answering one.
        m_core->read(ReadRequest{"127.0.0.3", Depth::Full, 400, 0, "test"}, this, [&](const Reading &r) { silent = r; });
        QVERIFY(read(ReadRequest{"127.0.0.2", Depth::Full, 2000, 0, "test"}).up());
        // The answering controller finished while the silent one was still waiting.
        QVERIFY(!silent);
        QVERIFY(QTest::qWaitFor([&] { return silent.has_value(); }, 2000));
        QCOMPARE(silent->failure, Failure::Timeout);
        // The timeout must come within the asker's 400 ms, well under 500 ms in all.
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(m_core->lastFailure("127.0.0.3"), Failure::Timeout);
    }
};

QTEST_GUILESS_MAIN(tst_GatewayCore)
#include "tst_gatewaycore.moc"
