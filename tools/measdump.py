#!/usr/bin/env python3
"""Reads a "MeasData v6.0" measurement file and prints its header, block descriptors, meta
blocks and records, or writes the records as CSV.

    measdump.py FILE                  readable dump
    measdump.py FILE --csv OUT.csv    records as CSV (block, time stamp, seconds, values)
    measdump.py FILE --records        one line per record: block, time stamp, record in hex

Records are given with their absolute time stamps. A block that carries f sub-samples per
record is printed as its sub-sample rows (4-byte, then 2-byte, then 1-byte values of one
sub-sample) unless --layout ID=Q4,Q2,Q1 names its numbers of 4-, 2- and 1-byte items, which
rebuilds the record as logged (each item's f values together). --items ID=S1,S2,... splits the
records of a block into big-endian values of the given sizes for the readable dump and CSV.

A file that is cut off or damaged (as a power cut or a full drive leaves it) is read up to the
piece that cannot be read: everything before it is printed as usual (dump, records or CSV), then
a line on standard error says at which offset and why reading stopped; nothing after it is
guessed.

Exit status:
    0  the whole file was read
    1  the file cannot be opened or read, or CSV output cannot be written
    2  bad command line
    3  the file is cut off or damaged: what comes before the damage was printed
A reader that goes away early (`measdump.py FILE --records | head`) ends the program quietly
with status 141, as a shell reports a program ended by a broken pipe.
"""
import argparse
import csv
import os
import struct
import sys

EXIT_UNREADABLE = 1
EXIT_DAMAGED = 3
EXIT_BROKEN_PIPE = 141

HEADER_LEN = 42
MAGIC = b"MeasData v6.0\x00"
META_NAMES = {
    1: "configuration",
    2: "status block",
    3: "car identification",
    4: "start time stamp",
    5: "end time stamp",
    6: "event",
    7: "time master",
}


class FormatError(Exception):
    def __init__(self, offset, text):
        super().__init__("error at offset %d: %s" % (offset, text))
        self.offset = offset
        self.text = text


def crc16_mcrf4xx(data, crc=0xFFFF):
    """CRC-16/MCRF4XX computed bit by bit (reflected polynomial 0x8408, no final XOR)."""
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def unpack_bits(data, offset):
    """Decodes the run-length coding; offset is the file position of data[0]."""
    out = bytearray()
    i = 0
    while i < len(data):
        c = data[i]
        if c < 0x80:
            n = c + 1
            if i + 1 + n > len(data):
                raise FormatError(offset + i, "literal of %d bytes runs past the frame" % n)
            out += data[i + 1:i + 1 + n]
            i += 1 + n
        else:
            if i + 1 >= len(data):
                raise FormatError(offset + i, "repeat without its byte")
            out += bytes([data[i + 1]]) * (2 - (c - 256))
            i += 2
    return bytes(out)


def parse_header(buf):
    if len(buf) < HEADER_LEN:
        raise FormatError(len(buf), "file ends inside the %d-byte header" % HEADER_LEN)
    if buf[0] != 0 or buf[1] != HEADER_LEN:
        raise FormatError(0, "header length bytes %02X %02X, expected 00 2A" % (buf[0], buf[1]))
    if buf[2:16] != MAGIC:
        raise FormatError(2, "no \"MeasData v6.0\" identification")
    (version,) = struct.unpack_from(">H", buf, 18)
    if version != 6:
        raise FormatError(18, "format version %d, expected 6" % version)
    copy = bytearray(buf[:HEADER_LEN])
    for i in (0, 1, 20, 21, 34, 35, 36, 37, 38, 39):
        copy[i] = 0
    (stored,) = struct.unpack_from(">H", buf, 20)
    computed = crc16_mcrf4xx(copy)
    if stored != computed:
        raise FormatError(20, "header CRC 0x%04X, computed 0x%04X" % (stored, computed))
    npcode, pcode, lap, outing, fragment = struct.unpack_from(">HHHHH", buf, 22)
    if npcode != (~pcode & 0xFFFF):
        raise FormatError(22, "PCODE complement 0x%04X does not match PCODE 0x%04X" % (npcode, pcode))
    return {
        "version": version,
        "crc": stored,
        "pcode": pcode,
        "lap": lap,
        "outing": outing,
        "fragment": fragment,
        "num_blocks": buf[32],
        "meas_index": buf[33],
        "created": "20%X-%02X-%02X %02X:%02X:%02X" % tuple(buf[34:40]),
        "abs_lap": struct.unpack_from(">H", buf, 40)[0],
    }


