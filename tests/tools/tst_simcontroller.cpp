/*
 * Drives SimController directly, without sockets: each datagram goes to handle() with a time in
 * milliseconds, and the optional reply is compared, with an absent reply compared as an empty
 * array. One controller keeps state across calls, such as the output mask, the sample held between
 * a high-bits and a low-byte query, and the silent time after a restart or address change, so
 * script steps run in order. Other tests cover fault injection, seeded randomness, and
 * parseSignalSource together with the values sample() gives for a time and output mask.
 */
#include "protocol/commands.h"
#include "simcontroller.h"

#include <QHostAddress>
#include <QTest>

namespace {

// One scripted datagram: at is the time passed to handle, and out is the expected reply.
struct Step {
    qint64 at;
    QByteArray in;
    QByteArray out; // empty: no reply
};

// Readings 0, 255, 256, 511, 512, 768, 1023, 677 written out as the two reply halves.
const QByteArray High("\0\0\x01\x01\x02\x03\x03\x02", 8);
const QByteArray Low("\0\xFF\0\xFF\0\0\xFF\xA5", 8);
// The whole reply to a version query; the fault rows derive their expected replies from it.
const QByteArray Version("\0\0\0" "105AD", 8);

SimControllerConfig constantInputs()
{
    SimControllerConfig config;
    config.address = QHostAddress("127.0.0.2");
    const int values[8] = {0, 255, 256, 511, 512, 768, 1023, 677};
    for (int i = 0; i < 8; ++i)
        config.inputs[i] = *parseSignalSource(QString::number(values[i]), nullptr);
    return config;
}

// A full reading is the sum of the two decoded halves, channel by channel.
std::array<int, 8> reading(const QByteArray &high, const QByteArray &low)
{
    auto values = Protocol::decodeHighBits(high);
    const auto lows = Protocol::decodeLowBytes(low);
    for (int i = 0; i < 8; ++i)
        values[i] += lows[i];
    return values;
}

} // namespace

Q_DECLARE_METATYPE(QList<Step>)
Q_DECLARE_METATYPE(SimFaults)

