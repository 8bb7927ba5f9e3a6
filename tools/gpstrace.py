#!/usr/bin/env python3
"""Generates a GPS trace of a vehicle lapping a closed track, at 10 Hz.

gpstrace.py [--points FILE | --circle LAT,LON,LENGTH_M] [--laps N] [--vmin KMH] [--vmax KMH]
            [--start-offset M] [--nmea] [-o OUT]

The track is a closed polygon of "lat lon" lines (FILE) or a circle of the given length around
a centre. The vehicle starts at the first point (shifted by --start-offset metres along the
track) and drives --laps laps; its speed varies smoothly between vmin and vmax with the
position on the lap. Output: CSV lines "t_s,lat,lon,speed_kmh,heading_deg", or with --nmea
$GPRMC and $GPGGA sentences per fix (replay them with nmea_replay.py at 10 Hz)."""
import argparse
import math
import sys

from tool_input import InputError, Parser, run

R = 6378137.0
RATE = 10.0


def circle(lat, lon, length, n=720):
    r = length / (2 * math.pi)
    pts = []
    for i in range(n):
        a = 2 * math.pi * i / n
        north, east = r * math.cos(a), r * math.sin(a)
        pts.append((lat + math.degrees(north / R),
                    lon + math.degrees(east / (R * math.cos(math.radians(lat))))))
    return pts


def local(pts):
    """Points in metres (east, north) around the first point."""
    lat0, lon0 = pts[0]
    c = math.cos(math.radians(lat0))
    return [(math.radians(lon - lon0) * R * c, math.radians(lat - lat0) * R) for lat, lon in pts], (
        lat0, lon0, c)


def trace(pts, laps, vmin, vmax, offset=0.0):
    xy, (lat0, lon0, c) = local(pts)
    segs = []
    total = 0.0
    for i in range(len(xy)):
        a, b = xy[i], xy[(i + 1) % len(xy)]
        ln = math.hypot(b[0] - a[0], b[1] - a[1])
        segs.append((total, ln, a, b))
        total += ln
    s = offset % total
    t = 0.0
    end = offset + laps * total
    travelled = offset
    i = 0
    while travelled <= end:
        while not (segs[i][0] <= s < segs[i][0] + segs[i][1] or (segs[i][1] > 0 and i == len(segs) - 1 and s >= segs[i][0])):
            i = (i + 1) % len(segs)
        s0, ln, a, b = segs[i]
        f = (s - s0) / ln if ln > 0 else 0.0
        x, y = a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1])
        heading = math.degrees(math.atan2(b[0] - a[0], b[1] - a[1])) % 360.0
        v = vmin + (vmax - vmin) * 0.5 * (1 - math.cos(2 * math.pi * s / total))
        lat = lat0 + math.degrees(y / R)
        lon = lon0 + math.degrees(x / (R * c))
        yield t, lat, lon, v, heading
        step = v / 3.6 / RATE
        travelled += step
        s = (s + step) % total
        t += 1.0 / RATE


def nmea(body):
    ck = 0
    for ch in body:
        ck ^= ord(ch)
    return "$%s*%02X\r\n" % (body, ck)


def dm(value, lat):
    a = abs(value)
    d = int(a)
    m = (a - d) * 60.0
    if lat:
        return "%02d%07.4f" % (d, m), "N" if value >= 0 else "S"
    return "%03d%07.4f" % (d, m), "E" if value >= 0 else "W"


def sentences(t, lat, lon, v, heading):
    secs = 12 * 3600 + t
    hh, mm, ss = int(secs // 3600), int(secs // 60) % 60, secs % 60
    tm = "%02d%02d%05.2f" % (hh, mm, ss)
    la, ns = dm(lat, True)
    lo, ew = dm(lon, False)
    knots = v / 1.852
    rmc = "GPRMC,%s,A,%s,%s,%s,%s,%.2f,%.1f,260626,,,A" % (tm, la, ns, lo, ew, knots, heading)
    gga = "GPGGA,%s,%s,%s,%s,%s,1,09,0.9,100.0,M,47.0,M,," % (tm, la, ns, lo, ew)
    return nmea(rmc) + nmea(gga)


def circle_arg(text):
    """LAT,LON,LENGTH_M of --circle."""
    parts = text.split(",")
    try:
        lat, lon, length = (float(v) for v in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(
            "expected LAT,LON,LENGTH_M (three numbers), got %r" % text) from None
    if not (-90 <= lat <= 90 and -180 <= lon <= 180 and length > 0):
        raise argparse.ArgumentTypeError("%r is out of range (latitude -90..90, longitude "
                                         "-180..180, length above 0)" % text)
    return lat, lon, length


def read_points(path):
    """The "lat lon" points of a track file; a bad line is an InputError with its number."""
    pts = []
    with open(path) as f:
        for n, ln in enumerate(f, 1):
            if not ln.strip():
                continue
            try:
                lat, lon = (float(v) for v in ln.split()[:2])
            except ValueError:
                raise InputError(path, n, "expected: latitude longitude") from None
            pts.append((lat, lon))
    if len(pts) < 3:
        raise InputError(path, None, "a track needs at least 3 points, it has %d" % len(pts))
    return pts


def main(a):
    pts = read_points(a.points) if a.points else circle(*a.circle)
    out = open(a.out, "w", newline="") if a.out else sys.stdout
    try:
        for fix in trace(pts, a.laps, a.vmin, a.vmax, a.start_offset):
            if a.nmea:
                out.write(sentences(*fix))
            else:
                out.write("%.2f,%.8f,%.8f,%.3f,%.3f\n" % fix)
    finally:
        if out is not sys.stdout:
            out.close()
    return 0


def positive(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is no number" % text) from None
    if not v > 0:
        raise argparse.ArgumentTypeError("%r must be above 0" % text)
    return v


if __name__ == "__main__":
    ap = Parser(prog="gpstrace", description="Generates a 10-Hz GPS trace of a car lapping a "
                                 "closed track.")
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--points")
    g.add_argument("--circle", type=circle_arg, metavar="LAT,LON,LENGTH_M")
    ap.add_argument("--laps", type=positive, default=3.0)
    ap.add_argument("--vmin", type=positive, default=50.0)
    ap.add_argument("--vmax", type=positive, default=150.0)
    ap.add_argument("--start-offset", type=float, default=0.0)
    ap.add_argument("--nmea", action="store_true")
    ap.add_argument("-o", "--out")
    sys.exit(run("gpstrace", main, ap.parse_args()))
