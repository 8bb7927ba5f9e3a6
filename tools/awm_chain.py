#!/usr/bin/env python3
"""Writes a chain of computed-channel records into a calibration dataset.

    awm_chain.py write DATASET CHAIN.json   replaces the record chain (and the tables named in
                                            the description) and rewrites the CRC word
    awm_chain.py show DATASET               lists the records of the chain

The description is JSON:

    {"records": [ {"type": "hysteresis", "input": {"address": "0x2C4001F0", "dtype": 3},
                   "on_threshold": 100, "on_value": 1, "off_threshold": 90, "off_value": 0,
                   "on_delay": 50}, ... ],
     "adj_index": {"0": 0},          VC index -> adjustment record index (CfgMat_AdjIndex)
     "board_channel": {"1": 259}}    VC index -> board channel id (CfgMat_Board_Channel)

Every record takes the head fields "adjust_command", "dtype" (output data type, default 6),
"group", "adjust_target" and "out" (the six output coefficients, default identity). Inputs are
{"address", "dtype", "coef"} (coef default identity 0,1,0,0,0,1), or {"name", ...} with the name
of one of the unit's own variables of the calibration layout in place of the address. Formulas
are token lists
[[opcode, operand], ...]; the operand of opcode 0x00 is a float, of any other an integer.
A record {"type": "raw", "block": N, "length": L, "body": "hex"} writes a head and footer around
arbitrary body bytes (for tests of the chain validation); "footer": false omits the footer.
Curves ("curve", "frequ", "pwmout") take "x" and "y" lists of at most 16 points ("count"
overrides the stored point count); "mpx" takes "y" (six physical values) and "count";
"systemspeed" takes "wheels" (four inputs), "limit", "threshold", "input_mode" and "drive";
"time" takes "start", "stop", "reset", "preset" (s), "direction" and the three active levels.
"led" takes "conditions" (at most 32 of {"input", "blink", "map": colour bytes per LED}),
"rpm" and "gear" inputs, "colours" (14 words 0xRRGGBB), "hysteresis", "thresholds" (rows per
gear index, falling), "patterns" (a list per LED of colour numbers per stage), "gears" (gear
values), "brightness" (six percentages), "slot" (default 255: no shift-light layer),
"position", "shiftlight" and "count" (LEDs of the group).
"lapfunc" takes the inputs "trigger" ({"gps": true} for the GPS line trigger), "speed" (m/s),
"latitude", "longitude", "gps_speed", "heading" and "outing", the lengths and times
"track_length" (m), "speed_min" (km/h), "dist_min", "dist_max" (%), "trig_time", "im_time",
"lock", "im_lock" (ms), "segments" (m) and "seg_pred" (s), "lap_pred", "best_pl", "best_set",
"threshold", "countdown", the words "active_level", "lap_preset", "out_preset", "seg_mode",
"cd_mode", "outing_edge", "equidistant", "trackdet", "seg_trig_mode", "seg_trig_count" and the
GPS point "gps_lat", "gps_long", "gps_range". "fuel" takes "reset" and "fuel" inputs, "adaption",
"correction", "tank", "target", "reset_threshold", "active_level", "laprem_mode", "reset_mode",
"input_mode". "gps" takes "latitude", "longitude", "speed", "heading" inputs, "fixed" points
[[lat, lon, range], ...], "learn" points [{"input": learn button, "range": m}, ...] (at most 10)
and "speed_factor".

Offsets of the tables come from the one calibration layout (frame/cal_layout.def).
"""
import json
import os
import struct
import sys

import cal_names
from tool_input import InputError, help_asked, line_of, load_json, run

