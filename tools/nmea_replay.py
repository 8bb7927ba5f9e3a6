#!/usr/bin/env python3
"""Replays an NMEA log into a unit's serial port: nmea_replay.py LOG PORT [--rate HZ] [--loop].

PORT is a device path, or a unit root whose tyCo0.path names the pseudo-terminal. Lines are
written as they stand in the log (bytes, line ends kept). By default the sentences of one fix
(those with the same UTC time field) are written together, and each fix at the time the log
gives it relative to the first one, so a receiver that sends several sentences per fix is played
at its own rate. With --rate HZ one line is written per 1/HZ seconds instead (0 writes
everything at once); a log without time fields is played at 10 lines per second."""
import argparse
import os
import sys
import time

# Sentences whose second field is the UTC time of the fix (hhmmss.ss).
TIMED = (b"GGA", b"RMC", b"GLL", b"ZDA", b"GNS", b"GBS", b"GST")


def fix_time(line):
    """Seconds of the day of a timed sentence, or None."""
    body = line.strip().lstrip(b"$").split(b"*")[0]
    fields = body.split(b",")
    if len(fields) < 2 or fields[0][2:] not in TIMED or len(fields[1]) < 6:
        return None
    try:
        t = fields[1]
        return int(t[0:2]) * 3600 + int(t[2:4]) * 60 + float(t[4:])
    except ValueError:
        return None


def schedule(lines, rate):
    """(delay from the start in seconds, line) for every line."""
    if rate is not None:
        return [(i / rate if rate > 0 else 0.0, ln) for i, ln in enumerate(lines)]
    times = [fix_time(ln) for ln in lines]
    if all(t is None for t in times):
        return schedule(lines, 10.0)
    out, first, last, day = [], None, 0.0, 0.0
    for t, ln in zip(times, lines):
        if t is not None:
            if first is None:
                first = t
            if t + day < last - 43200:  # past midnight
                day += 86400.0
            last = max(last, t + day - first)
        out.append((last, ln))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    ap.add_argument("port")
    ap.add_argument("--rate", type=float, default=None)
    ap.add_argument("--loop", action="store_true")
    a = ap.parse_args()
    port = a.port
    if os.path.isdir(port):
        with open(os.path.join(port, "tyCo0.path")) as f:
            port = f.read().strip()
    with open(a.log, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    plan = schedule(lines, a.rate)
    fd = os.open(port, os.O_WRONLY | os.O_NOCTTY)
    try:
        while True:
            start = time.monotonic()
            for at, line in plan:
                wait = start + at - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                os.write(fd, line)
            if not a.loop:
                break
            # the next round starts one fix interval after the last fix
            time.sleep(plan[-1][0] / max(len(plan) - 1, 1) if plan else 0.1)
    finally:
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