def rebuild(rows, ts, f, layout):
    """Record bytes of a sub-sample block from its rows; item-major when the layout is known."""
    if layout is None:
        return ts + b"".join(rows)
    q4, q2, q1 = layout
    s = 4 * q4 + 2 * q2 + q1
    if s != len(rows[0]):
        raise ValueError("layout does not match the sub-sample row of %d bytes" % len(rows[0]))
    out = bytearray(ts)
    for base, size, count in ((0, 4, q4), (4 * q4, 2, q2), (4 * q4 + 2 * q2, 1, q1)):
        for item in range(count):
            for k in range(f):
                start = base + item * size
                out += rows[k][start:start + size]
    return bytes(out)


def decode_frame(buf, pos, descr, layouts):
    if pos + 4 > len(buf):
        raise FormatError(pos, "file ends inside a frame header")
    blk, count, plen = buf[pos], buf[pos + 1], struct.unpack_from(">H", buf, pos + 2)[0]
    if blk not in descr:
        raise FormatError(pos, "frame of block %d, which has no descriptor" % blk)
    if pos + 4 + plen > len(buf):
        raise FormatError(pos, "frame payload of %d bytes runs past the end of the file (%d left)"
                          % (plen, len(buf) - pos - 4))
    if count == 0 or plen == 0:
        raise FormatError(pos, "empty frame")
    raw = unpack_bits(buf[pos + 4:pos + 4 + plen], pos + 4)
    rec = descr[blk]
    if len(raw) % rec != 0:
        raise FormatError(pos, "frame unpacks to %d bytes, no multiple of the record size %d"
                          % (len(raw), rec))
    n = len(raw) // rec
    if count % n != 0 or (count // n > 1 and (rec - 4) % (count // n) != 0):
        raise FormatError(pos, "record count %d does not fit %d records of %d bytes"
                          % (count, n, rec))
    f = count // n
    records = []
    ts = 0
    for r in range(n):
        diff = bytes(raw[b * n + r] for b in range(4))
        ts = (ts + struct.unpack(">I", diff)[0]) & 0xFFFFFFFF
        tsb = struct.pack(">I", ts)
        if f == 1:
            body = bytes(raw[b * n + r] for b in range(4, rec))
            records.append((blk, ts, tsb + body, f))
        else:
            s = (rec - 4) // f
            rows = [bytes(raw[4 * n + j * f * n + r * f + k] for j in range(s)) for k in range(f)]
            try:
                records.append((blk, ts, rebuild(rows, tsb, f, layouts.get(blk)), f))
            except ValueError as e:
                raise FormatError(pos, str(e))
    return pos + 4 + plen, {"offset": pos, "block": blk, "count": count, "packed": plen,
                            "factor": f, "records": records}


def decode(buf, layouts=None):
    """File -> (header, descriptors, items, damage). Items are ("meta", dict) or ("frame", dict).
    damage is None when the whole file was read; otherwise it is the FormatError of the first
    piece that cannot be read, and header (None when it is that piece), descriptors and items hold
    everything before it."""
    state = {"header": None, "order": [], "items": []}
    try:
        decode_into(buf, layouts or {}, state)
    except FormatError as e:
        return state["header"], state["order"], state["items"], e
    return state["header"], state["order"], state["items"], None


def decode_into(buf, layouts, state):
    header = state["header"] = parse_header(buf)
    pos = HEADER_LEN
    descr = {}
    order = state["order"]
    for i in range(header["num_blocks"]):
        if pos + 9 > len(buf):
            raise FormatError(pos, "file ends inside block descriptor %d" % i)
        blk, rec, zero = struct.unpack_from(">BII", buf, pos)
        if rec < 4:
            raise FormatError(pos, "block %d has record size %d" % (blk, rec))
        if blk in descr or blk == 0xFF:
            raise FormatError(pos, "block id %d is not usable" % blk)
        descr[blk] = rec
        order.append((blk, rec))
        pos += 9
    items = state["items"]
    while pos < len(buf):
        if buf[pos] == 0xFF:
            if pos + 6 > len(buf):
                raise FormatError(pos, "file ends inside a meta block header")
            mtype = buf[pos + 1]
            (length,) = struct.unpack_from(">I", buf, pos + 2)
            if mtype == 0 or mtype >= 8:
                raise FormatError(pos, "meta block of invalid type %d" % mtype)
            if pos + 6 + length > len(buf):
                raise FormatError(pos, "meta block payload of %d bytes runs past the end of the "
                                  "file (%d left)" % (length, len(buf) - pos - 6))
            payload = bytes(buf[pos + 6:pos + 6 + length])
            items.append(("meta", {"offset": pos, "type": mtype, "payload": payload}))
            pos += 6 + length
        else:
            pos, frame = decode_frame(buf, pos, descr, layouts)
            items.append(("frame", frame))


def cstr(b):
    return b.split(b"\0")[0].decode("latin-1")


def event_text(p):
    """Event meta block: u16 1, u16 1, id, time stamp, duration, kind, severity, PID, name, text
    and the sending unit's application name, each text NUL-ended."""
    if len(p) < 22 or p[:4] != b"\0\1\0\1":
        return None
    ev_id, ts, dur, kind, sev, pid = struct.unpack_from(">IIIBBH", p, 4)
    texts = p[20:].split(b"\0")
    if len(texts) < 4:
        return None
    name, text, app = (t.decode("latin-1") for t in texts[:3])
    return ("event id 0x%08X ts %u duration %u kind %d severity %d pid %d name %r text %r "
            "app %r" % (ev_id, ts, dur, kind, sev, pid, name, text, app))


SB_PAGE1 = 124
SB_LAPSTK = 1196


def status_block(p):
    """Status block ("StateData V"): page 1 texts, EPK and the lap stack (oldest first), or None."""
    if not p.startswith(b"StateData V\0") or len(p) < SB_LAPSTK + 2 + 8:
        return None
    if p[116:124] != b"PAGE_01\0" or p[1180:1196] != b"PAGE_03\0LAP_STK\0":
        return None
    pg = p[SB_PAGE1:SB_PAGE1 + 1056]
    n = struct.unpack_from(">H", p, SB_LAPSTK)[0]
    end = SB_LAPSTK + 2 + 6 * n
    if p[end:end + 8] != b"LAP_END\0":
        return None
    laps = []
    for i in range(n):
        lap, mi, se, hu, fuel = struct.unpack_from(">BBBBH", p, SB_LAPSTK + 2 + 6 * i)
        laps.append((lap, mi, se, hu, fuel))
    return {
        "created": pg[0:6].hex(), "requested": pg[6:12].hex(),
        "controllers": [cstr(pg[32 + 32 * i:64 + 32 * i]) for i in range(10)],
        "kerno": cstr(pg[416:448]), "file": cstr(pg[448:528]), "project": cstr(pg[528:608]),
        "syslog": cstr(pg[608:688]), "user": cstr(pg[688:768]),
        "annotation": cstr(pg[768:1024]), "epk": cstr(pg[1024:1056]), "laps": laps,
    }


def status_text(sb):
    lines = ["status block created %s requested %s" % (sb["created"], sb["requested"])]
    for k in ("kerno", "file", "project", "syslog", "user", "annotation", "epk"):
        lines.append("  %s %r" % (k, sb[k]))
    for i, c in enumerate(sb["controllers"]):
        if c:
            lines.append("  controller %d %r" % (i, c))
    lines.append("  laps %d" % len(sb["laps"]))
    for lap, mi, se, hu, fuel in sb["laps"]:
        lines.append("  lap %d %d:%02d.%02d fuel %d.%02d" % (lap, mi, se, hu, fuel // 100,
                                                              fuel % 100))
    return "\n".join(lines)


def meta_text(m):
    t, p = m["type"], m["payload"]
    if t == 6:
        e = event_text(p)
        if e is not None:
            return e
    if t == 2:
        sb = status_block(p)
        if sb is not None:
            return status_text(sb)
    if t in (4, 5) and len(p) == 4:
        return "%u" % struct.unpack(">I", p)[0]
    if t == 3 and len(p) == 36:
        a, b = struct.unpack_from(">HH", p)
        return "%d %d %r" % (a, b, p[4:35].split(b"\0")[0].decode("latin-1"))
    if t == 7 and len(p) == 12:
        return "master 0x%08X boot %u logger 0x%08X" % struct.unpack(">III", p)
    if t == 1:
        return repr(p.decode("latin-1")[:200])
    return p.hex()


def split_values(record, sizes):
    values, pos = [], 4
    for s in sizes:
        values.append(int.from_bytes(record[pos:pos + s], "big"))
        pos += s
    if pos != len(record):
        return [record[4:].hex()]
    return values


def parse_map(ap, entries, what):
    out = {}
    for e in entries or []:
        try:
            blk, rest = e.split("=", 1)
            out[int(blk, 0)] = tuple(int(x, 0) for x in rest.split(","))
        except ValueError:
            ap.error("bad %s %r" % (what, e))
    return out


def damage_text(path, damage, items):
    frames = [it for kind, it in items if kind == "frame"]
    return ("measdump: %s: stopped at offset %d: %s; read before it: %d meta blocks, %d frames, "
            "%d records" % (path, damage.offset, damage.text,
                            len(items) - len(frames), len(frames),
                            sum(len(f["records"]) for f in frames)))


def write_csv(path, records, items_map):
    with open(path, "w", newline="") as out:
        w = csv.writer(out, lineterminator="\n")
        w.writerow(["block", "timestamp", "seconds", "values"])
        for blk, ts, rec, _ in records:
            vals = split_values(rec, items_map[blk]) if blk in items_map else [rec[4:].hex()]
            w.writerow([blk, ts, "%.4f" % (ts / 10000.0)] + vals)


def print_dump(header, order, items, items_map):
    if header is None:
        return
    print("header: version %(version)d crc 0x%(crc)04X pcode 0x%(pcode)04X lap %(lap)d "
          "outing %(outing)d fragment %(fragment)d blocks %(num_blocks)d index %(meas_index)d "
          "abslap %(abs_lap)d created %(created)s" % header)
    for blk, rec in order:
        print("block %d: record size %d" % (blk, rec))
    for kind, it in items:
        if kind == "meta":
            print("@%d meta %d (%s, %d bytes): %s" % (it["offset"], it["type"],
                  META_NAMES.get(it["type"], "?"), len(it["payload"]), meta_text(it)))
        else:
            print("@%d frame block %d count %d packed %d factor %d" % (
                it["offset"], it["block"], it["count"], it["packed"], it["factor"]))
            for blk, ts, rec, _ in it["records"]:
                vals = split_values(rec, items_map[blk]) if blk in items_map else [rec[4:].hex()]
                print("  %u %s" % (ts, " ".join(str(v) for v in vals)))


def run(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("file")
    ap.add_argument("--csv", metavar="OUT")
    ap.add_argument("--records", action="store_true")
    ap.add_argument("--layout", action="append", metavar="ID=Q4,Q2,Q1")
    ap.add_argument("--items", action="append", metavar="ID=S1,S2,...")
    args = ap.parse_args(argv)
    layouts = parse_map(ap, args.layout, "layout")
    for blk, v in layouts.items():
        if len(v) != 3:
            ap.error("layout of block %d needs three numbers" % blk)
    items_map = parse_map(ap, args.items, "item sizes")
    try:
        with open(args.file, "rb") as fh:
            buf = fh.read()
    except OSError as e:
        print("measdump: %s: %s" % (args.file, e.strerror or e), file=sys.stderr)
        return EXIT_UNREADABLE
    header, order, items, damage = decode(buf, layouts)
    records = [r for kind, it in items if kind == "frame" for r in it["records"]]
    if args.records:
        for blk, ts, rec, _ in records:
            print("%d %u %s" % (blk, ts, rec.hex()))
    elif args.csv:
        try:
            write_csv(args.csv, records, items_map)
        except OSError as e:
            print("measdump: %s: %s" % (args.csv, e.strerror or e), file=sys.stderr)
            return EXIT_UNREADABLE
    else:
        print_dump(header, order, items, items_map)
    if damage is not None:
        sys.stdout.flush()
        print(damage_text(args.file, damage, items), file=sys.stderr)
        return EXIT_DAMAGED
    return 0


def main(argv=None):
    try:
        status = run(argv)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader is gone: nothing more can be said on standard output, and the interpreter's
        # own flush at exit must not fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_BROKEN_PIPE


if __name__ == "__main__":
    sys.exit(main())