PAYLOAD_SIZE = 0x1E19C
DATASET_SIZE = PAYLOAD_SIZE + 4
IDENTITY = [0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
TYPES = {
    "condeval": (0x0C, 152), "condcomb": (0x0D, 532), "gearlookup": (0x0E, 164),
    "hysteresis": (0x0F, 104), "math": (0x10, 300), "condfunc": (0x11, 504),
    "grpadj": (0x13, 116), "adjust": (0x14, 88), "toggle": (0x15, 160),
    "sens_offs": (0x01, 96), "curve": (0x02, 220), "mpx": (0x03, 116), "velocity": (0x05, 92),
    "revolution": (0x06, 84), "systemspeed": (0x07, 236), "pwmout": (0x09, 216),
    "frequ": (0x12, 184), "time": (0x16, 164), "led": (0x0B, 1968),
    "lapfunc": (0x08, 1196), "fuel": (0x0A, 148), "gps": (0x17, 1176),
}


def layout():
    """name -> (offset in the reference page, element size, count) of the data-page objects."""
    return {name: (e.virt, e.size, e.count) for name, e in cal_names.entries().items()
            if e.page == "REF"}


def crc16_arc(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def num(v):
    return int(v, 0) if isinstance(v, str) else int(v)


def address_of(d):
    """An input's address: its "address", or that of the unit's own variable "name" names in the
    calibration layout (so that a chain survives a change of the layout)."""
    if "name" in d:
        e = cal_names.entries().get(d["name"])
        if e is None:
            raise ValueError("no variable %r in the calibration layout" % d["name"])
        return e.virt
    return num(d.get("address", 0))


def input_ref(d):
    d = d or {}
    coef = d.get("coef", IDENTITY)
    return struct.pack("<II6fHH", address_of(d), 0, *coef, num(d.get("dtype", 6)), 0)


def formula(tokens):
    out = b""
    for op, val in (tokens or []):
        op = num(op)
        out += struct.pack("<Bf", op, float(val)) if op == 0 else struct.pack("<BI", op, num(val) & 0xFFFFFFFF)
    if len(out) < 100:
        out += b"\xff" + b"\x00" * (99 - len(out))
    if len(out) != 100:
        raise ValueError("a formula holds at most 20 tokens")
    return out


def body(r):
    t = r["type"]
    f = lambda k, d=0.0: float(r.get(k, d))
    u = lambda k, d=0: num(r.get(k, d))
    if t == "hysteresis":
        return input_ref(r.get("input")) + struct.pack(
            "<4fHHHB3x", f("on_threshold"), f("on_value"), f("off_threshold"), f("off_value"),
            u("start_inhibit"), u("on_delay"), u("off_delay"), u("initial"))
    if t == "gearlookup":
        values = list(r.get("values", [])) + [0.0] * 16
        gears = list(r.get("gears", [])) + [0] * 16
        return input_ref(r.get("input")) + struct.pack("<16f", *values[:16]) + bytes(gears[:16]) + \
            struct.pack("<BB4x", u("default"), u("count", len(r.get("values", []))))
    if t in ("math", "condfunc"):
        ins = list(r.get("inputs", [])) + [None] * 4
        b = b"".join(input_ref(i) for i in ins[:4]) + struct.pack("<2f", f("lower", -3.0e38), f("upper", 3.0e38))
        if t == "math":
            return b + formula(r.get("formula")) + struct.pack("<H4x", u("raster", 3))
        return b + formula(r.get("condition")) + formula(r.get("when_true")) + \
            formula(r.get("when_false")) + struct.pack("<fH4x", f("initial"), u("raster", 3))
    if t == "condeval":
        p = list(r.get("params", [])) + [0] * 8
        return input_ref(r.get("input_a")) + input_ref(r.get("input_b")) + struct.pack(
            "<8IBBB3x", *[num(x) & 0xFFFFFFFF for x in p[:8]], u("count", len(r.get("params", []))),
            u("operator"), u("mode"))
    if t == "condcomb":
        ins = list(r.get("inputs", [])) + [{}] * 16
        ins = [i or {} for i in ins[:16]]
        b = struct.pack("<16I", *[address_of(i) for i in ins])
        for k in range(6):
            b += struct.pack("<16f", *[float(i.get("coef", IDENTITY)[k]) for i in ins])
        b += struct.pack("<16H", *[num(i.get("dtype", 6)) for i in ins])
        return b + struct.pack("<HHHB3x", u("invert"), u("on_time"), u("off_time"), u("output_mode"))
    if t == "grpadj":
        members = list(r.get("members", [])) + [0xFFFF] * 16
        return input_ref(r.get("input")) + struct.pack("<16H", *members[:16]) + struct.pack("<H4x", u("edge_mode"))
    if t == "adjust":
        return input_ref(r.get("input")) + struct.pack("<2fH", f("lower", -3.0e38), f("upper", 3.0e38), 0)
    if t == "toggle":
        return input_ref(r.get("increment")) + input_ref(r.get("decrement")) + input_ref(r.get("count_input")) + \
            struct.pack("<BBBBH4x", u("positions", 3), u("wrap"), u("inc_level", 1), u("dec_level", 1), u("index"))
    if t in ("curve", "frequ", "pwmout"):
        xs, ys = list(r.get("x", [])), list(r.get("y", []))
        if len(xs) != len(ys) or len(xs) > 16:
            raise ValueError("a curve has as many x as y values, at most 16")
        pts = xs + ys + [0.0] * (32 - 2 * len(xs))
        curve = struct.pack("<HH32f", u("count", len(xs)), 0, *pts)
        if t == "frequ":
            return curve + struct.pack("<2fH", f("lower", -3.0e38), f("upper", 3.0e38), 0)
        if t == "pwmout":
            return input_ref(r.get("input")) + curve + struct.pack("<fH", f("frequency"), 0)
        return input_ref(r.get("input")) + curve + struct.pack("<2fH", f("lower", -3.0e38), f("upper", 3.0e38), 0)
    if t == "sens_offs":
        return input_ref(r.get("input")) + struct.pack("<4fH", f("offset"), f("gain", 1.0), f("lower", -3.0e38),
                                                  f("upper", 3.0e38), 0)
    if t == "mpx":
        ys = list(r.get("y", [])) + [0.0] * 6
        return input_ref(r.get("input")) + struct.pack("<HH6f2fH", u("count", 6), 0, *ys[:6], f("lower", -3.0e38),
                                                  f("upper", 3.0e38), 0)
    if t == "velocity":
        return input_ref(r.get("input")) + struct.pack("<3fH", f("kd", 1.0), f("ko"), f("km", 1.0), 0)
    if t == "revolution":
        return input_ref(r.get("input")) + struct.pack("<fH", f("kr", 1.0), 0)
    if t == "systemspeed":
        wheels = list(r.get("wheels", [])) + [None] * 4
        return b"".join(input_ref(w) for w in wheels[:4]) + b"\x00" * 36 + struct.pack(
            "<2fHHH", f("limit", 3.0e38), f("threshold"), u("input_mode"), u("drive"), 0)
    if t == "time":
        return input_ref(r.get("start")) + input_ref(r.get("stop")) + input_ref(r.get("reset")) + struct.pack(
            "<fBBBB6x", f("preset"), u("direction"), u("start_level", 1), u("stop_level", 1), u("reset_level", 1))
    if t == "led":
        return led_body(r)
    if t == "lapfunc":
        return lapfunc_body(r, f, u)
    if t == "fuel":
        return input_ref(r.get("reset")) + input_ref(r.get("fuel")) + struct.pack(
            "<5f6H", f("adaption", 1.0), f("correction", 1.0), f("tank"), f("target"),
            f("reset_threshold"), u("active_level", 1), u("laprem_mode"), u("reset_mode"),
            u("input_mode"), 0, 0) + b"\x00\x00"
    if t == "gps":
        fixed = list(r.get("fixed", []))[:50]
        lats = [float(p[0]) for p in fixed] + [0.0] * (50 - len(fixed))
        lons = [float(p[1]) for p in fixed] + [0.0] * (50 - len(fixed))
        ranges = [float(p[2]) for p in fixed] + [0.0] * (50 - len(fixed))
        b = b"".join(input_ref(r.get(k)) for k in ("latitude", "longitude", "speed", "heading"))
        learn = list(r.get("learn", []))
        if len(learn) > 10:
            raise ValueError("a GPS record has at most 10 learned points")
        ins = [(p or {}).get("input") or {} for p in learn] + [{}] * (10 - len(learn))
        b += struct.pack("<10I", *[address_of(i) for i in ins]) + b"\x00" * 40
        for k in range(6):
            b += struct.pack("<10f", *[float(i.get("coef", IDENTITY)[k]) for i in ins])
        b += struct.pack("<10H", *[num(i.get("dtype", 6)) for i in ins])
        b += struct.pack("<10f", *[float((p or {}).get("range", 0.0)) for p in learn] +
                         [0.0] * (10 - len(learn)))
        b += struct.pack("<50f", *lats) + struct.pack("<50f", *lons) + struct.pack("<50f", *ranges)
        return b + struct.pack("<f6x", f("speed_factor", 1.0))
    raise ValueError("unknown record type %r" % t)


def lapfunc_body(r, f, u):
    trig = r.get("trigger") or {}
    trig_ref = struct.pack("<II6fHH", 0xFFFFFFFF, 0, *IDENTITY, 6, 0) if trig.get("gps") else \
        input_ref(trig)
    b = trig_ref + b"".join(input_ref(r.get(k)) for k in
                            ("speed", "latitude", "longitude", "gps_speed", "heading"))
    b += struct.pack("<8f", f("track_length"), f("speed_min"), f("dist_min"), f("dist_max"),
                     f("trig_time"), f("im_time"), f("lock"), f("im_lock"))
    segs = list(r.get("segments", [])) + [0.0] * 100
    preds = list(r.get("seg_pred", [])) + [0.0] * 100
    b += struct.pack("<100f", *segs[:100]) + struct.pack("<100f", *preds[:100])
    b += struct.pack("<5f", f("lap_pred"), f("best_pl"), f("best_set"), f("threshold"),
                     f("countdown"))
    b += struct.pack("<11H2x", u("active_level", 1), u("lap_preset", 1), u("out_preset", 1),
                     u("seg_mode"), u("cd_mode"), 0, 0, 0, 0, 0, 0)
    b += struct.pack("<3f", f("gps_long"), f("gps_lat"), f("gps_range", 20.0))
    b += input_ref(r.get("outing"))
    return b + struct.pack("<5H4x", u("outing_edge", 1), u("equidistant"), u("trackdet"),
                           u("seg_trig_mode"), u("seg_trig_count"))


def led_body(r):
    conds = list(r.get("conditions", []))
    if len(conds) > 32:
        raise ValueError("an LED record has at most 32 conditions")
    n = num(r.get("count", 0))
    conds = [c or {} for c in conds] + [{}] * (32 - len(conds))
    ins = [c.get("input") or {} for c in conds]
    b = struct.pack("<32I", *[address_of(i) for i in ins])
    for k in range(6):
        b += struct.pack("<32f", *[float(i.get("coef", IDENTITY)[k]) for i in ins])
    b += struct.pack("<32H", *[num(i.get("dtype", 6)) for i in ins])
    b += input_ref(r.get("rpm")) + input_ref(r.get("gear"))
    colours = list(r.get("colours", [])) + [0] * 14
    b += struct.pack("<14I", *[num(c) & 0xFFFFFF for c in colours[:14]])
    maps = b"".join(bytes((list(c.get("map", [])) + [0] * n)[:n]) for c in conds)
    if len(maps) > 320:
        raise ValueError("the LED maps of %d LEDs do not fit" % n)
    b += maps + b"\x00" * (320 - len(maps))
    b += bytes(num(c.get("blink", 0)) for c in conds)
    rows = [list(row) + [0.0] * 10 for row in r.get("thresholds", [])] + [[0.0] * 10] * 9
    b += struct.pack("<f", float(r.get("hysteresis", 0.0)))
    b += struct.pack("<90f", *[x for row in rows[:9] for x in row[:10]])
    pats = [list(p) + [0] * 10 for p in r.get("patterns", [])] + [[0] * 10] * 10
    b += bytes(num(x) for p in pats[:10] for x in p[:10])
    b += bytes((list(r.get("gears", [])) + [0] * 8)[:8])
    b += bytes((list(r.get("brightness", [100] * 6)) + [100] * 6)[:6])
    return b + struct.pack("<BBBB4x", num(r.get("slot", 255)), num(r.get("position", 1)),
                           num(r.get("shiftlight", 0)), n)


def record(r):
    if r["type"] == "raw":
        block, length = num(r["block"]), num(r["length"])
        b = bytes.fromhex(r.get("body", ""))
        head = struct.pack("<HHHHHHf6f", 0x4453, length, block, 0, 6, 0, 0.0, *IDENTITY)
        core = (head + b)[: max(length - 2, 0)]
        core += b"\x00" * (max(length - 2, 0) - len(core))
        return core + (struct.pack("<H", 0x4542) if r.get("footer", True) else b"\x00\x00")
    block, length = TYPES[r["type"]]
    out = r.get("out", IDENTITY)
    head = struct.pack("<HHHHHHf6f", 0x4453, length, block, num(r.get("adjust_command", 0)),
                       num(r.get("dtype", 6)), num(r.get("group", 0)), float(r.get("adjust_target", 0.0)), *out)
    rec = head + body(r) + struct.pack("<H", 0x4542)
    if len(rec) != length:
        raise AssertionError("%s record has %d bytes, not %d" % (r["type"], len(rec), length))
    return rec


def records(path, text, description):
    """The bytes of every record, an InputError naming the record that cannot be built."""
    out = []
    for n, r in enumerate(description.get("records", [])):
        try:
            if not isinstance(r, dict):
                raise TypeError("a record is an object")
            if r.get("type") != "raw" and r.get("type") not in TYPES:
                raise ValueError("unknown type %r (known: raw, %s)" % (r.get("type"), ", ".join(sorted(TYPES))))
            out.append(record(r))
        except (KeyError, ValueError, TypeError, AttributeError, IndexError, struct.error) as e:
            kind = r.get("type") if isinstance(r, dict) else None
            raise InputError(path, line_of(text, '"%s"' % kind if kind else None),
                             "record %d (%s): %s" % (n, kind, e)) from None
    return b"".join(out)


def write(dataset, description, path="", text=""):
    lay = layout()
    with open(dataset, "rb") as f:
        data = bytearray(f.read())
    if len(data) != DATASET_SIZE:
        sys.exit("awm_chain: %s has %d bytes, a dataset has %d" % (dataset, len(data), DATASET_SIZE))
    ofs, _, size = lay["CfgMat_VC_config"]
    if not isinstance(description, dict):
        raise InputError(path, 1, "the description is an object with \"records\"")
    chain = records(path, text, description)
    if len(chain) > size:
        sys.exit("awm_chain: the chain needs %d bytes, the object holds %d" % (len(chain), size))
    data[ofs:ofs + size] = chain + b"\x00" * (size - len(chain))
    for key, name in (("adj_index", "CfgMat_AdjIndex"), ("board_channel", "CfgMat_Board_Channel")):
        o, w, n = lay[name]
        for vc, v in description.get(key, {}).items():
            vc = int(vc)
            if not 0 <= vc < n:
                sys.exit("awm_chain: VC index %d out of range" % vc)
            struct.pack_into("<H", data, o + 2 * vc, num(v))
    struct.pack_into("<H", data, PAYLOAD_SIZE, crc16_arc(bytes(data[:PAYLOAD_SIZE])))
    tmp = dataset + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, dataset)


def show(dataset):
    ofs, _, size = layout()["CfgMat_VC_config"]
    with open(dataset, "rb") as f:
        data = f.read()[ofs:ofs + size]
    p, n = 0, 0
    while p + 6 <= len(data) and struct.unpack_from("<H", data, p)[0] == 0x4453:
        length, block = struct.unpack_from("<HH", data, p + 2)
        print("VC %3d: type 0x%02X, %d bytes at %d" % (n, block, length, p))
        if length < 42:
            break
        p, n = p + length, n + 1


def main(argv):
    if help_asked(argv, __doc__):
        return 0
    if len(argv) == 4 and argv[1] == "write":
        description, text = load_json(argv[3])
        write(argv[2], description, argv[3], text)
        return 0
    if len(argv) == 3 and argv[1] == "show":
        show(argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(run("awm_chain", main, sys.argv))
