#!/usr/bin/env python3
"""Checks the measurement files a killed meas_powercut_writer left behind.

    meas_powercut_check.py MEASDIR MANIFEST [--any-values]

Every closed file (its write permission taken away at the close) must decode completely with
tools/measdump.py; a file still open at the cut must decode up to the piece the cut went
through. Every record must carry the value the writer derives from its time stamp (unless
--any-values: the files of the real process carry its channels), and its time stamps must rise
within each block of a file. MANIFEST lists the files of the previous
check with their digests: each of them must still be there, unchanged. It is rewritten with
the files found now; files unchanged since are not decoded again. Prints "ok files N, new: closed
C records R" or "FAIL ..." (exit 1).
"""
import hashlib
import os
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools"))
import measdump  # noqa: E402


def expected(blk, ts, rec):
    if blk == 1:
        return rec[4:] == ((ts * 2654435761) & 0xFFFFFFFF).to_bytes(4, "big")
    if blk == 2:
        return rec[4:] == bytes([((ts >> 8) ^ 0x5A) & 0xFF, (ts ^ 0xA5) & 0xFF])
    return False


def check_file(path, any_values):
    with open(path, "rb") as fh:
        buf = fh.read()
    closed = not (os.stat(path).st_mode & stat.S_IWUSR)
    _, _, items, damage = measdump.decode(buf)
    if damage is not None:
        if closed:
            return None, "closed file %s does not decode: %s" % (path, damage)
        if damage.offset < measdump.HEADER_LEN:
            return (closed, 0), None  # cut before its opening part was written
        # The part before the cut reads alone, as a file ending there.
        _, _, again, damage2 = measdump.decode(buf[:damage.offset])
        if damage2 is not None or len(again) != len(items):
            return None, "open file %s: the part before the cut does not decode: %s" % (
                path, damage2)
    count = 0
    last = {}
    for kind, it in items:
        if kind != "frame":
            continue
        for blk, ts, rec, _ in it["records"]:
            if not any_values and not expected(blk, ts, rec):
                return None, "%s: block %d record at %u has a wrong value %s" % (
                    path, blk, ts, rec.hex())
            if blk in last and ts <= last[blk]:
                return None, "%s: block %d time stamp %u after %u" % (path, blk, ts, last[blk])
            last[blk] = ts
            count += 1
    return (closed, count), None


def main():
    if len(sys.argv) not in (3, 4) or (len(sys.argv) == 4 and sys.argv[3] != "--any-values"):
        print("usage: meas_powercut_check.py MEASDIR MANIFEST [--any-values]")
        return 2
    folder, manifest = sys.argv[1], sys.argv[2]
    any_values = len(sys.argv) == 4
    before = {}
    if os.path.exists(manifest):
        with open(manifest) as fh:
            for line in fh:
                name, digest = line.split()
                before[name] = digest
    now = {}
    closed = records = 0
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        with open(path, "rb") as fh:
            now[name] = hashlib.sha256(fh.read()).hexdigest()
        if before.get(name) == now[name]:
            continue  # checked before and unchanged since
        res, err = check_file(path, any_values)
        if err:
            print("FAIL " + err)
            return 1
        closed += 1 if res[0] else 0
        records += res[1]
    for name, digest in before.items():
        if name not in now:
            print("FAIL %s of an earlier run is gone" % name)
            return 1
        if now[name] != digest:
            print("FAIL %s of an earlier run changed" % name)
            return 1
    with open(manifest, "w") as fh:
        for name, digest in now.items():
            fh.write("%s %s\n" % (name, digest))
    print("ok files %d, new: closed %d records %d" % (len(now), closed, records))
    return 0


if __name__ == "__main__":
    sys.exit(main())
