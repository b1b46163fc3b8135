/*
 * Unit tests that call the gateway's parsing and encoding functions directly, with no process or
 * socket: the targets-file parser, the listen-address parser, the Modbus request planner, the
 * register image builder, the frame builder `Replies`, and the unit map builder `buildUnits`. Each
 * test has a `_data` table whose rows give an input and the expected outcome, and a test function
 * that fetches the columns and compares. The helpers at the top build `Target`s and `TargetSet`s
 * in memory, so the unit map cases need no file.
 */
#include "listenaddress.h"
#include "modbus/registers.h"
#include "modbus/replies.h"
#include "modbus/units.h"
#include "targets.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>

using namespace Gateway;
using namespace Modbus;

namespace {

// `QByteArray::fromHex` skips characters that are not hex digits, so rows can group bytes by field
// with spaces, such as "01 0000 0008".
QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(hex);
}

// Puts the address in both of the first two fields and leaves the others empty. With unit and port
// left unset, `buildUnits` places the target by its position in the set.
Target target(const QString &address, std::optional<int> unit = std::nullopt, std::optional<quint16> port = std::nullopt)
{
    Target t{address, address, {}, {}};
    t.settings.modbusUnit = unit;
    t.settings.modbusPort = port;
    return t;
}

// Wraps the list in a `TargetSet` whose other members keep their defaults.
TargetSet setOf(const QList<Target> &targets)
{
    TargetSet set;
    set.targets = targets;
    return set;
}

// count targets 127.1.x.y in a row, all placed by position.
TargetSet many(int count)
{
    TargetSet set;
    for (int i = 0; i < count; ++i)
        set.targets << target(QStringLiteral("127.1.%1.%2").arg(i / 200).arg(i % 200 + 1));
    return set;
}

} // namespace

// Needed so that `addColumn<TargetSet>` and `QFETCH` can store and hand back a `TargetSet` in the
// data table.
Q_DECLARE_METATYPE(TargetSet)

