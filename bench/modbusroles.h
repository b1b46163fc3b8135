#pragma once

namespace Bench {
class Args;

// Modbus TCP load on the gateway and the bare libmodbus server beside it, plain POSIX sockets.
int runModbusLoad(const Args &args); // clients reading eight input registers, back to back or once a second
int runModbusBare(const Args &args); // libmodbus answering the same request from memory
} // namespace Bench
