/*
 * Pins the 8-byte wire format in both directions. Command builders and reply encoders are compared
 * with hand-written bytes, and decoders are fed hand-written input. A round trip then ties each
 * reading encoder to its decoder. decodeCommand is shown to turn down a datagram whose length,
 * prefix or filler is off by one byte.
 */
#include "protocol/commands.h"

#include <QTest>

// Expected bytes are written out from the wire layouts, not built with the encoder.
class tst_Commands : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void exactBytes_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("version query") << Protocol::VersionQuery() << QByteArray("ZOMVxxxx");
        QTest::newRow("output-state query") << Protocol::OutputStateQuery() << QByteArray("ZOMBxxxx");
        // Mask bit n selects output n, so 0x05 means outputs 0 and 2.
        QTest::newRow("high bits, outputs 0 and 2") << Protocol::HighBitsQuery(0x05) << QByteArray("ZOME\x05xxx", 8);
        // The explicit length of 8 keeps the embedded zero that a plain literal would cut short.
        QTest::newRow("high bits, no output: raw zero byte") << Protocol::HighBitsQuery(0x00)
                                                             << QByteArray("ZOME\0xxx", 8);
        QTest::newRow("low byte, all outputs: one 0xFF byte") << Protocol::LowByteQuery(0xFF)
                                                               << QByteArray("ZOMA\xFFxxx", 8);
        // The four octets follow the prefix in the order written, 192 first.
        QTest::newRow("address change to 192.168.2.100") << Protocol::AddressChange({192, 168, 2, 100})
                                                          << QByteArray("ZOMI\xC0\xA8\x02\x64", 8);
        QTest::newRow("address change to 10.0.0.7") << Protocol::AddressChange({10, 0, 0, 7})
                                                     << QByteArray("ZOMI\x0A\x00\x00\x07", 8);
        // Restart shares no prefix with the other commands, so it is compared as a whole literal.
        QTest::newRow("restart") << Protocol::ControllerRestart() << QByteArray("FKCBoqki");
    }
    void exactBytes()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, expected);
        // Size is checked on its own so that a length fault reads as one, not as a byte mismatch.
        QCOMPARE(command.size(), 8);
        QCOMPARE(command, expected);
    }

    void versionReply_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("firmware");
        QTest::addColumn<QString>("type");
        QTest::newRow("digits and AD") << QByteArray("ZOM105AD") << "1.0.5" << "AD";
        // Bytes 3 to 5 each become one character joined by dots, and bytes 6 and 7 the type, all
        // read as Windows-1250; bytes 0 to 2 are ignored.
        QTest::newRow("raw bytes as Windows-1250") << QByteArray("\0\0\0\x8A\xF5\x31\xE1\x42", 8)
                                                   << QStringLiteral("Š.ő.1") << QStringLiteral("áB");
        // Zero bytes still become characters, so the text keeps its length and its dots.
        QTest::newRow("zero bytes") << QByteArray(8, '\0') << QStringLiteral("\u0000.\u0000.\u0000")
                                    << QString(2, QChar(0));
    }
    void versionReply()
    {
        QFETCH(QByteArray, reply);
        const auto version = Protocol::decodeVersionReply(reply);
        QTEST(version.firmwareText, "firmware");
        QTEST(version.typeCode, "type");
    }

    void readings()
    {
        // Only the two low bits of each byte count, times 256: 0x03 gives 768, 0xFE gives 512 and
        // 0x7C gives 0.
        const auto high = Protocol::decodeHighBits(QByteArray("\x03\xFE\x01\x00\xFF\x02\x7C\x80", 8));
        QCOMPARE(high, (std::array<int, 8>{768, 512, 256, 0, 768, 512, 0, 0}));
        const auto low = Protocol::decodeLowBytes(QByteArray("\xFF\x00\x01\x80\x7F\x10\x20\x30", 8));
        QCOMPARE(low, (std::array<int, 8>{255, 0, 1, 128, 127, 16, 32, 48}));
        // The states are taken from the second byte alone; the other seven bytes are ignored.
        QCOMPARE(Protocol::decodeOutputStates(QByteArray("Z\x81xxxxxx", 8)), std::uint8_t(0x81));
    }

    void decodeCommand_data()
    {
        using Kind = Protocol::CommandKind;
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("mask");
        QTest::addColumn<QByteArray>("octets");
        QTest::newRow("version query") << QByteArray("ZOMVxxxx") << Kind::VersionQuery << 0 << QByteArray(4, 0);
        QTest::newRow("output-state query") << QByteArray("ZOMBxxxx") << Kind::OutputStateQuery << 0
                                            << QByteArray(4, 0);
        // For the query kinds the mask comes from byte 4; the other rows expect 0.
        QTest::newRow("high bits, mask 0x81") << QByteArray("ZOME\x81xxx", 8) << Kind::HighBitsQuery << 0x81
                                              << QByteArray(4, 0);
        QTest::newRow("low byte, zero mask") << QByteArray("ZOMA\0xxx", 8) << Kind::LowByteQuery << 0
                                             << QByteArray(4, 0);
        // Only an address change fills octets, from bytes 4 to 7; every other kind leaves all four
        // bytes zero.
        QTest::newRow("address change to 127.0.0.9") << QByteArray("ZOMI\x7F\0\0\x09", 8) << Kind::AddressChange
                                                     << 0 << QByteArray("\x7F\0\0\x09", 4);
        QTest::newRow("restart") << QByteArray("FKCBoqki") << Kind::ControllerRestart << 0 << QByteArray(4, 0);
        // Any length but 8 is Unknown, even with a valid start.
        QTest::newRow("seven bytes") << QByteArray("ZOMVxxx") << Kind::Unknown << 0 << QByteArray(4, 0);
        QTest::newRow("nine bytes") << QByteArray("ZOMVxxxxx") << Kind::Unknown << 0 << QByteArray(4, 0);
        // The prefix match is case-sensitive.
        QTest::newRow("lower-case prefix") << QByteArray("zomVxxxx") << Kind::Unknown << 0 << QByteArray(4, 0);
        // The filler is checked as well, so one changed byte makes the whole datagram Unknown.
        QTest::newRow("version query, other filler") << QByteArray("ZOMVxxxy") << Kind::Unknown << 0
                                                     << QByteArray(4, 0);
        QTest::newRow("high bits, other filler") << QByteArray("ZOME\x05xxy", 8) << Kind::Unknown << 0
                                                 << QByteArray(4, 0);
        QTest::newRow("restart, last byte off") << QByteArray("FKCBoqkj") << Kind::Unknown << 0 << QByteArray(4, 0);
        QTest::newRow("unknown letter") << QByteArray("ZOMQxxxx") << Kind::Unknown << 0 << QByteArray(4, 0);
    }
    void decodeCommand()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QByteArray, octets);
        const auto command = Protocol::decodeCommand(datagram);
        QTEST(command.kind, "kind");
        // The cast matches the table's int column, which QTEST compares by type.
        QTEST(int(command.outputMask), "mask");
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(command.octets.data()), 4), octets);
    }

    void encodeReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QByteArray>("expected");
        // The reply leaves bytes 0 to 2 zero, then places the firmware digits and the type code.
        QTest::newRow("version 1.0.5 AD") << Protocol::encodeVersionReply("105", "AD")
                                          << QByteArray("\0\0\0" "105AD", 8);
        QTest::newRow("output states 0x81") << Protocol::encodeOutputStates(0x81)
                                            << QByteArray("\0\x81\0\0\0\0\0\0", 8);
        // 0x2A5 is 677, which splits into a high part of 2 and a low byte of 0xA5; 1023 splits
        // into 3 and 0xFF.
        const std::array<int, 8> readings{0, 255, 256, 511, 512, 768, 1023, 0x2A5};
        QTest::newRow("high bits") << Protocol::encodeHighBits(readings)
                                   << QByteArray("\0\0\x01\x01\x02\x03\x03\x02", 8);
        QTest::newRow("low bytes") << Protocol::encodeLowBytes(readings)
                                   << QByteArray("\0\xFF\0\xFF\0\0\xFF\xA5", 8);
    }
    void encodeReplies()
    {
        QFETCH(QByteArray, reply);
        QTEST(reply, "expected");
    }

    void readingsSurviveTheRoundTrip()
    {
        const std::array<int, 8> readings{0, 1, 255, 256, 511, 512, 1000, 1023};
        const auto high = Protocol::decodeHighBits(Protocol::encodeHighBits(readings));
        const auto low = Protocol::decodeLowBytes(Protocol::encodeLowBytes(readings));
        // decodeHighBits already multiplies by 256, so adding the two halves gives each reading
        // back, for example 512 + 0 = 512 and 768 + 232 = 1000.
        for (int i = 0; i < 8; ++i)
            QCOMPARE(high[i] + low[i], readings[i]);
        // A type code other than AD passes through unchanged.
        const auto version = Protocol::decodeVersionReply(Protocol::encodeVersionReply("105", "AB"));
        QCOMPARE(version.firmwareText, QStringLiteral("1.0.5"));
        QCOMPARE(version.typeCode, QStringLiteral("AB"));
    }
};

QTEST_GUILESS_MAIN(tst_Commands)
#include "tst_commands.moc"
