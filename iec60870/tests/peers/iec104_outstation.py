#!/usr/bin/env python3
"""A controlled station for the link tests: waits for one control centre to connect and plays
the frames its standard input gives (see iec104_peer.py for the lines in and out).

Usage: iec104_outstation.py HOST PORT
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import iec104_peer  # noqa: E402

if __name__ == "__main__":
    iec104_peer.main(["listen"] + sys.argv[1:])
