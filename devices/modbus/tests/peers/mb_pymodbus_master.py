#!/usr/bin/python3
"""A Modbus master (client) for the server tests, on pymodbus (Debian's python3-pymodbus 3.0).

Usage:
  mb_pymodbus_master.py tcp <host> <port> [unit]   connects to <host>:<port>
  mb_pymodbus_master.py rtu <device> [unit]        RTU frames on a serial device (a pty)
  mb_pymodbus_master.py ascii <device> [unit]      ASCII frames on a serial device (a pty)
Serial lines run at 115200 8N1. The unit address defaults to 1; addresses are the ones on the
wire (from 0). When connected (or the device is open) it prints "ready"; a failed start prints
"error <text>" and ends.

Requests, one command per line on standard input, one answer line on standard output (flushed),
the same set as mb_libmodbus_master:
  r1|r2|r3|r4 <address> <count>   -> "values <v1> <v2> ..." (bits 0/1, registers unsigned)
  w5 <address> <0|1>              -> "ok"
  w6 <address> <value>            -> "ok"   (the low 16 bits)
  w15 <address> <b1> [b2 ...]     -> "ok"
  w16 <address> <v1> [v2 ...]     -> "ok"
  loop3 <address> <count> <n>     n reads of holding registers back to back
  loop16 <address> <count> <n>    n writes (request i writes i + j to register j)
                                  -> "done <n> <microseconds the n requests took>"
A request answered with an exception gives "exception <code>", any other failure "error <text>";
a loop stops at its first failure with "failed <i> " and that answer.
  quit                            -> "bye", then the master disconnects and ends
Unknown or malformed commands answer "error usage".

One thread: each request waits for its answer (time-out 3 s, no retries) before the next line.
"""

import logging
import os
import sys
import time

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.exceptions import ModbusException
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.pdu import ExceptionResponse


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def outcome(response):
    """The answer line of a failed request, or None when the response is a good one."""
    if isinstance(response, ExceptionResponse):
        return "exception %d" % response.exception_code
    if response is None:
        return "error no answer"
    if response.isError():
        return "error " + str(response).replace("\n", " ")
    return None


class Master:
    def __init__(self, client, unit):
        self.client = client
        self.unit = unit

    def read(self, fc, address, count):
        calls = {1: self.client.read_coils, 2: self.client.read_discrete_inputs,
                 3: self.client.read_holding_registers, 4: self.client.read_input_registers}
        response = calls[fc](address, count, slave=self.unit)
        failed = outcome(response)
        if failed:
            return failed
        values = response.bits[:count] if fc <= 2 else response.registers
        return "values " + " ".join(str(int(v)) for v in values)

    def write(self, fc, address, values):
        if fc == 5:
            response = self.client.write_coil(address, values[0] != 0, slave=self.unit)
        elif fc == 6:
            response = self.client.write_register(address, values[0] & 0xFFFF, slave=self.unit)
        elif fc == 15:
            response = self.client.write_coils(address, [v != 0 for v in values],
                                               slave=self.unit)
        else:
            response = self.client.write_registers(address, [v & 0xFFFF for v in values],
                                                   slave=self.unit)
        return outcome(response) or "ok"

    def loop(self, fc, address, count, n):
        start = time.monotonic()
        for i in range(n):
            if fc == 3:
                answer = self.read(3, address, count)
                good = answer.startswith("values ")
            else:
                answer = self.write(16, address, [(i + j) & 0xFFFF for j in range(count)])
                good = answer == "ok"
            if not good:
                return "failed %d %s" % (i, answer)
        return "done %d %d" % (n, int((time.monotonic() - start) * 1000000))

    def command(self, line):
        words = line.split()
        if not words:
            return None
        verb = words[0]
        if verb == "quit":
            return "bye"
        try:
            numbers = [int(w, 0) for w in words[1:]]
        except ValueError:
            return "error usage"
        try:
            if verb in ("r1", "r2", "r3", "r4") and len(numbers) == 2:
                return self.read(int(verb[1]), numbers[0], numbers[1])
            if verb in ("w5", "w6") and len(numbers) == 2:
                return self.write(int(verb[1]), numbers[0], numbers[1:])
            if verb in ("w15", "w16") and len(numbers) >= 2:
                return self.write(int(verb[1:]), numbers[0], numbers[1:])
            if verb in ("loop3", "loop16") and len(numbers) == 3:
                return self.loop(int(verb[4:]), numbers[0], numbers[1], numbers[2])
        except (ModbusException, OSError, ValueError, AttributeError) as err:
            return "error " + str(err).replace("\n", " ")
        return "error usage"


def main(argv):
    logging.disable(logging.CRITICAL)
    if len(argv) >= 4 and argv[1] == "tcp":
        client = ModbusTcpClient(argv[2], port=int(argv[3]), timeout=3, retries=0,
                                 retry_on_empty=False, reconnect_delay=0)
        unit = int(argv[4], 0) if len(argv) > 4 else 1
    elif len(argv) >= 3 and argv[1] in ("rtu", "ascii"):
        framer = ModbusRtuFramer if argv[1] == "rtu" else ModbusAsciiFramer
        client = ModbusSerialClient(argv[2], framer=framer, baudrate=115200, bytesize=8,
                                    parity="N", stopbits=1, timeout=3, retries=0,
                                    retry_on_empty=False, reconnect_delay=0)
        unit = int(argv[3], 0) if len(argv) > 3 else 1
    else:
        say("error usage: tcp <host> <port> [unit] | rtu <device> [unit] | ascii <device> [unit]")
        return 2
    if not client.connect():
        say("error connect")
        return 1
    master = Master(client, unit)
    say("ready")
    for line in sys.stdin:
        answer = master.command(line)
        if answer is not None:
            say(answer)
        if answer == "bye":
            break
    client.close()
    return 0


if __name__ == "__main__":
    code = main(sys.argv)
    sys.stdout.flush()
    os._exit(code)
