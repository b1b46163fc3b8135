#pragma once

#include "operations.h"

#include <QtGlobal>
#include <array>
#include <cstdint>

// The register map of one controller (one unit id), addresses 0-based. Every
// multi-register value has its high word first unless its block says otherwise.
namespace Modbus {

enum Function : std::uint8_t {
    ReadCoils = 0x01,
    ReadHoldingRegisters = 0x03,
    ReadInputRegisters = 0x04,
    WriteSingleCoil = 0x05,
    WriteSingleRegister = 0x06,
    WriteMultipleCoils = 0x0f,
    WriteMultipleRegisters = 0x10,
    ReadWriteMultipleRegisters = 0x17,
};

enum Exception : std::uint8_t {
    NoException = 0,
    IllegalFunction = 0x01,
    IllegalDataAddress = 0x02,
    IllegalDataValue = 0x03,
    ServerDeviceFailure = 0x04,
    GatewayPathUnavailable = 0x0a,
    GatewayTargetFailedToRespond = 0x0b,
};

// Input registers (function 04)
inline constexpr int RawBase = 0;           // 30001-30008: converter steps of inputs 0 to 7
inline constexpr int FloatBase = 8;         // 30009-30024: scaled values, float32 high word first (ABCD)
inline constexpr int SwappedFloatBase = 24; // 30025-30040: the same, low word first (CDAB)
inline constexpr int TypeCodeRegister = 40; // 30041: the type code, two characters
inline constexpr int FirmwareBase = 41;     // 30042-30044: firmware "x.y.z" and a zero byte
inline constexpr int AgeBase = 44;          // 30045-30046: milliseconds since the reading ended, uint32
inline constexpr int FailureRegister = 46;  // 30047: why this controller's latest failed reading failed
inline constexpr int InputRegisterCount = 47;
// Registers from here on need no analog queries.
inline constexpr int IdentityBase = TypeCodeRegister;
// Coils (functions 01, 05, 15): the eight outputs. Holding register 0 (40001;
// functions 03, 06, 16, 23): the output mask, bit k = output k.
inline constexpr int CoilCount = 8;
inline constexpr int MaskRegister = 0;
inline constexpr int HoldingRegisterCount = 1;

// The failure register's values.
int failureCode(Gateway::Failure failure);

struct RegisterImage {
    std::array<std::uint16_t, InputRegisterCount> input{};
    std::array<std::uint8_t, CoilCount> coils{};
    std::uint16_t mask = 0;
};

// A reading as the map shows it. Characters are the controller's own bytes.
RegisterImage registerImage(const Gateway::Reading &reading, const std::array<double, 8> &multipliers, qint64 ageMs,
                            Gateway::Failure lastFailure);

// What a request needs, from its PDU (function code first) alone.
struct Plan {
    std::uint8_t exception = NoException; // answer with this at once
    bool writes = false;
    Gateway::Depth depth = Gateway::Depth::Identity; // the reading a read needs
    Gateway::OutputChange change;                     // what a write asks for
};
Plan planRequest(const std::uint8_t *pdu, int size);

} // namespace Modbus
