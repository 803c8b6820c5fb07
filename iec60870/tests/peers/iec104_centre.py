#!/usr/bin/env python3
"""A control centre for the link tests: connects to a controlled station and plays the frames
its standard input gives (see iec104_peer.py for the lines in and out).

Usage: iec104_centre.py HOST PORT [BIND_ADDRESS]
  BIND_ADDRESS: the local address to connect from (another loopback address is another centre).
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import iec104_peer  # noqa: E402

if __name__ == "__main__":
    iec104_peer.main(["connect"] + sys.argv[1:])
