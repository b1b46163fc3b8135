#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>

// Every command and reply is exactly eight bytes: "ZOM", a command letter and
// four argument bytes ("xxxx" when there are none). Argument bytes are raw.
namespace Protocol {

inline constexpr int DatagramSize = 8;

QByteArray VersionQuery();                      // "ZOMVxxxx"
QByteArray OutputStateQuery();                  // "ZOMBxxxx"
QByteArray HighBitsQuery(std::uint8_t outputMask); // "ZOME" mask "xxx"
QByteArray LowByteQuery(std::uint8_t outputMask);  // "ZOMA" mask "xxx"
QByteArray AddressChange(const std::array<std::uint8_t, 4> &octets); // "ZOMI" o1 o2 o3 o4
QByteArray ControllerRestart();                 // "FKCBoqki"

// The command letter (fourth byte) of a command, or 0 when it has none.
char commandLetter(const QByteArray &command);

struct VersionReply {
    QString firmwareText; // bytes 4 to 6 joined with "."
    QString typeCode;     // bytes 7 and 8
};
// Reply layouts; each takes a datagram of exactly DatagramSize bytes.
VersionReply decodeVersionReply(const QByteArray &reply);
std::uint8_t decodeOutputStates(const QByteArray &reply);
// Bits 9 and 8 of input i from byte i, already shifted into place.
std::array<int, 8> decodeHighBits(const QByteArray &reply);
std::array<int, 8> decodeLowBytes(const QByteArray &reply);

inline constexpr char KnownTypeCode[] = "AD";

// The controller's side: what a datagram asks for, and the replies it answers with.
enum class CommandKind { Unknown, VersionQuery, OutputStateQuery, HighBitsQuery, LowByteQuery, AddressChange,
                         ControllerRestart };
struct Command {
    CommandKind kind = CommandKind::Unknown;
    std::uint8_t outputMask = 0;           // high-bits and low-byte queries
    std::array<std::uint8_t, 4> octets{}; // address change
};
// Only the exact bytes of one of the commands above count; anything else is Unknown.
Command decodeCommand(const QByteArray &datagram);
// Unused reply bytes are zero; firmware is three bytes, typeCode two.
QByteArray encodeVersionReply(const QByteArray &firmware, const QByteArray &typeCode);
QByteArray encodeOutputStates(std::uint8_t outputs);
// Readings 0 to 1023: bits 9 and 8, or bits 7 to 0, of reading i in byte i.
QByteArray encodeHighBits(const std::array<int, 8> &readings);
QByteArray encodeLowBytes(const std::array<int, 8> &readings);

// One byte of the system's single-byte character set (Windows-1250) as text.
QChar charFromByte(std::uint8_t byte);

} // namespace Protocol
