/*
 * Turns a controller's reading into its Modbus register map and checks incoming requests against
 * that map. registerImage fills the input registers, coils and output mask for one unit id from a
 * reading, the channel multipliers, the reading's age and the last failure. planRequest checks a
 * request PDU and says whether to answer with an exception, whether a read needs a full or an
 * identity reading, and what a write changes. Text is turned back into the controller's own bytes
 * through a reverse of Protocol::charFromByte.
 */
#include "registers.h"

#include "protocol/commands.h"

#include <QHash>
#include <algorithm>
#include <bit>
#include <limits>

namespace Modbus {

namespace {

// Each character back to the controller's byte it was decoded from.
std::uint8_t byteOf(QChar c)
{
    // Characters below 0x80 are returned as their code; only other characters go through the
    // table.
    if (c.unicode() < 0x80)
        return std::uint8_t(c.unicode());
    static const QHash<char16_t, std::uint8_t> bytes = [] {
        QHash<char16_t, std::uint8_t> table;
        // Built from 255 down, so that if two bytes decode to one character, the lower byte wins
        // the insert. A character that no byte yields becomes '?'.
        for (int b = 255; b >= 0; --b)
            table.insert(Protocol::charFromByte(std::uint8_t(b)).unicode(), std::uint8_t(b));
        return table;
    }();
    return bytes.value(c.unicode(), std::uint8_t('?'));
}

// Two characters per register, the first in the high byte; missing ones are zero.
void putText(std::uint16_t *registers, int count, const QString &text)
{
    for (int i = 0; i < count; ++i) {
        // Example: "1.2.3" in three registers gives 0x312E, 0x322E, 0x3300, with the sixth byte
        // zero.
        const std::uint8_t high = 2 * i < text.size() ? byteOf(text[2 * i]) : 0;
        const std::uint8_t low = 2 * i + 1 < text.size() ? byteOf(text[2 * i + 1]) : 0;
        registers[i] = std::uint16_t(high << 8 | low);
    }
}

int quantityAt(const std::uint8_t *pdu)
{
    // Big-endian 16-bit fields follow the function code: the address at bytes 1-2, and the
    // quantity (or a single write's value) at bytes 3-4.
    return pdu[3] << 8 | pdu[4];
}

int addressAt(const std::uint8_t *pdu)
{
    return pdu[1] << 8 | pdu[2];
}

bool fits(int address, int quantity, int count)
{
    // Both values are below 65536, so the sum cannot overflow. Address 0 with quantity 1 fits a
    // count of 1; address 1 does not.
    return address + quantity <= count;
}

Plan fail(std::uint8_t exception)
{
    Plan plan;
    plan.exception = exception;
    return plan;
}

Plan writeMask(int value)
{
    // Only bits 0 to 7 exist. keep 0 replaces all eight outputs, so 0x0005 turns outputs 0 and 2
    // on and the rest off.
    if (value > 0xff)
        return fail(IllegalDataValue);
    Plan plan;
    plan.writes = true;
    plan.change = Gateway::OutputChange{0, std::uint8_t(value)};
    return plan;
}

} // namespace

int failureCode(Gateway::Failure failure)
{
    switch (failure) {
    case Gateway::Failure::None: return 0;
    case Gateway::Failure::Timeout: return 1;
    case Gateway::Failure::MalformedReply: return 2;
    case Gateway::Failure::WrongType: return 3;
    case Gateway::Failure::OutOfStep: return 4;
    }
    // Reached only for a value outside the listed enumerators.
    return 0;
}

RegisterImage registerImage(const Gateway::Reading &reading, const std::array<double, 8> &multipliers, qint64 ageMs,
                            Gateway::Failure lastFailure)
{
    RegisterImage image;
    // Without raw values, the three analog blocks stay zero.
    if (reading.raw) {
        for (size_t i = 0; i < 8; ++i) {
            const int raw = (*reading.raw)[i];
            // Example: raw 512 with multiplier 0.5 gives 256.0f, bits 0x43800000. It is stored as
            // 0x4380 0x0000 in the ABCD block and 0x0000 0x4380 in the CDAB block.
            const auto bits = std::bit_cast<std::uint32_t>(float(raw * multipliers[i]));
            image.input[RawBase + i] = std::uint16_t(raw);
            image.input[FloatBase + 2 * i] = std::uint16_t(bits >> 16);
            image.input[FloatBase + 2 * i + 1] = std::uint16_t(bits);
            image.input[SwappedFloatBase + 2 * i] = std::uint16_t(bits);
            image.input[SwappedFloatBase + 2 * i + 1] = std::uint16_t(bits >> 16);
        }
    }
    putText(&image.input[TypeCodeRegister], 1, reading.type);
    putText(&image.input[FirmwareBase], 3, reading.firmware.value_or(QString()));
    // Clamped so a negative age reads 0 and one above 4294967295 ms saturates instead of wrapping.
    const auto age = std::uint32_t(std::clamp<qint64>(ageMs, 0, std::numeric_limits<std::uint32_t>::max()));
    image.input[AgeBase] = std::uint16_t(age >> 16);
    image.input[AgeBase + 1] = std::uint16_t(age);
    image.input[FailureRegister] = std::uint16_t(failureCode(lastFailure));
    const std::uint8_t outputs = reading.outputs.value_or(0);
    for (int k = 0; k < CoilCount; ++k)
        image.coils[size_t(k)] = (outputs >> k) & 1;
    image.mask = outputs;
    return image;
}

// The checks in the order the protocol gives them: function, then quantity and
// byte count (0x03), then addresses (0x02), then the values themselves (0x03).
Plan planRequest(const std::uint8_t *pdu, int size)
{
    // The function is checked first: an empty PDU or an unknown function gets IllegalFunction
    // before any length check.
    if (size < 1)
        return fail(IllegalFunction);
    const std::uint8_t function = pdu[0];
    switch (function) {
    case ReadCoils:
    case ReadHoldingRegisters:
    case ReadInputRegisters:
    case WriteSingleCoil:
    case WriteSingleRegister:
    case WriteMultipleCoils:
    case WriteMultipleRegisters:
    case ReadWriteMultipleRegisters:
        break;
    default:
        return fail(IllegalFunction);
    }
    // Five bytes hold the function, the address, and the quantity or value that every accepted
    // function begins with.
    if (size < 5)
        return fail(IllegalDataValue);
    const int address = addressAt(pdu);
    const int quantity = quantityAt(pdu);
    switch (function) {
    case ReadCoils:
    case ReadHoldingRegisters:
    case ReadInputRegisters: {
        // The usual protocol ceilings per read: 2000 coils or 125 registers.
        const int most = function == ReadCoils ? 2000 : 125;
        const int count = function == ReadCoils ? CoilCount
            : function == ReadHoldingRegisters  ? HoldingRegisterCount
                                                : InputRegisterCount;
        if (size != 5 || quantity < 1 || quantity > most)
            return fail(IllegalDataValue);
        if (!fits(address, quantity, count))
            return fail(IllegalDataAddress);
        Plan plan;
        // Only reads starting below IdentityBase need analog values. Address 40 with quantity 7
        // stays Identity; address 39 with quantity 2 needs Full.
        if (function == ReadInputRegisters && address < IdentityBase)
            plan.depth = Gateway::Depth::Full;
        return plan;
    }
    case WriteSingleCoil: {
        // For this function the second field is the value: 0xFF00 turns the coil on and 0x0000
        // turns it off.
        const int value = quantity;
        if (size != 5)
            return fail(IllegalDataValue);
        if (address >= CoilCount)
            return fail(IllegalDataAddress);
        if (value != 0xff00 && value != 0x0000)
            return fail(IllegalDataValue);
        Plan plan;
        plan.writes = true;
        const auto bit = std::uint8_t(1u << address);
        // Example: coil 3 on gives keep 0xF7 and set 0x08, so only output 3 changes.
        plan.change = Gateway::OutputChange{std::uint8_t(~bit), value ? bit : std::uint8_t(0)};
        return plan;
    }
    case WriteSingleRegister:
        if (size != 5)
            return fail(IllegalDataValue);
        if (address >= HoldingRegisterCount)
            return fail(IllegalDataAddress);
        return writeMask(quantity);
    case WriteMultipleCoils: {
        if (size < 6)
            return fail(IllegalDataValue);
        const int bytes = pdu[5];
        // (quantity + 7) / 8 is the packed byte count: 8 coils need 1 byte, 9 need 2. 0x7b0 is
        // 1968, though the fits check below limits this to 8.
        if (quantity < 1 || quantity > 0x7b0 || bytes != (quantity + 7) / 8 || size != 6 + bytes)
            return fail(IllegalDataValue);
        if (!fits(address, quantity, CoilCount))
            return fail(IllegalDataAddress);
        Plan plan;
        plan.writes = true;
        for (int i = 0; i < quantity; ++i) {
            // fits keeps address + i below 8, so the shift stays inside the byte. Coil i is bit i
            // % 8 of data byte i / 8.
            const auto bit = std::uint8_t(1u << (address + i));
            plan.change.keep &= std::uint8_t(~bit);
            if ((pdu[6 + i / 8] >> (i % 8)) & 1)
                plan.change.set |= bit;
        }
        return plan;
    }
    case WriteMultipleRegisters: {
        if (size < 6)
            return fail(IllegalDataValue);
        const int bytes = pdu[5];
        // bytes must be twice the quantity, and quantity is at least 1, so pdu[6] and pdu[7] lie
        // inside the PDU.
        if (quantity < 1 || quantity > 123 || bytes != 2 * quantity || size != 6 + bytes)
            return fail(IllegalDataValue);
        // With one holding register, only address 0 with quantity 1 passes, so the value is that
        // register's.
        if (!fits(address, quantity, HoldingRegisterCount))
            return fail(IllegalDataAddress);
        return writeMask(pdu[6] << 8 | pdu[7]);
    }
    default: { // ReadWriteMultipleRegisters: the write goes first, the read shows its result
        if (size < 10)
            return fail(IllegalDataValue);
        const int writeAddress = pdu[5] << 8 | pdu[6];
        const int writeQuantity = pdu[7] << 8 | pdu[8];
        const int bytes = pdu[9];
        // The read side is limited to 125 registers and the write side to 121. bytes is at least
        // 2, so pdu[10] and pdu[11] exist.
        if (quantity < 1 || quantity > 125 || writeQuantity < 1 || writeQuantity > 121 || bytes != 2 * writeQuantity
            || size != 10 + bytes)
            return fail(IllegalDataValue);
        if (!fits(address, quantity, HoldingRegisterCount) || !fits(writeAddress, writeQuantity, HoldingRegisterCount))
            return fail(IllegalDataAddress);
        return writeMask(pdu[10] << 8 | pdu[11]);
    }
    }
}

} // namespace Modbus
