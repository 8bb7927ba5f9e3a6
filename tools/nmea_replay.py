#!/usr/bin/env python3
"""Replays an NMEA log into a unit's serial port: nmea_replay.py LOG PORT [--rate HZ] [--loop].

PORT is a device path, or a unit root whose tyCo0.path names the pseudo-terminal of its running
unit (a root without a running unit is refused). Lines are written as they stand in the log
(bytes, line ends kept). By default the sentences of one fix (those up to the next change of the
UTC time) are written together, and each fix at the time the log gives it relative to the first
one, so a receiver that sends several sentences per fix is played at its own rate; only the
sentences that carry the time of the fix (RMC, GGA, GLL, ZDA, GNS, GBS, GST, each in its own
field) set the pace. With --rate HZ one line is written per 1/HZ seconds instead (0 writes
everything at once); a log without time fields is played at 10 lines per second. Progress
(sentences sent, seconds of the log played) goes to standard error every few seconds and at the
end."""
import argparse
import fcntl
import glob
import os
import sys
import time

from tool_input import Parser, run

# The field that holds the UTC time of the fix (hhmmss.ss), per sentence type.
TIME_FIELD = {b"GGA": 1, b"RMC": 1, b"GLL": 5, b"ZDA": 1, b"GNS": 1, b"GBS": 1, b"GST": 1}
PROGRESS_EVERY_S = 5.0


class ReplayError(Exception):
    """A condition the replay cannot go on with; the text is the whole message."""


def fix_time(line):
    """Seconds of the day of a sentence that carries the time of its fix, or None."""
    body = line.strip().lstrip(b"$!").split(b"*")[0]
    fields = body.split(b",")
    field = TIME_FIELD.get(fields[0][2:]) if fields and len(fields[0]) == 5 else None
    if field is None or len(fields) <= field or len(fields[field]) < 6:
        return None
    t = fields[field]
    try:
        h, m, s = int(t[0:2]), int(t[2:4]), float(t[4:])
    except ValueError:
        return None
    if h > 23 or m > 59 or not 0 <= s < 61:
        return None
    return h * 3600 + m * 60 + s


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
            if t + day < first + last - 43200:  # past midnight
                day += 86400.0
            last = max(last, t + day - first)
        out.append((last, ln))
    return out


def unit_running(root):
    """True while a unit process of the root holds its lock (log/rvt_<n>.lock)."""
    for lock in glob.glob(os.path.join(root, "log", "rvt_*.lock")):
        try:
            fd = os.open(lock, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        except OSError:
            pass
        finally:
            os.close(fd)
    return False


def resolve_port(port):
    """The device to write: the port itself, or the pseudo-terminal of the unit at a root."""
    if not os.path.isdir(port):
        if not os.path.exists(port):
            raise ReplayError("%s: no such port" % port)
        return port
    if not unit_running(port):
        raise ReplayError("no unit is running at %s" % port)
    try:
        with open(os.path.join(port, "tyCo0.path")) as f:
            path = f.read().strip()
    except OSError:
        path = ""
    if not path:
        raise ReplayError("the unit at %s has no serial port of its own (no tyCo0.path)" % port)
    return path


class Progress:
    def __init__(self):
        self.sent, self.played, self.next = 0, 0.0, time.monotonic() + PROGRESS_EVERY_S

    def line(self, sent, played, force=False):
        self.sent, self.played = sent, played
        now = time.monotonic()
        if force or now >= self.next:
            self.next = now + PROGRESS_EVERY_S
            sys.stderr.write("nmea_replay: %d sentences sent, %.1f s of the log played\n" %
                             (self.sent, self.played))
            sys.stderr.flush()


def play(fd, plan, loop):
    progress, sent, played = Progress(), 0, 0.0
    try:
        while True:
            start = time.monotonic()
            for at, line in plan:
                wait = start + at - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    os.write(fd, line)
                except OSError as e:
                    raise ReplayError("the port went away after %d sentences (%s); has the unit "
                                      "stopped?" % (sent, e.strerror)) from None
                sent += 1
                progress.line(sent, played + at)
            played += plan[-1][0] if plan else 0.0
            if not loop:
                break
            # the next round starts one fix interval after the last fix
            time.sleep(plan[-1][0] / max(len(plan) - 1, 1) if plan else 0.1)
    finally:
        progress.line(sent, played, force=True)


def main(a):
    with open(a.log, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    port = resolve_port(a.port)
    plan = schedule(lines, a.rate)
    fd = os.open(port, os.O_WRONLY | os.O_NOCTTY)
    try:
        play(fd, plan, a.loop)
    finally:
        os.close(fd)
    return 0


def guarded(a):
    try:
        return main(a)
    except ReplayError as e:
        sys.stderr.write("nmea_replay: %s\n" % e)
        return 1


if __name__ == "__main__":
    ap = Parser(prog="nmea_replay", description="Replays an NMEA log into a unit's serial port.")
    ap.add_argument("log")
    ap.add_argument("port", help="a device path, or a unit root with a running unit")
    ap.add_argument("--rate", type=float, default=None)
    ap.add_argument("--loop", action="store_true")
    sys.exit(run("nmea_replay", guarded, ap.parse_args()))
