/*
 * Builds the eight-byte command datagrams a client sends and decodes the replies. It also does the
 * reverse: decodeCommand recognises a datagram by rebuilding each command and comparing, and the
 * encode functions produce replies in the layout the decode functions read. Reply bytes become
 * characters through charFromByte and the Windows-1250 table. A reading travels as a two-bit high
 * part and a low byte in two separate replies, and the two decoded parts add back to the reading.
 */
#include "protocol/commands.h"

namespace Protocol {

namespace {

// Four letters, the argument byte and three filler bytes make eight bytes; e.g. mask 0x05 puts
// 0x05 at index 4.
QByteArray withArgument(char letter, std::uint8_t argument)
{
    const char command[] = {'Z', 'O', 'M', letter, char(argument), 'x', 'x', 'x'};
    return QByteArray(command, sizeof command);
}

// Windows-1250 from 0x80 to 0xFF; the five unassigned codes map to themselves.
constexpr char16_t UpperHalf[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

std::uint8_t byteAt(const QByteArray &reply, int index)
{
    return std::uint8_t(reply.at(index));
}

} // namespace

QByteArray VersionQuery() { return QByteArrayLiteral("ZOMVxxxx"); }
QByteArray OutputStateQuery() { return QByteArrayLiteral("ZOMBxxxx"); }
QByteArray HighBitsQuery(std::uint8_t outputMask) { return withArgument('E', outputMask); }
QByteArray LowByteQuery(std::uint8_t outputMask) { return withArgument('A', outputMask); }
QByteArray ControllerRestart() { return QByteArrayLiteral("FKCBoqki"); }

// The four-letter prefix plus one byte per octet, in array order, gives eight bytes.
QByteArray AddressChange(const std::array<std::uint8_t, 4> &octets)
{
    QByteArray command("ZOMI");
    for (std::uint8_t octet : octets)
        command.append(char(octet));
    return command;
}

// A datagram shorter than four bytes has no byte at index 3 and yields '\0'.
char commandLetter(const QByteArray &command)
{
    return command.size() >= 4 ? command.at(3) : '\0';
}

// Bytes below 0x80 map to the same code point. From 0x80 on, the table is indexed by the byte
// minus 0x80, so 0x80 reads entry 0 and 0xFF reads entry 127.
QChar charFromByte(std::uint8_t byte)
{
    return byte < 0x80 ? QChar(byte) : QChar(UpperHalf[byte - 0x80]);
}

// Reads indices 3 to 7, so the reply needs at least eight bytes. Bytes 3 to 5 become the firmware
// text with dots between them, and bytes 6 and 7 the type code. Each of the seven reserved
// characters is written, so none stays uninitialised.
VersionReply decodeVersionReply(const QByteArray &reply)
{
    // Filled in place: every reading of the gateway decodes one, and each append would reallocate.
    VersionReply version{QString(5, Qt::Uninitialized), QString(2, Qt::Uninitialized)};
    QChar *firmware = version.firmwareText.data();
    firmware[0] = charFromByte(byteAt(reply, 3));
    firmware[1] = u'.';
    firmware[2] = charFromByte(byteAt(reply, 4));
    firmware[3] = u'.';
    firmware[4] = charFromByte(byteAt(reply, 5));
    QChar *type = version.typeCode.data();
    type[0] = charFromByte(byteAt(reply, 6));
    type[1] = charFromByte(byteAt(reply, 7));
    return version;
}

// The output bits sit in byte 1, where encodeOutputStates puts them.
std::uint8_t decodeOutputStates(const QByteArray &reply)
{
    return byteAt(reply, 1);
}

std::array<int, 8> decodeHighBits(const QByteArray &reply)
{
    std::array<int, 8> parts{};
    // Only the two low bits of each byte count, scaled to bits 8 and 9 of the reading: a byte 0x07
    // gives (7 & 3) * 256 = 768.
    for (int i = 0; i < 8; ++i)
        parts[i] = (byteAt(reply, i) & 3) * 256;
    return parts;
}

std::array<int, 8> decodeLowBytes(const QByteArray &reply)
{
    std::array<int, 8> parts{};
    // Byte i is the low part of reading i; added to the matching decodeHighBits part it gives the
    // whole reading, e.g. 768 + 232 = 1000.
    for (int i = 0; i < 8; ++i)
        parts[i] = byteAt(reply, i);
    return parts;
}

Command decodeCommand(const QByteArray &datagram)
{
    // A wrong size, like any datagram that matches no builder below, gives a default-constructed
    // Command.
    if (datagram.size() != DatagramSize)
        return {};
    // Compared against the client's own builders, so the layouts live in one place.
    const std::uint8_t mask = byteAt(datagram, 4);
    // Bytes 4 to 7 are taken as both the mask and the octets before the kind is known; a builder
    // fed them reproduces the datagram only when its fixed bytes match as well.
    const std::array<std::uint8_t, 4> octets{mask, byteAt(datagram, 5), byteAt(datagram, 6), byteAt(datagram, 7)};
    if (datagram == VersionQuery())
        return {CommandKind::VersionQuery};
    if (datagram == OutputStateQuery())
        return {CommandKind::OutputStateQuery};
    if (datagram == HighBitsQuery(mask))
        return {CommandKind::HighBitsQuery, mask};
    if (datagram == LowByteQuery(mask))
        return {CommandKind::LowByteQuery, mask};
    if (datagram == AddressChange(octets))
        return {CommandKind::AddressChange, 0, octets};
    if (datagram == ControllerRestart())
        return {CommandKind::ControllerRestart};
    return {};
}

QByteArray encodeVersionReply(const QByteArray &firmware, const QByteArray &typeCode)
{
    // Three zero bytes lead, so the firmware lands at bytes 3 to 5 and the type code at 6 and 7,
    // where decodeVersionReply reads them. leftJustified pads with zeros or cuts, so the reply is
    // always eight bytes.
    return QByteArray(3, '\0') + firmware.leftJustified(3, '\0', true) + typeCode.leftJustified(2, '\0', true);
}

QByteArray encodeOutputStates(std::uint8_t outputs)
{
    // Every byte other than index 1 stays zero.
    QByteArray reply(DatagramSize, '\0');
    reply[1] = char(outputs);
    return reply;
}

QByteArray encodeHighBits(const std::array<int, 8> &readings)
{
    QByteArray reply(DatagramSize, '\0');
    // This is the inverse of decodeHighBits: 1000 >> 8 is 3, so byte i holds 3, and the mask drops
    // any bits above the tenth.
    for (int i = 0; i < 8; ++i)
        reply[i] = char((readings[i] >> 8) & 3);
    return reply;
}

QByteArray encodeLowBytes(const std::array<int, 8> &readings)
{
    QByteArray reply(DatagramSize, '\0');
    // Keeps the low eight bits: 1000 & 0xFF is 232.
    for (int i = 0; i < 8; ++i)
        reply[i] = char(readings[i] & 0xFF);
    return reply;
}

} // namespace Protocol
