#!/usr/bin/python3
"""A Modbus TCP client on python3-pymodbus for the gateway's tests.

Usage: modbus_client.py HOST PORT
Reads one request per line on stdin, "SOURCE OPERATION UNIT ARGUMENTS...", and
prints one line per request: "ok VALUES...", "exception CODE" or "error TEXT".
SOURCE is the local address the client connects from.
"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.constants import Endian
from pymodbus.payload import BinaryPayloadDecoder
from pymodbus.register_read_message import ReadWriteMultipleRegistersRequest


def numbers(text):
    return [int(n, 0) for n in text.split(",")]


def floats(registers, order):
    decoder = BinaryPayloadDecoder.fromRegisters(
        registers, byteorder=Endian.Big, wordorder=Endian.Big if order == "abcd" else Endian.Little)
    return ["%g" % decoder.decode_32bit_float() for _ in range(len(registers) // 2)]


def text(registers):
    raw = b"".join(r.to_bytes(2, "big") for r in registers)
    return [raw.rstrip(b"\0").decode("latin-1")]


def run(client, operation, unit, args):
    if operation == "read_coils":
        reply = client.read_coils(int(args[0]), int(args[1]), slave=unit)
        return reply, lambda: [str(int(b)) for b in reply.bits[: int(args[1])]]
    if operation == "read_discrete":
        reply = client.read_discrete_inputs(int(args[0]), int(args[1]), slave=unit)
        return reply, lambda: [str(int(b)) for b in reply.bits[: int(args[1])]]
    if operation in ("read_input", "read_float", "read_text"):
        reply = client.read_input_registers(int(args[0]), int(args[1]), slave=unit)
        if operation == "read_float":
            return reply, lambda: floats(reply.registers, args[2])
        if operation == "read_text":
            return reply, lambda: text(reply.registers)
        return reply, lambda: [str(r) for r in reply.registers]
    if operation == "read_holding":
        reply = client.read_holding_registers(int(args[0]), int(args[1]), slave=unit)
        return reply, lambda: [str(r) for r in reply.registers]
    if operation == "write_coil":
        reply = client.write_coil(int(args[0]), args[1] == "1", slave=unit)
        return reply, lambda: []
    if operation == "write_coils":
        reply = client.write_coils(int(args[0]), [bool(b) for b in numbers(args[1])], slave=unit)
        return reply, lambda: []
    if operation == "write_register":
        reply = client.write_register(int(args[0]), int(args[1], 0), slave=unit)
        return reply, lambda: []
    if operation == "write_registers":
        reply = client.write_registers(int(args[0]), numbers(args[1]), slave=unit)
        return reply, lambda: []
    if operation == "readwrite":
        request = ReadWriteMultipleRegistersRequest(
            read_address=int(args[0]), read_count=int(args[1]), write_address=int(args[2]),
            write_registers=numbers(args[3]), unit=unit)
        reply = client.execute(request)
        return reply, lambda: [str(r) for r in reply.registers]
    raise ValueError("unknown operation " + operation)


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    clients = {}
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        source, operation, unit, args = words[0], words[1], int(words[2]), words[3:]
        try:
            if source not in clients:
                clients[source] = ModbusTcpClient(host, port, source_address=(source, 0), timeout=5, retries=0,
                                                  retry_on_empty=False)
                clients[source].connect()
            reply, values = run(clients[source], operation, unit, args)
            if reply.isError():
                code = getattr(reply, "exception_code", None)
                print("exception %d" % code if code is not None else "error %s" % reply, flush=True)
            else:
                print(" ".join(["ok"] + values()), flush=True)
        except Exception as error:  # the test reads the line; the client goes on with the next request
            clients.pop(source, None)
            print("error %s" % str(error).replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
