#!/usr/bin/env python3
"""Writes a binary logging configuration (".dat", versions 2, 3 and extended 2) from a readable
JSON description.

    mkmeascfg.py DESCRIPTION.json OUT.dat

Description keys (all optional except "blocks"):
  "version": 2, 3 or "2x" (version 2 with the 64-bit start mask of version 3)
  "ident": identification text (at most 15 characters)
  "texts": [project file, ASAP name, PST name, user info]
  "protocol", "glob_start_mask"
  "telemetry": {"baudrate", "projectCode", "pause", "SoftwareID"}
  "blocks": [{"name", "raster" (binary raster code), "cond_mask", "cond_active", "true_div",
              "false_div", "blk_id", "seqs": [{"A", "B", "adrs": [address with PID byte, ...],
              "end": word after the addresses, default 0}]}]
  "conditions": [{"adr", "A", "B", "c1", "c2"}]
Damage for tests, applied in this order after the file is laid out:
  "set_header": {"offset": value as u32 big-endian, ...}   (before the CRC)
  "num_blocks", "num_conditions": counts written instead of the list lengths (before the CRC)
  "patch": [[offset, "hex bytes"], ...]                       (after the CRC)
  "crc": a CRC value written instead of the computed one
  "truncate": the file is cut to this many bytes
"""
import json
import struct
import sys

from tool_input import InputError, help_asked, line_of, load_json, run, write_whole


def crc16_mcrf4xx(data, crc=0xFFFF):
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


class BadValue(ValueError):
    """A field whose value the file cannot hold; value is quoted to find its line."""

    def __init__(self, what, value):
        super().__init__("%s %s is no number of 32 bits" % (what, json.dumps(value)))
        self.value = value


def u32(value, what="address"):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 0xFFFFFFFF:
        raise BadValue(what, value)
    return value


def build(d):
    version = d.get("version", 3)
    wide = version in (3, "2x")
    hdr_len = 72 if wide else 66
    body = bytearray()

    def place(blob):
        off = hdr_len + len(body)
        body.extend(blob)
        return off

    texts = (d.get("texts", []) + ["", "", "", ""])[:4]
    text_offs = [place(t.encode("latin-1") + b"\0") for t in texts]
    blocks = d.get("blocks", [])
    names = [place(b.get("name", "").encode("latin-1") + b"\0") for b in blocks]
    seq_offs = []
    for b in blocks:
        blob = bytearray()
        for s in b.get("seqs", []):
            adrs = s.get("adrs", [])
            blob += struct.pack(">HBB", s.get("n", len(adrs)), s.get("A", 0), s.get("B", 1))
            for a in map(u32, adrs):
                blob += struct.pack(">I", a)
            blob += struct.pack(">I", s.get("end", 0))
        seq_offs.append(place(bytes(blob)))
    table = bytearray()
    for b, name_off, seq_off in zip(blocks, names, seq_offs):
        table += struct.pack(">IIH", seq_off, name_off, b.get("raster", 0x101))
        if version == 3:
            table += struct.pack(">Q", b.get("cond_mask", 0))
        else:
            table += struct.pack(">H", b.get("cond_mask", 0))
        table += struct.pack(">HHHHHH", b.get("cond_active", 0), b.get("true_div", 1),
                             b.get("false_div", 1), b.get("blk_id", 0), 0, len(b.get("seqs", [])))
    block_off = place(bytes(table))
    conds = bytearray()
    for c in d.get("conditions", []):
        size = c.get("B", 1) * (c.get("A", 1) & 0x3F)
        fmt = {2: ">H", 4: ">I"}.get(size, ">B")
        conds += struct.pack(">IBBH", u32(c["adr"]), c.get("A", 1), c.get("B", 1), 0)
        conds += struct.pack(fmt, c.get("c1", 0)) + struct.pack(fmt, c.get("c2", 0))
    cond_off = place(bytes(conds))
    tele_off = 0
    if "telemetry" in d:
        t = d["telemetry"]
        tele_off = place(struct.pack(">II6xBB", t.get("baudrate", 0), t.get("projectCode", 0),
                                     t.get("pause", 0), t.get("SoftwareID", 0)))
    hdr = bytearray(hdr_len)
    hdr[0:16] = d.get("ident", "PITVANE CFG").encode("latin-1")[:15].ljust(16, b"\0")
    struct.pack_into(">H", hdr, 16, 2 if version in (2, "2x") else version)
    struct.pack_into(">IIII", hdr, 20, *text_offs)
    struct.pack_into(">H", hdr, 38, d.get("protocol", 0))
    struct.pack_into(">III", hdr, 40, tele_off, block_off, cond_off)
    struct.pack_into(">HH", hdr, 52, d.get("num_blocks", len(blocks)),
                     d.get("num_conditions", len(d.get("conditions", []))))
    if wide:
        struct.pack_into(">Q", hdr, 56, d.get("glob_start_mask", 0))
    else:
        struct.pack_into(">H", hdr, 56, d.get("glob_start_mask", 0))
    for off, value in d.get("set_header", {}).items():
        struct.pack_into(">I", hdr, int(off, 0), value)
    crc = crc16_mcrf4xx(hdr[0:18])
    crc = crc16_mcrf4xx(hdr[20:20 + (52 if wide else 46)], crc)
    struct.pack_into(">H", hdr, 18, d.get("crc", crc))
    out = bytearray(hdr + body)
    for off, text in d.get("patch", []):
        data = bytes.fromhex(text)
        out[off:off + len(data)] = data
    if "truncate" in d:
        out = out[:d["truncate"]]
    return bytes(out)


def main(argv):
    if help_asked(argv, __doc__):
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    d, text = load_json(argv[1])
    try:
        data = build(d)
    except (KeyError, ValueError, TypeError, AttributeError, IndexError, struct.error) as e:
        # The value a field could not take is quoted in the message; its line is where it stands.
        if isinstance(e, BadValue):
            raise InputError(argv[1], line_of(text, json.dumps(e.value)), str(e)) from None
        bad = '"%s"' % e.args[0] if isinstance(e, KeyError) else None
        raise InputError(argv[1], line_of(text, bad), "%s: %s" % (type(e).__name__, e)) from None
    write_whole(argv[2], data)
    return 0


if __name__ == "__main__":
    sys.exit(run("mkmeascfg", main, sys.argv))
