/*
 * Tests the simulator's settings: command-line options turned into one SimControllerSetup per
 * controller, and the text lines of the control port handled by runControlCommand. parse runs the
 * same two stages as the program, QCommandLineParser and then readSimOptions, and describe reduces
 * each setup to one line so a whole result can be compared as a string list. A refusal only has to
 * give an empty result and a non-empty error.
 */
#include "protocol/commands.h"
#include "simcontrol.h"
#include "simoptions.h"

#include <QCommandLineParser>
#include <QTest>

namespace {

// The parser takes the first argument as the program name, hence the prepended name; parser errors
// such as unknown options stop before readSimOptions runs.
std::optional<SimOptions> parse(const QStringList &arguments, QString *error)
{
    QCommandLineParser parser;
    addSimOptions(parser);
    if (!parser.parse(QStringList{"zomar-sim"} + arguments)) {
        *error = parser.errorText();
        return std::nullopt;
    }
    return readSimOptions(parser, error);
}

// One line per controller: address, firmware, type, drop, delay and the kind of input 3.
QStringList describe(const SimOptions &options)
{
    // Indexed by the integer value of the input kind, so this list must follow the order of that
    // enumeration.
    const char *kinds[] = {"const", "sine", "ramp", "walk", "loop"};
    QStringList lines;
    for (const SimControllerSetup &setup : options.controllers) {
        const SimControllerConfig &c = setup.config;
        // Firmware is shown as its stored digits, so 1.0.5 appears as 105; drop is printed through
        // QString::arg, as 0 or 0.3.
        lines << QStringLiteral("%1 %2 %3 drop=%4 delay=%5 input3=%6")
                     .arg(c.address.toString(), QString::fromLatin1(c.firmware), QString::fromLatin1(c.typeCode))
                     .arg(c.faults.drop)
                     .arg(setup.replyDelayMs)
                     .arg(QLatin1String(kinds[int(c.inputs[3].kind)]));
    }
    return lines;
}

} // namespace

