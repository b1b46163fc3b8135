/*
 * Tests Cli::parseArguments on command lines split at spaces behind a "zomar-cli" program name.
 * accepted() checks the defaults and that valid lines fill the matching invocation fields.
 * refused() runs a table of lines; each must give a non-empty error with no control characters in
 * it. With SkipEmptyParts an empty line yields only the program name, which covers the no-command
 * case.
 */
#include "cliargs.h"

#include <QTest>

using namespace Cli;

class tst_CliArgs : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void accepted()
    {
        // Splitting only at spaces means an argument can never hold a space, while line feeds stay
        // inside one argument.
        auto parse = [](const QString &line) {
            return parseArguments(QStringList{"zomar-cli"} + line.split(' ', Qt::SkipEmptyParts));
        };
        ParsedArguments p = parse("identify 127.0.0.2");
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        QCOMPARE(p.invocation.command, Command::Identify);
        QCOMPARE(p.invocation.host, QStringLiteral("127.0.0.2"));
        // Defaults without options: 500 ms timeout, 2 retries, port 80, local port 100.
        QCOMPARE(p.invocation.timeoutMs, 500);
        QCOMPARE(p.invocation.retries, 2);
        QCOMPARE(p.invocation.port, quint16(80));
        QCOMPARE(p.invocation.localPort, quint16(100));

        // --json stands before the command and the other options after the host, so option
        // position is free.
        p = parse("--json watch -v 127.0.0.2 --interval 0.25 --count 5 --csv out.csv --timeout 80 --retries 0 "
                  "--port 8080 --local-port 0");
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        QCOMPARE(p.invocation.command, Command::Watch);
        QCOMPARE(p.invocation.intervalSeconds, 0.25);
        QCOMPARE(p.invocation.count, 5);
        QCOMPARE(p.invocation.csvPath, QStringLiteral("out.csv"));
        QCOMPARE(p.invocation.timeoutMs, 80);
        QCOMPARE(p.invocation.retries, 0);
        QCOMPARE(p.invocation.port, quint16(8080));
        QCOMPARE(p.invocation.localPort, quint16(0));
        QVERIFY(p.invocation.json && p.invocation.verbose);

        p = parse("outputs --controller Kazán --config-dir /tmp/x --set 1,3");
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        QCOMPARE(p.invocation.controllerName, QStringLiteral("Kazán"));
        QVERIFY(p.invocation.host.isEmpty());
        QCOMPARE(p.invocation.configDir, QStringLiteral("/tmp/x"));
        // --set 1,3 turns on bits 1 and 3: 2 + 8 = 10 = 0x0A.
        QCOMPARE(p.invocation.setMask, std::optional<std::uint8_t>(0x0A));

        p = parse("set-address 127.0.0.2 10..0.7 --yes");
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        // A NEW with one empty field passes and is stored as typed.
        QCOMPARE(p.invocation.newAddress, QStringLiteral("10..0.7"));
        QVERIFY(p.invocation.yes);
        // --help alone sets help, with no command needed.
        QVERIFY(parse("--help").help);

        p = parse("read 127.0.0.2 --via /run/zomar/relay");
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        QCOMPARE(p.invocation.via, std::optional<QString>(QStringLiteral("/run/zomar/relay")));
        // --via does not count as ports given; --local-port does, even with value 0.
        QVERIFY(!p.invocation.portsGiven);
        QVERIFY(!parse("read 127.0.0.2").invocation.via);
        QVERIFY(parse("read 127.0.0.2 --local-port 0").invocation.portsGiven);
    }

    // Each row is refused with a message before anything could be sent.
    void refused_data()
    {
        // Each row is one space-separated line fed through the same split as accepted().
        QTest::addColumn<QString>("line");
        QTest::newRow("no command") << "";
        QTest::newRow("unknown command") << "reboot 127.0.0.2";
        QTest::newRow("unknown option") << "read 127.0.0.2 --fast";
        QTest::newRow("no host") << "read";
        QTest::newRow("host and controller") << "read 127.0.0.2 --controller A";
        QTest::newRow("set-address without NEW") << "set-address 127.0.0.2";
        QTest::newRow("NEW with two dots") << "set-address 127.0.0.2 10.0.7 --yes";
        QTest::newRow("NEW with a field above 255") << "set-address 127.0.0.2 10.0.0.256 --yes";
        QTest::newRow("NEW with letters") << "set-address 127.0.0.2 10.0.0.x --yes";
        QTest::newRow("NEW all empty fields: 0.0.0.0") << "set-address 127.0.0.2 ... --yes";
        QTest::newRow("NEW multicast") << "set-address 127.0.0.2 224.0.0.1 --yes";
        QTest::newRow("NEW broadcast") << "set-address 127.0.0.2 255.255.255.255 --yes";
        QTest::newRow("bad mask") << "outputs 127.0.0.2 --set 256";
        QTest::newRow("--set with read") << "read 127.0.0.2 --set 1";
        QTest::newRow("--csv with identify") << "identify 127.0.0.2 --csv x.csv";
        QTest::newRow("--yes with read") << "read 127.0.0.2 --yes";
        QTest::newRow("zero timeout") << "read 127.0.0.2 --timeout 0";
        QTest::newRow("timeout with unit") << "read 127.0.0.2 --timeout 5s";
        QTest::newRow("negative retries") << "read 127.0.0.2 --retries -1";
        QTest::newRow("port 0") << "read 127.0.0.2 --port 0";
        QTest::newRow("port above 65535") << "read 127.0.0.2 --local-port 65536";
        QTest::newRow("count 0") << "watch 127.0.0.2 --count 0";
        QTest::newRow("negative interval") << "watch 127.0.0.2 --interval -1";
        // "nan" parses as a floating-point number in many parsers, so this row proves the interval
        // is refused anyway.
        QTest::newRow("interval not a number") << "watch 127.0.0.2 --interval nan";
        // A group separator is refused for both counts and intervals, so "1,000" is read neither
        // as 1000 nor as 1.
        QTest::newRow("count with a group separator") << "watch 127.0.0.2 --count 1,000";
        QTest::newRow("interval with a group separator") << "watch 127.0.0.2 --interval 1,000";
        // A repeated option is refused even when both values agree, as the rows for plain and "="
        // forms show.
        QTest::newRow("an option twice") << "watch 127.0.0.2 --count 5 --count 6";
        // An invalid value followed by a valid one is still refused, so a later value does not
        // override an earlier error.
        QTest::newRow("an invalid value, then a valid one") << "read 127.0.0.2 --timeout x --timeout 5";
        QTest::newRow("--json twice") << "read 127.0.0.2 --json --json";
        QTest::newRow("-v twice") << "read 127.0.0.2 -v -v";
        QTest::newRow("-v and --verbose") << "read 127.0.0.2 -v --verbose";
        QTest::newRow("--yes twice") << "restart 127.0.0.2 --yes --yes";
        QTest::newRow("a value given once plainly, once with =") << "watch 127.0.0.2 --count 5 --count=5";
        // A line feed inside an argument stays inside the one error line.
        QTest::newRow("line feed in the command") << "reboot\n127.0.0.2 127.0.0.2";
        QTest::newRow("line feed in an option") << "read 127.0.0.2 --fa\nst";
        // CR and LF together: both count as QChar::Other_Control in the check below.
        QTest::newRow("line feed in a value") << "read 127.0.0.2 --timeout 5\r\n6";
        QTest::newRow("line feed in NEW") << "set-address 127.0.0.2 10.0.0.7\nx --yes";
        QTest::newRow("host 127.1") << "read 127.1";
        QTest::newRow("host in hex") << "read 0x7f.0.0.1";
        QTest::newRow("host of three numbers") << "read 1.2.3";
        QTest::newRow("host 0.0.0.0") << "read 0.0.0.0";
        QTest::newRow("host with a leading zero") << "read 127.0.0.010";
        // --via needs a non-empty path and rules out --port and --local-port, since those take
        // part in portsGiven.
        QTest::newRow("--via without a path") << "read 127.0.0.2 --via";
        QTest::newRow("--via= empty") << "read 127.0.0.2 --via=";
        QTest::newRow("--via twice") << "read 127.0.0.2 --via /a --via /b";
        QTest::newRow("--via and --port") << "read 127.0.0.2 --via /run/zomar/relay --port 8080";
        QTest::newRow("--via and --local-port") << "read 127.0.0.2 --via /run/zomar/relay --local-port 0";
    }
    void refused()
    {
        QFETCH(QString, line);
        const ParsedArguments p = parseArguments(QStringList{"zomar-cli"} + line.split(' ', Qt::SkipEmptyParts));
        QVERIFY(!p.error.isEmpty());
        // Every character of the message is checked, so a line feed copied from an argument into
        // the error fails the row.
        for (const QChar c : p.error)
            QVERIFY2(c.category() != QChar::Other_Control, qPrintable(p.error));
    }
};

// QTEST_GUILESS_MAIN makes a core application without widgets, which is enough for parsing.
QTEST_GUILESS_MAIN(tst_CliArgs)
#include "tst_cliargs.moc"
