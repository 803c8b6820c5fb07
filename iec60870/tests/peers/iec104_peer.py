#!/usr/bin/env python3
"""The scripted IEC 60870-5-104 peer of the link tests: one TCP connection, frames by hand.
iec104_centre.py (a control centre) and iec104_outstation.py (a controlled station) run it;
it also runs on its own:
  iec104_peer.py connect HOST PORT [BIND_ADDRESS]   connect (retrying for 10 s while refused)
  iec104_peer.py listen HOST PORT                   accept one connection, then stop listening

Prints one line per event on standard output, flushed at once:
  listening            (listen) the socket is ready for the connection
  up <peer address>    the connection stands
  recv <HEX>           one received APDU (split by its start octet 68H and length octet)
  junk <HEX>           received bytes that do not start with 68H (all of them, then dropped)
  sent <HEX>           bytes this peer sent
  send-failed          the bytes of a send line could not be written
  answering <N>        an answer-testfr line was taken
  closed               a close line was carried out
  eof                  the other side closed the connection
  fail <text>          the connection could not be made

Reads commands from standard input, one per line:
  send <HEX>           send the bytes as they are (one or several frames, or anything else)
  answer-testfr <N>    answer the next N TESTFR act at once with TESTFR con (printed as sent)
  close                close the connection (the process stays until its input ends)
The process ends when its standard input ends.
"""
import os
import select
import socket
import sys
import time


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def to_hex(data):
    return " ".join("%02X" % b for b in data)


def make_connection(argv):
    mode, host, port = argv[0], argv[1], int(argv[2])
    if mode == "listen":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
        listener.listen(1)
        out("listening")
        conn, address = listener.accept()
        listener.close()
        return conn, address[0]
    deadline = time.monotonic() + 10.0
    while True:
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if len(argv) > 3:
            conn.bind((argv[3], 0))
        try:
            conn.connect((host, port))
            return conn, host
        except OSError as e:
            conn.close()
            if time.monotonic() > deadline:
                out("fail " + str(e))
                return None, None
            time.sleep(0.05)


TESTFR_ACT = bytes.fromhex("68 04 43 00 00 00")
TESTFR_CON = bytes.fromhex("68 04 83 00 00 00")


class State:
    """What the input lines set: how many TESTFR act this peer still answers by itself."""
    testfr_answers = 0


def split_frames(buf, conn):
    """Prints every whole APDU at the front of buf, answering TESTFR act when asked to;
    answers the bytes left over."""
    while buf:
        if buf[0] != 0x68:
            out("junk " + to_hex(buf))
            return bytearray()
        if len(buf) < 2 or len(buf) < 2 + buf[1]:
            return buf
        frame_len = 2 + buf[1]
        frame = bytes(buf[:frame_len])
        out("recv " + to_hex(frame))
        buf = buf[frame_len:]
        if frame == TESTFR_ACT and State.testfr_answers > 0:
            State.testfr_answers -= 1
            try:
                conn.sendall(TESTFR_CON)
                out("sent " + to_hex(TESTFR_CON))
            except OSError:
                out("send-failed")
    return buf


def command(conn, line):
    """Carries out one input line; answers the connection (None once closed)."""
    words = line.split(None, 1)
    if not words or conn is None:
        return conn
    if words[0] == "send" and len(words) > 1:
        data = bytes.fromhex(words[1])
        try:
            conn.sendall(data)
            out("sent " + to_hex(data))
        except OSError:
            out("send-failed")
    elif words[0] == "answer-testfr" and len(words) > 1:
        State.testfr_answers = int(words[1])
        out("answering " + words[1])
    elif words[0] == "close":
        conn.close()
        out("closed")
        return None
    return conn


def main(argv):
    conn, address = make_connection(argv)
    if conn is None:
        while os.read(0, 4096):
            pass
        return
    out("up " + address)
    buf = bytearray()
    pending = b""
    stdin_open = True
    while stdin_open:
        watched = [sys.stdin] + ([conn] if conn is not None else [])
        ready, _, _ = select.select(watched, [], [])
        if conn is not None and conn in ready:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                out("eof")
                conn.close()
                conn = None
            else:
                buf = split_frames(buf + data, conn)
        if sys.stdin in ready:
            chunk = os.read(0, 4096)
            if not chunk:
                stdin_open = False
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                conn = command(conn, line.decode())
    if conn is not None:
        conn.close()


if __name__ == "__main__":
    main(sys.argv[1:])
