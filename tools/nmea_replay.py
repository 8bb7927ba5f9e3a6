#!/usr/bin/env python3
"""Replays an NMEA log into a unit's serial port: nmea_replay.py LOG PORT [--rate HZ] [--loop].

PORT is a device path, or a unit root whose tyCo0.path names the pseudo-terminal. Lines are
written as they stand in the log (bytes, line ends kept), one line per 1/HZ seconds
(default 10 Hz; 0 writes everything at once)."""
import argparse
import os
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    ap.add_argument("port")
    ap.add_argument("--rate", type=float, default=10.0)
    ap.add_argument("--loop", action="store_true")
    a = ap.parse_args()
    port = a.port
    if os.path.isdir(port):
        with open(os.path.join(port, "tyCo0.path")) as f:
            port = f.read().strip()
    with open(a.log, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    fd = os.open(port, os.O_WRONLY | os.O_NOCTTY)
    try:
        while True:
            for line in lines:
                os.write(fd, line)
                if a.rate > 0:
                    time.sleep(1.0 / a.rate)
            if not a.loop:
                break
    finally:
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