class tst_GatewayParts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void targetSettings_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("error"); // empty: parses
        QTest::addColumn<QString>("settings"); // unit port write, "-" for none
        QTest::addColumn<QString>("labels");
        QTest::newRow("none: the defaults") << "127.0.0.2 A site=x" << "" << "- - no" << "site=x";
        QTest::newRow("beside labels, in any order")
            << "127.0.0.2 A modbus.unit=12 site=x outputs.write=yes modbus.port=503 rack=2" << "" << "12 503 yes"
            << "site=x rack=2";
        QTest::newRow("writes off said plainly") << "127.0.0.2 A outputs.write=no" << "" << "- - no" << "";
        // Only the first target's settings are checked, so "1 - no" belongs to 127.0.0.2. The line
        // with unit 247 only has to parse without error.
        QTest::newRow("lowest and highest unit") << "127.0.0.2 A modbus.unit=1\n127.0.0.3 B modbus.unit=247" << ""
                                                 << "1 - no" << "";
        // Together with the 248, sign, hex and empty rows, this shows that the unit id must be
        // plain decimal from 1 to 247.
        QTest::newRow("unit 0") << "127.0.0.2 A modbus.unit=0" << "line 1: modbus.unit=0: modbus.unit takes a unit id"
                                << "" << "";
        QTest::newRow("unit 248") << "127.0.0.2 A modbus.unit=248" << "line 1: modbus.unit=248" << "" << "";
        QTest::newRow("unit with a sign") << "127.0.0.2 A modbus.unit=+5" << "line 1: modbus.unit=+5" << "" << "";
        QTest::newRow("unit in hex") << "127.0.0.2 A modbus.unit=0x5" << "line 1: modbus.unit=0x5" << "" << "";
        QTest::newRow("unit empty") << "127.0.0.2 A modbus.unit=" << "line 1: modbus.unit=:" << "" << "";
        QTest::newRow("port 0") << "127.0.0.2 A modbus.port=0" << "line 1: modbus.port=0" << "" << "";
        QTest::newRow("write true is no yes") << "127.0.0.2 A outputs.write=true"
                                              << "line 1: outputs.write=true: outputs.write takes yes or no" << "" << "";
        // A misspelled or dotted key is an error that names the key; it is never kept as a label.
        QTest::newRow("unknown key named") << "127.0.0.2 A modbus.units=5" << "line 1: unknown setting 'modbus.units'"
                                           << "" << "";
        QTest::newRow("a dotted name is never a label") << "127.0.0.2 A my.label=x" << "line 1: unknown setting 'my.label'"
                                                        << "" << "";
        QTest::newRow("a key twice") << "127.0.0.2 A modbus.unit=3 modbus.unit=4" << "line 1: modbus.unit is given twice"
                                     << "" << "";
    }
    void targetSettings()
    {
        QFETCH(QString, line);
        QFETCH(QString, error);
        // The whole row text is parsed as a file, so "\n" in a row gives a file of several lines.
        const LoadedTargets loaded = parseTargetsFile(line);
        // Error rows give only the start of the message, so the check uses `startsWith`. A failing
        // row must also produce no set at all.
        QVERIFY2(error.isEmpty() ? loaded.set.has_value() : !loaded.set && loaded.error.startsWith(error),
                 qPrintable(loaded.error));
        if (!loaded.set)
            return;
        const Target &first = loaded.set->targets.first();
        const TargetSettings &s = first.settings;
        // Absent unit or port prints as "-" and `outputsWrite` prints as yes or no, matching the
        // "unit port write" column.
        QTEST(QStringLiteral("%1 %2 %3")
                  .arg(s.modbusUnit ? QString::number(*s.modbusUnit) : "-",
                       s.modbusPort ? QString::number(*s.modbusPort) : "-", s.outputsWrite ? "yes" : "no"),
              "settings");
        QStringList labels;
        // Labels are joined in the order the target holds them. The rows expect the order they had
        // in the line, with the setting keys taken out.
        for (const auto &[name, value] : first.labels)
            labels << name + '=' + value;
        QTEST(labels.join(' '), "labels");
    }

    // Both front-ends take their listen address through this: what binds where, and the one error text.
    void listenAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("host"); // empty: refused
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("anyHost");
        QTest::newRow("IPv4") << "127.0.0.1:9100" << "127.0.0.1" << 9100 << false;
        QTest::newRow("IPv6 in brackets") << "[::1]:502" << "::1" << 502 << false;
        // With no host, the address becomes the IPv6 any address "::" and `anyHost` is set, which
        // the row name reads as binding both families.
        QTest::newRow("no host: every address, both families") << ":8387" << "::" << 8387 << true;
        QTest::newRow("port 0: the system picks") << "127.0.0.1:0" << "127.0.0.1" << 0 << false;
        QTest::newRow("highest port") << "127.0.0.1:65535" << "127.0.0.1" << 65535 << false;
        // Every refused row, whatever its cause, must give the one error text built at the
        // comparison below.
        QTest::newRow("no colon") << "9100" << "" << 0 << false;
        QTest::newRow("port past 65535") << "127.0.0.1:65536" << "" << 0 << false;
        QTest::newRow("port by name") << "127.0.0.1:http" << "" << 0 << false;
        QTest::newRow("no port") << "127.0.0.1:" << "" << 0 << false;
        QTest::newRow("host by name") << "localhost:9100" << "" << 0 << false;
        QTest::newRow("empty") << "" << "" << 0 << false;
    }
    void listenAddresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, host);
        QString error;
        // The option name is passed in so that it can start the error text.
        const auto listen = parseListenAddress(QStringLiteral("--web.listen-address"), address, &error);
        QCOMPARE(listen.has_value(), !host.isEmpty());
        if (!listen) {
            QCOMPARE(error, "--web.listen-address " + address + ": expected HOST:PORT with a numeric host");
            return;
        }
        QVERIFY(error.isEmpty());
        // Reads the host back from the stored socket address itself, not from a separate field.
        const QHostAddress bound(reinterpret_cast<const sockaddr *>(&listen->socket));
        QCOMPARE(bound.toString(), host);
        // The stored size must fit the family: `sockaddr_in` for IPv4, `sockaddr_in6` otherwise,
        // including the "::" case.
        QCOMPARE(listen->size, socklen_t(bound.protocol() == QAbstractSocket::IPv4Protocol ? sizeof(sockaddr_in)
                                                                                          : sizeof(sockaddr_in6)));
        QTEST(int(listen->port), "port");
        QTEST(listen->anyHost, "anyHost");
        // The port is checked twice: once as the plain field, and once as stored in the socket
        // address in network byte order and turned back with `ntohs`.
        QTEST(int(ntohs(reinterpret_cast<const sockaddr_in *>(&listen->socket)->sin_port)), "port");
    }

    // Requests as the protocol lays them out: function code, then the fields in big-endian order.
    void plans_data()
    {
        QTest::addColumn<QByteArray>("pdu");
        QTest::addColumn<int>("exception");
        QTest::addColumn<QString>("does"); // "identity", "full", or "write KEEP SET" in hex
        // Exception rows leave `does` empty, because the test returns before reading it.
        const auto row = [](const char *name, const char *hex, int exception, const char *does = "") {
            QTest::newRow(name) << bytes(hex) << exception << QString::fromLatin1(does);
        };
        row("coils: all eight", "01 0000 0008", 0, "identity");
        row("coils: the last one", "01 0007 0001", 0, "identity");
        // 0007 with quantity 2 asks for coils 7 and 8, and only 0 to 7 exist. A quantity within
        // limits that runs past the map is an address error.
        row("coils: past the eighth", "01 0007 0002", IllegalDataAddress);
        // 2000 is the largest coil quantity, so it is refused for the address, while 2001 fails
        // the quantity check itself.
        row("coils: 2000 is a quantity, not an address", "01 0000 07d0", IllegalDataAddress);
        row("coils: 2001 is too many", "01 0000 07d1", IllegalDataValue);
        row("coils: none", "01 0000 0000", IllegalDataValue);
        row("mask register", "03 0000 0001", 0, "identity");
        row("holding: two registers", "03 0000 0002", IllegalDataAddress);
        row("holding: 126 registers", "03 0000 007e", IllegalDataValue);
        // Reads that reach below register 0x28 need a full reading. Reads wholly within 0x28 to
        // 0x2e need only identity, as the 0028 and 002c rows show.
        row("inputs: the raw steps", "04 0000 0008", 0, "full");
        row("inputs: the whole map", "04 0000 002f", 0, "full");
        row("inputs: identity block alone", "04 0028 0007", 0, "identity");
        row("inputs: age alone", "04 002c 0002", 0, "identity");
        row("inputs: the last float and the type", "04 0027 0002", 0, "full");
        row("inputs: one past the map", "04 0000 0030", IllegalDataAddress);
        row("inputs: start past the map", "04 002f 0001", IllegalDataAddress);
        // 125 registers is the largest quantity, so it fails on the address. 126 fails as a value.
        row("inputs: 125 is the most", "04 0000 007d", IllegalDataAddress);
        row("inputs: 126", "04 0000 007e", IllegalDataValue);
        row("read with a byte too many", "04 0000 0001 00", IllegalDataValue);
        row("read cut short", "04 0000 00", IllegalDataValue);
        row("discrete inputs: none in the map", "02 0000 0001", IllegalFunction);
        row("report server id", "11", IllegalFunction);
        row("mask write register", "16 0000 00ff 0000", IllegalFunction);
        row("read device identification", "2b 0e 01 00", IllegalFunction);
        row("function 0", "00 0000 0001", IllegalFunction);
        // A function code with the high bit set, as in an exception reply, is treated as an
        // unknown function.
        row("exception bit set", "84 0000 0001", IllegalFunction);
        // KEEP is the mask of outputs left alone and SET is the bits to turn on. For coil 3 on,
        // keep is ~0x08 = f7 and set is 0x08.
        row("coil 3 on", "05 0003 ff00", 0, "write f7 08");
        row("coil 3 off", "05 0003 0000", 0, "write f7 00");
        row("coil 0 on", "05 0000 ff00", 0, "write fe 01");
        row("coil: a value neither on nor off", "05 0003 1234", IllegalDataValue);
        row("coil: on written as 0001", "05 0003 0001", IllegalDataValue);
        row("coil 8", "05 0008 ff00", IllegalDataAddress);
        // For function 05 the address is checked before the value, so a bad value at a bad address
        // reports the address.
        row("coil 8 with a bad value: the address first", "05 0008 1234", IllegalDataAddress);
        row("mask 0xa5", "06 0000 00a5", 0, "write 00 a5");
        row("mask 0", "06 0000 0000", 0, "write 00 00");
        row("mask 256", "06 0000 0100", IllegalDataValue);
        row("register 1", "06 0001 0001", IllegalDataAddress);
        // The data byte 05 is 101 in binary, so coils 2 and 4 go on and 3 goes off. That gives set
        // 0x14 and keep ~0x1c = e3.
        row("coils 2 to 4 as 1 0 1", "0f 0002 0003 01 05", 0, "write e3 14");
        row("all eight coils", "0f 0000 0008 01 5a", 0, "write 00 5a");
        // Only the low two bits of fd (01) are used: coil 6 on and coil 7 off, so set is 40 and
        // keep is ~0xc0 = 3f.
        row("coils: bits beyond the quantity ignored", "0f 0006 0002 01 fd", 0, "write 3f 40");
        // Nine coils need two data bytes. A count of 01 is a value error, while the correct count
        // in the "nine" row is an address error.
        row("coils: byte count short", "0f 0000 0009 01 ff", IllegalDataValue);
        row("coils: byte count long", "0f 0000 0002 02 03 00", IllegalDataValue);
        row("coils: fewer bytes than counted", "0f 0000 0008 02 ff", IllegalDataValue);
        row("coils: nine", "0f 0000 0009 02 ff 01", IllegalDataAddress);
        row("coils: 1969", "0f 0000 07b1 f7 00", IllegalDataValue);
        // Register writes replace the whole mask, so keep is 00. Any value above 0xff is refused
        // as a value.
        row("mask by function 16", "10 0000 0001 02 005a", 0, "write 00 5a");
        row("function 16: two registers", "10 0000 0002 04 0000 0000", IllegalDataAddress);
        row("function 16: byte count odd", "10 0000 0001 03 005a 00", IllegalDataValue);
        row("function 16: mask 0x1ff", "10 0000 0001 02 01ff", IllegalDataValue);
        row("function 23: write then read the mask", "17 0000 0001 0000 0001 02 000f", 0, "write 00 0f");
        row("function 23: reads two", "17 0000 0002 0000 0001 02 000f", IllegalDataAddress);
        row("function 23: writes at 1", "17 0000 0001 0001 0001 02 000f", IllegalDataAddress);
        row("function 23: value 300", "17 0000 0001 0000 0001 02 012c", IllegalDataValue);
        row("function 23: byte count wrong", "17 0000 0001 0000 0001 04 000f 0000", IllegalDataValue);
        row("function 23: reads none", "17 0000 0000 0000 0001 02 000f", IllegalDataValue);
    }
    void plans()
    {
        QFETCH(QByteArray, pdu);
        // The PDU is passed as raw bytes and a length, starting at the function code with no MBAP
        // header.
        const Plan plan = planRequest(reinterpret_cast<const std::uint8_t *>(pdu.constData()), int(pdu.size()));
        QTEST(int(plan.exception), "exception");
        if (plan.exception)
            return;
        // Builds the same text form as the `does` column: the two change bytes in two-digit hex
        // for writes, otherwise the depth.
        const QString does = plan.writes ? QStringLiteral("write %1 %2")
                                               .arg(plan.change.keep, 2, 16, QChar('0'))
                                               .arg(plan.change.set, 2, 16, QChar('0'))
            : plan.depth == Depth::Full ? QStringLiteral("full")
                                        : QStringLiteral("identity");
        QTEST(does, "does");
    }

    // Expected words from the layouts: IEEE 754 single precision (350 = 0x43af0000,
    // 10.23 = 0x4123ae14, -2.5 = 0xc0200000), text two bytes per register, high byte first.
    void registerImage_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("firmware");
        QTest::addColumn<bool>("full");
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<int>("lastFailure");
        QTest::addColumn<QByteArray>("words"); // registers 0 to 46 in hex
        // Registers 0 to 7 are the raw steps: 700 = 02bc, 1023 = 03ff, 5 = 0005. Then come the
        // scaled floats at 8 to 23, high word first (raw times multiplier, so 700 × 0.5 = 350),
        // and the same floats word-swapped at 24 to 39.
        const QByteArray raw = "02bc 03ff 0000 0005 0000 0000 0000 0000";
        const QByteArray abcd = "43af0000 4123ae14 00000000 c0200000 00000000 00000000 00000000 00000000";
        const QByteArray cdab = "000043af ae144123 00000000 0000c020 00000000 00000000 00000000 00000000";
        const QByteArray zeros = "0000 0000 0000 0000 0000 0000 0000 0000";
        const QByteArray zeroFloats = "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000";
        // After the floats come "AD" as 4144 at register 40, the firmware in three registers
        // padded with zero bytes, the age as two words (42 = 0000 002a), and the last failure at
        // 46.
        QTest::newRow("full reading") << "AD" << "1.0.5" << true << qint64(42) << 0
                                      << bytes(raw + abcd + cdab + "4144 312e 302e 3500 0000 002a 0000");
        // Without raw readings, the inputs and both float blocks are all zero, while type and
        // firmware are still filled in.
        QTest::newRow("identity reading: no inputs") << "AD" << "1.0.5" << false << qint64(0) << 0
                                                     << bytes(zeros + zeroFloats + zeroFloats + "4144 312e 302e 3500 0000 0000 0000");
        // 70000 ms is 0x11170, so the age words are 0001 1170, high word first.
        QTest::newRow("age in both words, last failure a timeout")
            << "AD" << "1.0.5" << true << qint64(70000) << 1 << bytes(raw + abcd + cdab + "4144 312e 302e 3500 0001 1170 0001");
        QTest::newRow("last failure: wrong type") << "AD" << "1.0.5" << true << qint64(1) << 3
                                                 << bytes(raw + abcd + cdab + "4144 312e 302e 3500 0000 0001 0003");
        QTest::newRow("last failure: replies out of step") << "AD" << "1.0.5" << true << qint64(0) << 4
                                                          << bytes(raw + abcd + cdab + "4144 312e 302e 3500 0000 0000 0004");
        QTest::newRow("firmware in the controller's own bytes")
            << "AD" << QStringLiteral("Ő.ű.9") << true << qint64(0) << 2
            << bytes(raw + abcd + cdab + "4144 d52e fb2e 3900 0000 0000 0002");
    }
    void registerImage()
    {
        QFETCH(QString, type);
        QFETCH(QString, firmware);
        QFETCH(bool, full);
        QFETCH(qint64, ageMs);
        QFETCH(int, lastFailure);
        QFETCH(QByteArray, words);
        Reading reading;
        reading.failure = Failure::None;
        reading.type = type;
        reading.firmware = firmware;
        // 0xa5 = 1010 0101, so the coils, output 0 first, are 01 00 01 00 00 01 00 01 as checked
        // at the end.
        reading.outputs = 0xa5;
        if (full)
            reading.raw = std::array<int, 8>{700, 1023, 0, 5, 0, 0, 0, 0};
        const std::array<double, 8> multipliers{0.5, 0.01, 3, -0.5, 1, 1, 1, 1};
        const RegisterImage image = Modbus::registerImage(reading, multipliers, ageMs, Failure(lastFailure));
        QByteArray got;
        // Splits each register high byte first, so the result compares byte for byte with the hex
        // column.
        for (const std::uint16_t word : image.input)
            got += char(word >> 8), got += char(word & 0xff);
        QCOMPARE(got.toHex(' '), words.toHex(' '));
        QCOMPARE(image.mask, 0xa5);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.coils.data()), 8).toHex(), QByteArray("0100010000010001"));
    }
    // An age of 2^40 ms does not fit in two registers. Both words must hold 0xffff, the largest
    // value, rather than a wrapped one.
    void ageHeldAtTheLargest()
    {
        Reading reading;
        reading.failure = Failure::None;
        const RegisterImage image = Modbus::registerImage(reading, {}, qint64(1) << 40, Failure::None);
        QCOMPARE(image.input[AgeBase], 0xffff);
        QCOMPARE(image.input[AgeBase + 1], 0xffff);
    }

    // Whole frames in and out: MBAP header (transaction, protocol 0, length, unit) and PDU.
    void replies_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("exception"); // 0: the answer from the image
        QTest::addColumn<QByteArray>("reply");
        // Registers 8 and 9 hold the first float, 350. The reply length 0007 counts the unit, the
        // function, the byte count and four data bytes.
        QTest::newRow("two registers: the first float")
            << bytes("0102 0000 0006 01 04 0008 0002") << 0 << bytes("0102 0000 0007 01 04 04 43af 0000");
        // 0x18 = 24 is the start of the word-swapped copy, so the same float comes back as 0000
        // 43af.
        QTest::newRow("the same, word-swapped")
            << bytes("0103 0000 0006 01 04 0018 0002") << 0 << bytes("0103 0000 0007 01 04 04 0000 43af");
        // The transaction id ffff and unit c8 (200) are copied from the request into the reply.
        QTest::newRow("raw steps of inputs 0 and 1 to unit 200")
            << bytes("ffff 0000 0006 c8 04 0000 0002") << 0 << bytes("ffff 0000 0007 c8 04 04 02bc 03ff");
        QTest::newRow("eight coils, output 0 first") << bytes("0001 0000 0006 01 01 0000 0008") << 0
                                                     << bytes("0001 0000 0004 01 01 01 a5");
        // Bits 1 to 3 of 0xa5 are 0, 1, 0, which packs to 02 with the first requested coil in the
        // lowest bit.
        QTest::newRow("three coils from the second") << bytes("0001 0000 0006 01 01 0001 0003") << 0
                                                     << bytes("0001 0000 0004 01 01 01 02");
        QTest::newRow("mask register") << bytes("0009 0000 0006 03 03 0000 0001") << 0
                                       << bytes("0009 0000 0005 03 03 02 00a5");
        // Single writes answer with the request echoed unchanged. Multiple writes answer with only
        // the address and the quantity.
        QTest::newRow("single coil: the echo") << bytes("0007 0000 0006 02 05 0003 ff00") << 0
                                               << bytes("0007 0000 0006 02 05 0003 ff00");
        QTest::newRow("single register: the echo") << bytes("0007 0000 0006 02 06 0000 005a") << 0
                                                   << bytes("0007 0000 0006 02 06 0000 005a");
        QTest::newRow("coils: address and quantity") << bytes("0008 0000 0008 01 0f 0002 0003 01 05") << 0
                                                     << bytes("0008 0000 0006 01 0f 0002 0003");
        QTest::newRow("registers: address and quantity") << bytes("0008 0000 0009 01 10 0000 0001 02 005a") << 0
                                                         << bytes("0008 0000 0006 01 10 0000 0001");
        QTest::newRow("write and read: the mask read") << bytes("000a 0000 000d 01 17 0000 0001 0000 0001 02 00a5")
                                                       << 0 << bytes("000a 0000 0005 01 17 02 00a5");
        // An exception reply is the function code with 0x80 added (04 to 84) and the code, so the
        // length is 3.
        QTest::newRow("0x0b to a read") << bytes("0005 0000 0006 01 04 0000 0008") << 0x0b
                                        << bytes("0005 0000 0003 01 84 0b");
        QTest::newRow("0x0a to a coil write") << bytes("0005 0000 0006 07 05 0000 ff00") << 0x0a
                                              << bytes("0005 0000 0003 07 85 0a");
        QTest::newRow("0x01 to function 43") << bytes("0006 0000 0005 01 2b 0e 01 00") << 0x01
                                             << bytes("0006 0000 0003 01 ab 01");
    }
    void replies()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, exception);
        Reading reading;
        reading.failure = Failure::None;
        reading.type = "AD";
        reading.outputs = 0xa5;
        reading.raw = std::array<int, 8>{700, 1023, 0, 5, 0, 0, 0, 0};
        const RegisterImage image =
            Modbus::registerImage(reading, {0.5, 0.01, 3, -0.5, 1, 1, 1, 1}, 0, Failure::None);
        Replies replies;
        // `ok()` is checked before building any frame.
        QVERIFY(replies.ok());
        // Exception rows build with the row's code instead of answering from the image.
        const QByteArray built = exception ? replies.exception(request, std::uint8_t(exception))
                                           : replies.answer(request, image);
        QFETCH(QByteArray, reply);
        QCOMPARE(built.toHex(' '), reply.toHex(' '));
    }

    void units_data()
    {
        QTest::addColumn<TargetSet>("targets");
        QTest::addColumn<QList<quint16>>("ports");
        QTest::addColumn<QString>("error"); // the start of it; empty: built
        QTest::addColumn<QStringList>("placed"); // "PORT/UNIT=ADDRESS"
        QTest::addColumn<int>("unplaced");
        const QList<quint16> one{502};
        const QList<quint16> two{502, 1502};
        QTest::newRow("by position") << setOf({target("127.0.0.2"), target("127.0.0.3"), target("127.0.0.4")}) << one
                                     << "" << QStringList{"502/1=127.0.0.2", "502/2=127.0.0.3", "502/3=127.0.0.4"} << 0;
        QTest::newRow("one placed, the others by position")
            << setOf({target("127.0.0.2"), target("127.0.0.3", 10), target("127.0.0.4")}) << one << ""
            << QStringList{"502/1=127.0.0.2", "502/10=127.0.0.3", "502/2=", "502/3=127.0.0.4"} << 0;
        // An explicit unit that collides with a position is an error naming both targets and how
        // each got the unit.
        QTest::newRow("placed on a unit a position holds")
            << setOf({target("127.0.0.2"), target("127.0.0.3", 1)}) << one
            << "127.0.0.2 (by its position) and 127.0.0.3 (by modbus.unit) both have Modbus unit 1 on port 502"
            << QStringList{} << 0;
        QTest::newRow("two placed on one unit") << setOf({target("127.0.0.2", 7), target("127.0.0.3", 7)}) << one
                                                << "127.0.0.2 (by modbus.unit) and 127.0.0.3 (by modbus.unit) both"
                                                << QStringList{} << 0;
        QTest::newRow("one unit on two ports") << setOf({target("127.0.0.2", 7), target("127.0.0.3", 7, 1502)}) << two
                                               << "" << QStringList{"502/7=127.0.0.2", "1502/7=127.0.0.3"} << 0;
        QTest::newRow("a port that is not served") << setOf({target("127.0.0.2", 7, 503)}) << two
                                                   << "127.0.0.2: modbus.port=503 is no Modbus listening port"
                                                   << QStringList{} << 0;
        QTest::newRow("a port without a unit") << setOf({target("127.0.0.2", std::nullopt, 1502)}) << two
                                               << "127.0.0.2: modbus.port needs modbus.unit" << QStringList{} << 0;
        // One port holds units 1 to 247. Unit 248 is empty and 250 − 247 = 3 targets are left
        // unplaced.
        QTest::newRow("250 on one port: three left over")
            << many(250) << one << "" << QStringList{"502/247=127.1.1.47", "502/248="} << 3;
        QTest::newRow("250 on two ports: the 248th is unit 1 of the second")
            << many(250) << two << ""
            << QStringList{"502/1=127.1.0.1", "502/247=127.1.1.47", "1502/1=127.1.1.48", "1502/3=127.1.1.50"} << 0;
        // With no Modbus port, units are not checked, so even a duplicate unit builds.
        QTest::newRow("no Modbus ports: nothing to check") << setOf({target("127.0.0.2", 7), target("127.0.0.3", 7)})
                                                           << QList<quint16>{} << "" << QStringList{} << 0;
    }
    void units()
    {
        QFETCH(TargetSet, targets);
        QFETCH(QList<quint16>, ports);
        QFETCH(QString, error);
        QFETCH(QStringList, placed);
        const BuiltUnits built = buildUnits(targets, ports);
        QVERIFY2(error.isEmpty() ? built.map.has_value() : !built.map && built.error.startsWith(error),
                 qPrintable(built.error));
        if (!built.map)
            return;
        for (const QString &place : placed) {
            // `split` keeps empty parts, so "502/2=" gives an empty expected address for a unit
            // that holds nobody.
            const QStringList parts = place.split(QRegularExpression("[/=]"));
            QCOMPARE(built.map->addressOf(quint16(parts[0].toUInt()), parts[1].toInt()), parts[2]);
        }
        // Counts the targets that got no unit on any port.
        QTEST(built.map->unplaced(), "unplaced");
    }
};

QTEST_GUILESS_MAIN(tst_GatewayParts)
#include "tst_gatewayparts.moc"
