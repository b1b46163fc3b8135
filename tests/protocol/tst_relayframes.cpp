/*
 * Byte-level tests of the fixed-size relay frames. They check request encoding and decoding in
 * both directions, Reading requests with their longer answer, the fault each malformed request
 * gets, answer frames, and which controller commands count as unanswered. The expected frames are
 * written out by hand. An encoder change therefore shows up as a mismatch instead of changing both
 * sides at once.
 */
#include "protocol/relayframes.h"

#include <QTest>

// Declaring these enums as metatypes lets them serve as QTest data columns and be read back with
// QFETCH.
Q_DECLARE_METATYPE(Relay::Fault)
Q_DECLARE_METATYPE(Relay::Status)
Q_DECLARE_METATYPE(Relay::Kind)

namespace {

// Twenty-four bytes from the layout: header, then the fields as written out.
QByteArray frame(const char *bytes)
{
    // The explicit length copies exactly FrameSize bytes, so embedded \x00 bytes are kept rather
    // than ending the string. Each literal must be at least that long.
    return QByteArray(bytes, Relay::FrameSize);
}

} // namespace

// Expected bytes are written out from the frame layouts, not built with the encoder.
class tst_RelayFrames : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void requestBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<quint32>("id");
        QTest::addColumn<quint32>("address");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<int>("attemptMs");
        QTest::addColumn<int>("retries");
        // The layout as the rows show it: bytes 0-1 "ZR", 2 the version, 3 the kind letter, 4-7
        // the id and 8-11 the address, both big-endian. Bytes 12-19 hold the command, 20-21 the
        // attempt time in ms (500 is 0x01F4), 22 the retries and 23 is reserved.
        QTest::newRow("version query to 192.168.2.99, 500 ms, 2 retries")
            << frame("ZR\x01Q\x00\x00\x00\x01\xC0\xA8\x02\x63ZOMVxxxx\x01\xF4\x02\x00") << 1u << 0xC0A80263u
            << QByteArray("ZOMVxxxx") << 500 << 2;
        QTest::newRow("high bits with outputs 0x81, id 0x01020304, 60 s, no retry")
            << frame("ZR\x01Q\x01\x02\x03\x04\x7F\x00\x00\x02ZOME\x81xxx\xEA\x60\x00\x00") << 0x01020304u << 0x7F000002u
            << QByteArray("ZOME\x81xxx") << 60000 << 0;
        // The literal is split after \x07 because a hex escape takes every hex digit that follows:
        // \x07F would be read as one escape. The same reason splits "ZR\x01" from a following A or
        // D.
        QTest::newRow("restart, 1 ms, 10 retries")
            << frame("ZR\x01Q\xFF\xFF\xFF\xFF\x0A\x00\x00\x07" "FKCBoqki\x00\x01\x0A\x00") << 0xFFFFFFFFu
            << 0x0A000007u << QByteArray("FKCBoqki") << 1 << 10;
    }
    void requestBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(quint32, id);
        QFETCH(quint32, address);
        QFETCH(QByteArray, command);
        QFETCH(int, attemptMs);
        QFETCH(int, retries);
        // The encoder must produce the hand-written bytes. Decoding those same bytes must then
        // give Fault::None and every field back unchanged.
        QCOMPARE(Relay::encodeRequest(Relay::Request{id, address, command, attemptMs, retries}), bytes);
        const Relay::DecodedRequest decoded = Relay::decodeRequest(bytes);
        QCOMPARE(decoded.fault, Relay::Fault::None);
        QCOMPARE(decoded.request.id, id);
        QCOMPARE(decoded.request.address, address);
        QCOMPARE(decoded.request.command, command);
        QCOMPARE(decoded.request.attemptMs, attemptMs);
        QCOMPARE(decoded.request.retries, retries);
    }

    void readingBytes()
    {
        // A Reading request uses kind letter R and eight zero command bytes; 3000 ms is written as
        // 0x0BB8.
        const QByteArray bytes = frame("ZR\x01R\x00\x00\x00\x05\x7F\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00"
                                       "\x0B\xB8\x00\x00"); // 3000 ms
        // The sixth field sets the kind. The requestBytes rows leave it out and still encode Q, so
        // the default kind is the plain request.
        QCOMPARE(Relay::encodeRequest(Relay::Request{5, 0x7F000002u, {}, 3000, 0, Relay::Kind::Reading}), bytes);
        const Relay::DecodedRequest decoded = Relay::decodeRequest(bytes);
        QCOMPARE(decoded.fault, Relay::Fault::None);
        QCOMPARE(decoded.request.kind, Relay::Kind::Reading);
        QCOMPARE(decoded.request.id, 5u);
        QCOMPARE(decoded.request.address, 0x7F000002u);
        QCOMPARE(decoded.request.attemptMs, 3000);

        // Outputs 0x0A, 41 ms, converter steps 0, 1, 255, 256, 512, 700, 1022, 1023.
        const QByteArray answer("ZR\x01" "D\x00\x00\x00\x05\x00\x0A\x00\x00\x00\x00\x00\x29"
                                "\x00\x00\x00\x01\x00\xFF\x01\x00\x02\x00\x02\xBC\x03\xFE\x03\xFF", 32);
        // The fields in order are id, status, attempts, roundTripUs, reply, version and kind.
        // Outputs, duration and inputs are filled in below.
        Relay::Answer reading{5, Relay::Status::Answered, 0, 0, {}, Relay::Version, Relay::Kind::Reading};
        reading.outputs = 0x0A;
        reading.durationMs = 41;
        reading.inputs = {0, 1, 255, 256, 512, 700, 1022, 1023};
        QCOMPARE(Relay::encodeAnswer(reading), answer);
        const std::optional<Relay::Answer> read = Relay::decodeAnswer(answer);
        QVERIFY(read);
        QCOMPARE(read->kind, Relay::Kind::Reading);
        QCOMPARE(read->outputs, quint8(0x0A));
        QCOMPARE(read->inputs, reading.inputs);
        QCOMPARE(read->durationMs, 41u);
        // No 10-bit converter gives 1024.
        QVERIFY(!Relay::decodeAnswer(QByteArray(answer).replace(30, 2, "\x04\x00", 2)));
        // A reading answer cut to the size of a plain frame is refused.
        QVERIFY(!Relay::decodeAnswer(answer.left(24)));
    }

    // Every field is bounded: what falls outside is refused, never passed on.
    void badRequests_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Relay::Fault>("fault");
        // Every bad row changes this valid request with id 7 in one place, so the expected fault
        // comes from that change alone.
        const QByteArray good = frame("ZR\x01Q\x00\x00\x00\x07\x7F\x00\x00\x02ZOMBxxxx\x01\xF4\x02\x00");
        // with() copies the good frame and overwrites one byte, leaving good untouched for the
        // next row.
        const auto with = [&good](int at, char byte) {
            QByteArray bytes = good;
            bytes[at] = byte;
            return bytes;
        };
        // The length must be exactly FrameSize; shorter, longer and empty input all give Framing.
        QTest::newRow("one byte short") << good.left(23) << Relay::Fault::Framing;
        QTest::newRow("one byte long") << good + '\0' << Relay::Fault::Framing;
        QTest::newRow("empty") << QByteArray() << Relay::Fault::Framing;
        QTest::newRow("another magic") << with(0, 'X') << Relay::Fault::Framing;
        // A wrong kind letter in byte 3 is a Framing fault, not a Field one.
        QTest::newRow("an answer sent as a request") << with(3, 'A') << Relay::Fault::Framing;
        // Any version byte other than the one expected gives WrongVersion, whether it is higher or
        // lower.
        QTest::newRow("version 2") << with(2, '\x02') << Relay::Fault::WrongVersion;
        QTest::newRow("version 0") << with(2, '\x00') << Relay::Fault::WrongVersion;
        // The explicit length 1 is needed: "\0" without it would be taken as an empty string and
        // replace nothing.
        QTest::newRow("attempt 0 ms") << with(20, '\0').replace(21, 1, "\0", 1) << Relay::Fault::Field;
        // The accepted attempt range includes 1 and 60000, both encoded in requestBytes. Here 0,
        // 60001 (0xEA61) and 65535 (0xFFFF) are refused.
        QTest::newRow("attempt 60001 ms") << with(20, '\xEA').replace(21, 1, "\x61", 1) << Relay::Fault::Field;
        QTest::newRow("attempt 65535 ms") << with(20, '\xFF').replace(21, 1, "\xFF", 1) << Relay::Fault::Field;
        // Ten retries are accepted in requestBytes; eleven give Field.
        QTest::newRow("11 retries") << with(22, '\x0B') << Relay::Fault::Field;
        QTest::newRow("reserved byte set") << with(23, '\x01') << Relay::Fault::Field;
        // Byte 15 turns ZOMB into ZOMX, a command the decoder does not accept.
        QTest::newRow("no command of the controllers") << with(15, 'X') << Relay::Fault::Field;
        QTest::newRow("a reply in place of the command") << with(12, '\0') << Relay::Fault::Field;
        const QByteArray reading = frame("ZR\x01R\x00\x00\x00\x07\x7F\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00"
                                         "\x01\xF4\x00\x00");
        // A Reading request must carry all-zero command bytes, the same 1-60000 ms bounds and no
        // retries.
        QTest::newRow("a reading that names a command") << QByteArray(reading).replace(12, 8, "ZOMVxxxx")
                                                         << Relay::Fault::Field;
        QTest::newRow("a reading of 0 ms") << QByteArray(reading).replace(20, 2, "\0\0", 2) << Relay::Fault::Field;
        QTest::newRow("a reading of 60001 ms") << QByteArray(reading).replace(20, 2, "\xEA\x61", 2) << Relay::Fault::Field;
        QTest::newRow("a reading with retries") << QByteArray(reading).replace(22, 1, "\x01", 1) << Relay::Fault::Field;
        // D is the kind letter of a reading answer, so in a request it is a Framing fault.
        QTest::newRow("a reading answer sent as a request") << QByteArray(reading).replace(3, 1, "D")
                                                            << Relay::Fault::Framing;
    }
    void badRequests()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Relay::Fault, fault);
        const Relay::DecodedRequest decoded = Relay::decodeRequest(bytes);
        QCOMPARE(decoded.fault, fault);
        // Only Field refusals are checked beyond the fault itself. For those the id still comes
        // through, while the command is left empty.
        if (fault == Relay::Fault::Field) {
            QCOMPARE(decoded.request.id, 7u); // so that the refusal can name the request
            QVERIFY(decoded.request.command.isEmpty());
        }
    }

    void answerBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Relay::Status>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<quint32>("roundTripUs");
        // Answer layout: byte 8 is the status (0 answered, 1 no answer, 3 not a target) and 9 the
        // attempts. Bytes 10-11 are reserved, 12-15 hold the round trip in µs big-endian (1500 is
        // 0x05DC) and 16-23 the reply.
        QTest::newRow("answered: the version reply after 2 attempts, 1.5 ms")
            << frame("ZR\x01" "A\x00\x00\x00\x09\x00\x02\x00\x00\x00\x00\x05\xDCZOM105AD") << Relay::Status::Answered
            << QByteArray("ZOM105AD") << 2 << 1500u;
        // When there is no reply, the reply bytes are all zero and decode back to an empty
        // QByteArray.
        QTest::newRow("no answer after 3 attempts: no reply bytes")
            << frame("ZR\x01" "A\x00\x00\x00\x09\x01\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00")
            << Relay::Status::NoAnswer << QByteArray() << 3 << 0u;
        QTest::newRow("not a target")
            << frame("ZR\x01" "A\x00\x00\x00\x09\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00")
            << Relay::Status::NotATarget << QByteArray() << 0 << 0u;
    }
    void answerBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Relay::Status, status);
        QFETCH(QByteArray, reply);
        QFETCH(int, attempts);
        QFETCH(quint32, roundTripUs);
        QCOMPARE(Relay::encodeAnswer(Relay::Answer{9, status, attempts, roundTripUs, reply}), bytes);
        const std::optional<Relay::Answer> decoded = Relay::decodeAnswer(bytes);
        QVERIFY(decoded);
        QCOMPARE(decoded->id, 9u);
        QCOMPARE(decoded->status, status);
        QCOMPARE(decoded->reply, reply);
        QCOMPARE(decoded->attempts, attempts);
        QCOMPARE(decoded->roundTripUs, roundTripUs);
        QCOMPARE(decoded->version, Relay::Version);
    }

    void badAnswers()
    {
        const QByteArray good = frame("ZR\x01" "A\x00\x00\x00\x09\x00\x01\x00\x00\x00\x00\x00\x10ZOM105AD");
        QVERIFY(Relay::decodeAnswer(good));
        QVERIFY(!Relay::decodeAnswer(good.left(23)));
        QVERIFY(!Relay::decodeAnswer(QByteArray(good).replace(3, 1, "Q")));
        QVERIFY(!Relay::decodeAnswer(QByteArray(good).replace(8, 1, "\x0D")));  // no such status
        QVERIFY(!Relay::decodeAnswer(QByteArray(good).replace(10, 1, "\x01"))); // reserved bytes set
        // Another version's answer is read so far as to tell its version.
        const std::optional<Relay::Answer> newer = Relay::decodeAnswer(QByteArray(good).replace(2, 1, "\x02"));
        QVERIFY(newer);
        QCOMPARE(newer->version, quint8(2));
    }

    void unansweredCommands()
    {
        QVERIFY(Relay::isUnanswered("FKCBoqki"));
        // A ZOMI command with four bytes after it counts as unanswered, like the FKCB command
        // above.
        QVERIFY(Relay::isUnanswered(QByteArray("ZOMI\xC0\xA8\x02\x64", 8)));
        // The explicit length keeps the embedded \x00 in "ZOME\x00xxx" from ending the command
        // early.
        for (const char *answered : {"ZOMVxxxx", "ZOMBxxxx", "ZOME\x00xxx", "ZOMA\xFFxxx"})
            QVERIFY(!Relay::isUnanswered(QByteArray(answered, 8)));
    }
};

QTEST_GUILESS_MAIN(tst_RelayFrames)
#include "tst_relayframes.moc"
