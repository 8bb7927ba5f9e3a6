#!/usr/bin/env python3
"""Makes a track database file (rtracks.xml) from a list of tracks.

mktracks.py LIST [-o OUT] [--version N]

LIST has one track per line: "id latitude longitude length_m [name]" (blank lines and lines
starting with # are skipped). The tracks go into one BaseTracks block."""
import argparse
import sys
from xml.sax.saxutils import quoteattr

from tool_input import InputError, run, write_whole


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("list")
    ap.add_argument("-o", "--out")
    ap.add_argument("--version", type=int, default=1)
    a = ap.parse_args()
    tracks = []
    with open(a.list) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 4)
            if len(parts) < 4:
                raise InputError(a.list, n, "expected: id latitude longitude length [name]")
            try:
                tid, lat, lon = int(parts[0]), float(parts[1]), float(parts[2])
                length = float(parts[3])
            except ValueError as e:
                raise InputError(a.list, n, "expected: id latitude longitude length [name] (%s)"
                                 % e) from None
            name = parts[4] if len(parts) > 4 else "track %d" % tid
            if not (-90 <= lat <= 90 and -180 <= lon <= 180) or not 0 < length < float("inf"):
                raise InputError(a.list, n, "position or length out of range")
            tracks.append((tid, lat, lon, length, name))
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<Tracks>",
           '  <BaseTracks version="%d" num="%d">' % (a.version, len(tracks))]
    for tid, lat, lon, length, name in tracks:
        out.append('    <track name=%s trackId="%d" latitude="%.7f" longitude="%.7f" '
                   'tracklen="%.1f"/>' % (quoteattr(name[:64]), tid, lat, lon, length))
    out += ["  </BaseTracks>", "</Tracks>", ""]
    text = "\n".join(out)
    if a.out:
        write_whole(a.out, text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(run("mktracks", main))