class tst_SimSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("controllers");
        // Without options, two controllers start at 127.0.0.2.
        QTest::newRow("defaults: two controllers, 1.0.5, AD, a walk on input 3")
            << QStringList{}
            << QStringList{"127.0.0.2 105 AD drop=0 delay=0 input3=walk",
                           "127.0.0.3 105 AD drop=0 delay=0 input3=walk"};
        // A count numbers the controllers upward from 127.0.0.2.
        QTest::newRow("a count of controllers") << QStringList{"--controllers", "3"}
                                                << QStringList{"127.0.0.2 105 AD drop=0 delay=0 input3=walk",
                                                               "127.0.0.3 105 AD drop=0 delay=0 input3=walk",
                                                               "127.0.0.4 105 AD drop=0 delay=0 input3=walk"};
        // Inside a range the last byte may be 255 or 0, and the prefixed drop reaches only
        // 127.1.1.0.
        QTest::newRow("a range across a byte boundary")
            << QStringList{"--controllers", "127.1.0.254-127.1.1.1", "--drop", "127.1.1.0:0.3"}
            << QStringList{"127.1.0.254 105 AD drop=0 delay=0 input3=walk",
                           "127.1.0.255 105 AD drop=0 delay=0 input3=walk",
                           "127.1.1.0 105 AD drop=0.3 delay=0 input3=walk",
                           "127.1.1.1 105 AD drop=0 delay=0 input3=walk"};
        // Values without an address prefix apply to every controller, and a plain number makes
        // input 3 a constant.
        QTest::newRow("firmware, type and input for all")
            << QStringList{"--controller", "127.0.0.1", "--firmware", "2.1.0", "--type", "AB", "--input", "3=700"}
            << QStringList{"127.0.0.1 210 AB drop=0 delay=0 input3=const"};
        QTest::newRow("a prefixed value wins, whatever the order")
            << QStringList{"--drop", "127.0.0.3:0.25", "--drop", "0.5", "--delay", "127.0.0.2:40"}
            << QStringList{"127.0.0.2 105 AD drop=0.5 delay=40 input3=walk",
                           "127.0.0.3 105 AD drop=0.25 delay=0 input3=walk"};
    }
    void options()
    {
        QFETCH(QStringList, arguments);
        QString error;
        const auto options = parse(arguments, &error);
        QVERIFY2(options, qPrintable(error));
        QTEST(describe(*options), "controllers");
    }

    void refusedOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("controller off loopback") << QStringList{"--controller", "192.168.2.99"};
        QTest::newRow("controller name") << QStringList{"--controller", "localhost"};
        QTest::newRow("count and addresses") << QStringList{"--controllers", "2", "--controller", "127.0.0.5"};
        QTest::newRow("range leaving loopback") << QStringList{"--controllers", "127.255.255.254-128.0.0.1"};
        QTest::newRow("range backwards") << QStringList{"--controllers", "127.1.0.9-127.1.0.1"};
        QTest::newRow("range of a name") << QStringList{"--controllers", "127.1.0.1-localhost"};
        QTest::newRow("count above the cap") << QStringList{"--controllers", "16385"};
        QTest::newRow("range above the cap") << QStringList{"--controllers", "127.1.0.0-127.1.64.0"};
        QTest::newRow("prefix of no controller") << QStringList{"--drop", "127.0.0.7:0.5"};
        QTest::newRow("prefix that is no address") << QStringList{"--drop", "999.0.0.1:0.5"};
        QTest::newRow("probability above 1") << QStringList{"--truncate", "1.5"};
        QTest::newRow("channel 8") << QStringList{"--input", "8=100"};
        QTest::newRow("firmware part of two characters") << QStringList{"--firmware", "10.0.5"};
        QTest::newRow("type of three characters") << QStringList{"--type", "ADX"};
        QTest::newRow("port beyond 65535") << QStringList{"--port", "70000"};
        QTest::newRow("the network address of loopback") << QStringList{"--controller", "127.0.0.0"};
        QTest::newRow("the broadcast address of loopback") << QStringList{"--controller", "127.255.255.255"};
        QTest::newRow("shorthand controller address") << QStringList{"--controller", "127.2"};
        QTest::newRow("a phase beyond any clock") << QStringList{"--input", "3=sine,phase=1e306"};
        QTest::newRow("a period that overflows") << QStringList{"--input", "3=sine,period=1e308"};
        QTest::newRow("a huge constant") << QStringList{"--input", "3=1e300"};
    }
    void refusedOptions()
    {
        QFETCH(QStringList, arguments);
        QString error;
        QVERIFY(!parse(arguments, &error));
        QVERIFY(!error.isEmpty());
    }

    // Answers echo the request's arguments or start with error. Words may be separated by runs of
    // spaces and a trailing line break is dropped, but a second line is refused. Numbers are
    // decimal or 0x hex, with 010 read as ten, and outputs must fit in a byte; the hex channel is
    // echoed as typed. Inputs read 0 until a sample exists.
    void controlLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("answer");
        QTest::newRow("list") << "list" << "controllers 127.0.0.2 127.0.0.3";
        QTest::newRow("get outputs") << "get outputs 127.0.0.3" << "outputs 127.0.0.3 0";
        QTest::newRow("set outputs in hex") << "set outputs 127.0.0.2 0x81" << "outputs 127.0.0.2 129";
        QTest::newRow("get inputs before any sample") << "get inputs 127.0.0.2"
                                                      << "inputs 127.0.0.2 0 0 0 0 0 0 0 0";
        QTest::newRow("set input to a number") << "set input 127.0.0.2 3 1023" << "input 127.0.0.2 3 1023";
        QTest::newRow("set input to a signal") << "  set  input 127.0.0.2 3 sine,period=2 "
                                               << "input 127.0.0.2 3 sine,period=2";
        QTest::newRow("digital inputs") << "set din 127.0.0.2 15" << "din 127.0.0.2 15";
        QTest::newRow("unknown controller") << "get outputs 127.0.0.9" << "error no controller at 127.0.0.9";
        QTest::newRow("channel 8") << "set input 127.0.0.2 8 5" << "error channel 0 to 7";
        QTest::newRow("bad signal") << "set input 127.0.0.2 1 sin"
                                    << "error unknown signal 'sin' (const, sine, ramp, walk, loop)";
        QTest::newRow("outputs beyond a byte") << "set outputs 127.0.0.2 256"
                                               << "error cannot set outputs with these arguments";
        QTest::newRow("a line ending in a newline") << "get outputs 127.0.0.3\r\n" << "outputs 127.0.0.3 0";
        QTest::newRow("two lines in one datagram") << "set outputs 127.0.0.2 1\nset outputs 127.0.0.3 2"
                                                   << "error one command per datagram";
        QTest::newRow("decimal with a leading zero") << "set din 127.0.0.2 010" << "din 127.0.0.2 10";
        QTest::newRow("octal is no number here") << "set outputs 127.0.0.2 0o10"
                                                 << "error cannot set outputs with these arguments";
        QTest::newRow("binary is no number here") << "set outputs 127.0.0.2 0b101"
                                                  << "error cannot set outputs with these arguments";
        QTest::newRow("hex channel") << "set input 127.0.0.2 0x3 5" << "input 127.0.0.2 0x3 5";
        QTest::newRow("extra words after get") << "get outputs 127.0.0.2 now"
                                               << "error get takes a name and an address only";
        QTest::newRow("extra words after list") << "list all" << "error list takes no arguments";
        QTest::newRow("unknown verb") << "reset 127.0.0.2"
                                      << "error expected: list | get outputs|inputs|din ADDR | set outputs|din ADDR N "
                                         "| set input ADDR CH SIGNAL";
    }
    void controlLines()
    {
        QFETCH(QString, line);
        SimControllerConfig first;
        first.address = QHostAddress("127.0.0.2");
        SimControllerConfig second;
        second.address = QHostAddress("127.0.0.3");
        SimController a(first);
        SimController b(second);
        QTEST(runControlCommand(line, {&a, &b}), "answer");
    }

    // Control commands must change what the controller answers over the protocol.
    void controlReachesTheController()
    {
        SimControllerConfig config;
        config.address = QHostAddress("127.0.0.2");
        SimController controller(config);
        const std::vector<SimController *> controllers{&controller};
        runControlCommand("set input 127.0.0.2 3 1023", controllers);
        runControlCommand("set outputs 127.0.0.2 0x81", controllers);
        // Checked before the reading queries, because their mask of 0 switches the outputs off
        // again.
        QCOMPARE(Protocol::decodeOutputStates(*controller.handle(Protocol::OutputStateQuery(), 0)), 0x81);

        const auto high = Protocol::decodeHighBits(*controller.handle(Protocol::HighBitsQuery(0), 0));
        const auto low = Protocol::decodeLowBytes(*controller.handle(Protocol::LowByteQuery(0), 0));
        QCOMPARE(high[3] + low[3], 1023);
        // get inputs reports the sample taken by the high-bits query: 1023 on channel 3 and 512 on
        // the channels left at their defaults.
        QCOMPARE(runControlCommand("get inputs 127.0.0.2", controllers),
                 "inputs 127.0.0.2 512 512 512 1023 512 512 512 512");
    }
};

QTEST_GUILESS_MAIN(tst_SimSettings)
#include "tst_simsettings.moc"
