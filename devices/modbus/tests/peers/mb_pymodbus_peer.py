#!/usr/bin/python3
"""A Modbus server for the client tests, on pymodbus (Debian's python3-pymodbus 3.0).

Usage:
  mb_pymodbus_peer.py tcp <port> [unit]      listens on 127.0.0.1:<port> (0: a free port)
  mb_pymodbus_peer.py rtu <device> [unit]    RTU frames on a serial device (a pty)
  mb_pymodbus_peer.py ascii <device> [unit]  ASCII frames on a serial device (a pty)

The unit address defaults to 1. The data model is one slave with zero-based addresses (the
address on the wire is the index in the table), 65536 of each kind, all 0 at start.

Control, one command per line on standard input, one answer line on standard output (flushed):
  set <co|di|hr|ir> <address> <v1> [v2 ...]   -> "ok"      registers take 0..65535 (a negative
                                                           value is taken as its 16-bit pattern)
  get <co|di|hr|ir> <address> <count>         -> "values <v1> <v2> ..."
  unit <n>                                    -> "ok"      answers only to unit n from now on;
                                                           requests to other units stay unanswered
                                                           (a silent device for the link tests)
  exception <1|0>                             -> "ok"      1: every read or write is answered with
                                                           exception 02 (ILLEGAL DATA ADDRESS);
                                                           0: normal answers again
  quit                                        -> "bye", then the server stops
Unknown commands answer "error <text>".

Every write request the server served is printed as it happens, on a line of its own:
  "write <function code> <address> <v1> [v2 ...]"
(coils as 0/1, registers as unsigned 16-bit numbers). Writes made through "set" are not printed.

When the server listens it prints "ready" (TCP: "ready <port>").
"""

import asyncio
import logging
import os
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer

KINDS = {"co": 1, "di": 2, "hr": 3, "ir": 4}
WRITE_CODES = {5, 6, 15, 16, 22, 23}
SIZE = 65536


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class RecordingContext(ModbusSlaveContext):
    """The slave's tables; every write a request makes is printed."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.quiet = False  # true while the control commands write
        self.exception = 0

    def validate(self, fc_as_hex, address, count=1):
        if self.exception:
            return False
        return super().validate(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):  # noqa: N802 (pymodbus's name)
        if not self.quiet and fc_as_hex in WRITE_CODES:
            shown = " ".join(str(int(v) & 0xFFFF) for v in values)
            say("write %d %d %s" % (fc_as_hex, address, shown))
        super().setValues(fc_as_hex, address, values)


def make_context():
    def block():
        return ModbusSequentialDataBlock(0, [0] * SIZE)

    return RecordingContext(di=block(), co=block(), hr=block(), ir=block(), zero_mode=True)


class Peer:
    def __init__(self, unit):
        self.slave = make_context()
        self.unit = unit
        self.context = ModbusServerContext(slaves={unit: self.slave}, single=False)
        self.server = None

    def command(self, line):
        words = line.split()
        if not words:
            return None
        try:
            if words[0] == "set" and len(words) >= 4 and words[1] in KINDS:
                kind = KINDS[words[1]]
                values = [int(w, 0) for w in words[3:]]
                if kind >= 3:
                    values = [v & 0xFFFF for v in values]
                else:
                    values = [1 if v else 0 for v in values]
                self.slave.quiet = True
                try:
                    self.slave.setValues(kind, int(words[2], 0), values)
                finally:
                    self.slave.quiet = False
                return "ok"
            if words[0] == "get" and len(words) == 4 and words[1] in KINDS:
                got = self.slave.getValues(KINDS[words[1]], int(words[2], 0), int(words[3], 0))
                return "values " + " ".join(str(int(v)) for v in got)
            if words[0] == "unit" and len(words) == 2:
                new_unit = int(words[1], 0)
                del self.context[self.unit]
                self.unit = new_unit
                self.context[new_unit] = self.slave
                return "ok"
            if words[0] == "exception" and len(words) == 2:
                self.slave.exception = int(words[1], 0)
                return "ok"
            if words[0] == "quit":
                return "bye"
        except (ValueError, KeyError, IndexError) as err:
            return "error " + str(err).replace("\n", " ")
        return "error unknown command"


async def serve(argv):
    if len(argv) < 3 or argv[1] not in ("tcp", "rtu", "ascii"):
        say("error usage: tcp <port> | rtu <device> | ascii <device> [unit]")
        return 2
    unit = int(argv[3], 0) if len(argv) > 3 else 1
    peer = Peer(unit)
    loop = asyncio.get_running_loop()
    if argv[1] == "tcp":
        server = ModbusTcpServer(peer.context, framer=ModbusSocketFramer,
                                 address=("127.0.0.1", int(argv[2])), allow_reuse_address=True,
                                 ignore_missing_slaves=True)
    else:
        framer = ModbusRtuFramer if argv[1] == "rtu" else ModbusAsciiFramer
        server = ModbusSerialServer(peer.context, framer=framer, port=argv[2], baudrate=115200,
                                    timeout=0.005, ignore_missing_slaves=True,
                                    auto_reconnect=False)
    peer.server = server
    if argv[1] != "tcp":
        await server.start()  # opens the device
    task = asyncio.ensure_future(server.serve_forever())

    # Wait until the server listens (TCP) or has opened its device (serial).
    for _ in range(1000):
        await asyncio.sleep(0.01)
        if task.done():
            say("error server ended: %r" % (task.exception(),))
            return 1
        if argv[1] == "tcp":
            inner = getattr(server, "server", None)
            if inner is not None and inner.sockets:
                say("ready %d" % inner.sockets[0].getsockname()[1])
                break
        elif getattr(server, "transport", None) is not None or \
                getattr(server, "protocol", None) is not None:
            say("ready")
            break
    else:
        say("error server did not start")
        return 1

    done = asyncio.Event()
    pending = bytearray()

    def on_input():
        data = os.read(sys.stdin.fileno(), 4096)
        if not data:
            done.set()
            return
        pending.extend(data)
        while b"\n" in pending:
            at = pending.index(b"\n")
            line = pending[:at].decode("utf-8", "replace")
            del pending[:at + 1]
            answer = peer.command(line)
            if answer is not None:
                say(answer)
            if answer == "bye":
                done.set()

    loop.add_reader(sys.stdin.fileno(), on_input)
    await done.wait()
    loop.remove_reader(sys.stdin.fileno())
    task.cancel()
    return 0


def main():
    logging.disable(logging.CRITICAL)
    try:
        code = asyncio.run(serve(sys.argv))
    except KeyboardInterrupt:
        code = 0
    sys.stdout.flush()
    os._exit(code)


if __name__ == "__main__":
    main()