class tst_SimController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void replies_data()
    {
        QTest::addColumn<QList<Step>>("script");
        QTest::addColumn<QString>("address");
        const QByteArray none;
        QTest::newRow("version query: firmware digits and AD") << QList<Step>{{0, "ZOMVxxxx", Version}} << "127.0.0.2";
        // A query mask of 0 leaves the outputs off, and the low bytes are asked for five
        // milliseconds later.
        QTest::newRow("reading pair: high bits, then low bytes")
            << QList<Step>{{0, QByteArray("ZOME\0xxx", 8), High}, {5, QByteArray("ZOMA\0xxx", 8), Low}} << "127.0.0.2";
        // Both query kinds set the mask from the byte after their four command letters, and the
        // output-state reply carries that mask in its second byte.
        QTest::newRow("output-state query reports the mask of the last query")
            << QList<Step>{{0, "ZOME\x81xxx", High},
                           {1, "ZOMBxxxx", QByteArray("\0\x81\0\0\0\0\0\0", 8)},
                           {2, "ZOMA\x42xxx", Low},
                           {3, "ZOMBxxxx", QByteArray("\0\x42\0\0\0\0\0\0", 8)}}
            << "127.0.0.2";
        // Only datagrams of exactly eight bytes with a known command are answered; the last step
        // shows the controller still answers after the ignored ones.
        QTest::newRow("other sizes and unknown commands: ignored")
            << QList<Step>{{0, "ZOMVxxx", none},
                           {0, "ZOMVxxxxx", none},
                           {0, "ZOMQxxxx", none},
                           {0, "FKCBoqkj", none},
                           {0, "ZOMBxxxx", QByteArray(8, '\0')}}
            << "127.0.0.2";
        // The restart at 10 ms silences the controller for 2000 ms, so the query at 2009 gets
        // nothing and the one at 2010 finds the outputs cleared from 0xFF to 0.
        QTest::newRow("restart: silent for the delay, outputs off")
            << QList<Step>{{0, "ZOME\xFFxxx", High},
                           {10, "FKCBoqki", none},
                           {2009, "ZOMBxxxx", none},
                           {2010, "ZOMBxxxx", QByteArray(8, '\0')}}
            << "127.0.0.2";
        QTest::newRow("address change: silent for the delay, then on the new address")
            << QList<Step>{{0, QByteArray("ZOMI\x7F\0\0\x09", 8), none},
                           {1999, "ZOMVxxxx", none},
                           {2000, "ZOMVxxxx", Version}}
            << "127.0.0.9";
    }
    void replies()
    {
        QFETCH(QList<Step>, script);
        SimController controller(constantInputs());
        // All steps share one controller, so each sees the state the earlier steps left.
        for (const Step &step : script) {
            const auto reply = controller.handle(step.in, step.at);
            QCOMPARE(reply.value_or(QByteArray()), step.out);
        }
        QTEST(controller.address().toString(), "address");
    }

    // A high-bits query samples all channels, and later low-byte queries reuse that sample until
    // the next high-bits query.
    void readingPairComesFromOneSample()
    {
        SimControllerConfig config = constantInputs();
        config.inputs[0] = *parseSignalSource("ramp,period=1,min=0,max=1000", nullptr); // 990 at 990 ms, 10 at 1010
        config.inputs[1] = *parseSignalSource("loop,out=0,on=700,off=100", nullptr);
        SimController controller(config);

        // Mask 0x01 turns output 0 on before the sample is taken, so input 1 reads its on value.
        const QByteArray high = *controller.handle("ZOME\x01xxx", 990);
        const QByteArray low = *controller.handle(QByteArray("ZOMA\0xxx", 8), 1010);
        QCOMPARE(reading(high, low)[0], 990);
        QCOMPARE(reading(high, low)[1], 700); // output 0 was switched on by the high-bits query itself
        // The low-byte query's mask of 0 switched the outputs off again without changing the held
        // sample.
        QCOMPARE(controller.outputs(), 0);
        QCOMPARE(*controller.handle(QByteArray("ZOMA\0xxx", 8), 1020), low); // a repeated low-byte query

        // At 1030 ms the ramp has wrapped to 30 and output 0 is off, so input 1 reads 100; the low
        // bytes asked for at 1300 still belong to the 1030 sample.
        const QByteArray nextHigh = *controller.handle(QByteArray("ZOME\0xxx", 8), 1030);
        const QByteArray nextLow = *controller.handle(QByteArray("ZOMA\0xxx", 8), 1300);
        QCOMPARE(reading(nextHigh, nextLow)[0], 30);
        QCOMPARE(reading(nextHigh, nextLow)[1], 100);

        // Without a high-bits query since start there is no sample to hold: a fresh one is taken.
        SimController fresh(config);
        // The ramp reads 500 at 500 ms, and its low byte is 500 & 0xFF = 244.
        QCOMPARE(Protocol::decodeLowBytes(*fresh.handle(QByteArray("ZOMA\0xxx", 8), 500))[0], 500 & 0xFF);
    }

    // A probability of 1 makes a fault happen on every reply. A dropped reply still applies its
    // mask, here 5, while a silent controller ignores the command and leaves the outputs at 0; a
    // wrong type changes only the type characters of a version reply.
    void faults_data()
    {
        QTest::addColumn<SimFaults>("faults");
        QTest::addColumn<qint64>("at");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("outputs");
        QTest::newRow("drop: no reply") << SimFaults{.drop = 1} << qint64(0) << QByteArray("ZOMVxxxx") << QByteArray()
                                        << 0;
        QTest::newRow("drop: the mask still acts") << SimFaults{.drop = 1} << qint64(0) << QByteArray("ZOME\x05xxx")
                                                   << QByteArray() << 5;
        QTest::newRow("truncate: seven bytes") << SimFaults{.truncate = 1} << qint64(0) << QByteArray("ZOMVxxxx")
                                               << Version.left(7) << 0;
        QTest::newRow("oversize: nine bytes") << SimFaults{.oversize = 1} << qint64(0) << QByteArray("ZOMVxxxx")
                                              << Version + '\0' << 0;
        QTest::newRow("wrong type: version reply") << SimFaults{.wrongType = 1} << qint64(0)
                                                   << QByteArray("ZOMVxxxx") << QByteArray("\0\0\0" "105XX", 8) << 0;
        QTest::newRow("wrong type: other replies as they are")
            << SimFaults{.wrongType = 1} << qint64(0) << QByteArray("ZOMBxxxx") << QByteArray(8, '\0') << 0;
        QTest::newRow("silent after 0.5 s: answers before") << SimFaults{.silentAfterMs = 500} << qint64(499)
                                                           << QByteArray("ZOMVxxxx") << Version << 0;
        QTest::newRow("silent after 0.5 s: nothing from then on")
            << SimFaults{.silentAfterMs = 500} << qint64(500) << QByteArray("ZOME\x05xxx") << QByteArray() << 0;
    }
    void faults()
    {
        QFETCH(SimFaults, faults);
        QFETCH(qint64, at);
        QFETCH(QByteArray, command);
        SimControllerConfig config = constantInputs();
        config.faults = faults;
        SimController controller(config);
        // Each row builds a fresh controller, so the fault acts on its very first command.
        QTEST(controller.handle(command, at).value_or(QByteArray()), "reply");
        QTEST(int(controller.outputs()), "outputs");
    }

    // Walk inputs and the drop and truncate faults all draw on the seeded generator; equal seeds
    // must give the same 80 replies, including which ones are lost, and another seed must give a
    // different list.
    void sameSeedRepeatsTheRun()
    {
        auto run = [](quint32 seed) {
            SimControllerConfig config;
            config.inputs.fill(*parseSignalSource("walk,step=50", nullptr));
            config.faults = {.drop = 0.3, .truncate = 0.2};
            config.seed = seed;
            SimController controller(config);
            QList<QByteArray> replies;
            for (int t = 0; t < 40; ++t)
                replies << controller.handle(Protocol::HighBitsQuery(0), t).value_or("lost")
                        << controller.handle(Protocol::LowByteQuery(0), t).value_or("lost");
            return replies;
        };
        QCOMPARE(run(7), run(7));
        QVERIFY(run(7) != run(8));
    }

    // sample takes milliseconds and an output mask and clamps to 0..1023, while periods and phase
    // are in seconds. The sine of period 4 s peaks at 1 s with 500 + 400 = 900 and bottoms at 3 s
    // with 100, and phase 1 moves the crest to 0; the ramp reaches a quarter, 250, at 2.5 s and
    // restarts at its min each period.
    void signalSources_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<qint64>("at");
        QTest::addColumn<int>("outputs");
        QTest::addColumn<int>("value");
        QTest::newRow("plain number") << "1023" << qint64(5000) << 0 << 1023;
        QTest::newRow("constant above full scale: held at 1023") << "const,value=2000" << qint64(0) << 0 << 1023;
        QTest::newRow("constant below zero: held at 0") << "-5" << qint64(0) << 0 << 0;
        QTest::newRow("sine at its crest") << "sine,period=4,amp=400,offset=500" << qint64(1000) << 0 << 900;
        QTest::newRow("sine at its trough") << "sine,period=4,amp=400,offset=500" << qint64(3000) << 0 << 100;
        QTest::newRow("sine shifted by its phase") << "sine,period=4,amp=400,offset=500,phase=1" << qint64(0) << 0
                                                   << 900;
        QTest::newRow("ramp a quarter up") << "ramp,period=10,min=0,max=1000" << qint64(2500) << 0 << 250;
        QTest::newRow("ramp starts again") << "ramp,period=10,min=200,max=1000" << qint64(10000) << 0 << 200;
        // The loop reads its on value only when bit 3 of the mask, 0x08, is set; 0xF7 sets every
        // other bit.
        QTest::newRow("loop: output on") << "loop,out=3,on=900,off=10" << qint64(0) << 0x08 << 900;
        QTest::newRow("loop: other outputs on") << "loop,out=3,on=900,off=10" << qint64(0) << 0xF7 << 10;
        QTest::newRow("walk starts at its start") << "walk,step=30,start=300" << qint64(0) << 0 << 300;
    }
    void signalSources()
    {
        QFETCH(QString, source);
        QFETCH(qint64, at);
        QFETCH(int, outputs);
        QString error;
        auto parsed = parseSignalSource(source, &error);
        QVERIFY2(parsed, qPrintable(error));
        // A fixed seed keeps walk samples repeatable.
        QRandomGenerator rng(1);
        QTEST(parsed->sample(at, std::uint8_t(outputs), rng), "value");
    }

    // A step of 400 is wider than the 100..200 range, yet each of the 200 samples must stay within
    // it.
    void walkStaysInItsBounds()
    {
        auto walk = *parseSignalSource("walk,step=400,min=100,max=200", nullptr);
        QRandomGenerator rng(3);
        for (int i = 0; i < 200; ++i) {
            const int value = walk.sample(i, 0, rng);
            QVERIFY2(value >= 100 && value <= 200, qPrintable(QString::number(value)));
        }
    }

    // Each refusal must come with an error text; the limits also reject non-finite numbers and
    // numbers far too large.
    void badSignalSources_data()
    {
        QTest::addColumn<QString>("source");
        QTest::newRow("unknown kind") << "sin";
        QTest::newRow("empty") << "";
        QTest::newRow("zero period") << "sine,period=0";
        QTest::newRow("setting of another kind") << "walk,amp=3";
        QTest::newRow("not a number") << "sine,amp=big";
        QTest::newRow("output beyond 7") << "loop,out=8";
        QTest::newRow("fractional output") << "loop,out=1.5";
        QTest::newRow("missing value") << "const,value";
        QTest::newRow("phase beyond 1e9 s") << "sine,phase=1e306";
        QTest::newRow("infinite amplitude") << "sine,amp=inf";
        QTest::newRow("huge ramp bound") << "ramp,max=-1e12";
    }
    void badSignalSources()
    {
        QFETCH(QString, source);
        QString error;
        QVERIFY(!parseSignalSource(source, &error));
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_SimController)
#include "tst_simcontroller.moc"
