#!/usr/bin/env python3
"""Makes a logging configuration ("cfg:/m01.xml", the XML form the configuration tool writes)
from a readable description that names its channels (see config/logging/m01.txt).

    meascfg.py DESCRIPTION OUT.xml

Description lines ("#" starts a comment):
    ident TEXT                   the configuration's identification
    user TEXT                    the user information text
    pid N                        owner PID of the channels of the blocks that follow (the unit's
                                 own channels: 1)
    block NAME RASTER CHANNEL... a block recorded at RASTER (R1ms, R2ms, R5ms, R10ms, R20ms,
                                 R50ms, R100ms, R200ms, R500ms, R1s); a channel is a variable of
                                 the one calibration layout (frame/cal_layout.def) by name, an
                                 element of an array as NAME[INDEX]

Within a block the channels are recorded 4-byte values first, then 2-byte and 1-byte values,
each group in the order given; the comment at the top of the file lists them so.
"""
import re
import sys
from xml.sax.saxutils import escape, quoteattr

import cal_names
from tool_input import InputError, run, write_whole

RASTERS = ("R1ms", "R2ms", "R5ms", "R10ms", "R20ms", "R50ms", "R100ms", "R200ms", "R500ms", "R1s")
MAX_BLOCKS = 255
MAX_PER_SIZE = 200  # addresses of one copy sequence


def channel(name, cal, fail):
    """(address without PID, size) of a channel NAME or NAME[INDEX]."""
    m = re.fullmatch(r"(\w+)(?:\[(\d+)\])?", name)
    if not m:
        fail(f"{name}: a channel is NAME or NAME[INDEX]")
    e = cal.get(m[1])
    if e is None:
        fail(f"no variable {m[1]} in the calibration layout")
    if m[2] is None:
        if e.count > 1:
            fail(f"{m[1]} is an array of {e.count}: name an element, {m[1]}[0]")
        index = 0
    else:
        index = int(m[2])
        if index >= e.count:
            fail(f"{name}: {m[1]} has {e.count} element{'s' if e.count > 1 else ''}")
    return e.virt + index * e.size, e.size


def parse(path, text):
    cal = cal_names.entries()
    conf = {"ident": "", "user": "", "blocks": []}
    pid = 1
    for lineno, raw in enumerate(text.splitlines(), 1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue

        def fail(msg):
            raise InputError(path, lineno, msg)

        key, args = words[0], words[1:]
        if key in ("ident", "user"):
            conf[key] = raw.split("#", 1)[0].strip()[len(key):].strip()
        elif key == "pid":
            if len(args) != 1 or not args[0].isdigit() or not 0 <= int(args[0]) <= 255:
                fail("pid takes one number 0..255")
            pid = int(args[0])
        elif key == "block":
            if len(args) < 3:
                fail("block NAME RASTER CHANNEL...")
            name, raster, names = args[0], args[1], args[2:]
            if raster not in RASTERS:
                fail(f"raster {raster} is none of {', '.join(RASTERS)}")
            if len(conf["blocks"]) == MAX_BLOCKS:
                fail(f"more than {MAX_BLOCKS} blocks")
            by_size = {}
            for n in names:
                adr, size = channel(n, cal, fail)
                by_size.setdefault(size, []).append((adr, n))
            for size, items in by_size.items():
                if len(items) > MAX_PER_SIZE:
                    fail(f"more than {MAX_PER_SIZE} channels of {size} bytes in one block")
            conf["blocks"].append({"name": name, "raster": raster, "pid": pid,
                                   "seqs": sorted(by_size.items(), reverse=True)})
        else:
            fail(f"unknown keyword {key}")
    if not conf["blocks"]:
        raise InputError(path, None, "no block")
    return conf


def comment_text(text):
    """Text that never ends the comment it stands in early."""
    return re.sub(r"-(?=-)", "- ", escape(text))


def xml(conf, source):
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           f"<!-- Made by tools/meascfg.py from {comment_text(source)}. The channels of each block in "
           "record order:"]
    for b in conf["blocks"]:
        names = " ".join(n for _, items in b["seqs"] for _, n in items)
        out.append(f"     {comment_text(b['name'])} ({b['raster']}): {escape(names)}")
    out[-1] += " -->"
    out.append('<PitvaneExport tool="Pitvane">')
    out.append(f'  <AcqInfo ident={quoteattr(conf["ident"])} num_blocks="{len(conf["blocks"])}" '
               'num_conditions="0" version="4" protocol="0">')
    if conf["user"]:
        out.append(f'    <UserInfo name={quoteattr(conf["user"])}/>')
    for idx, b in enumerate(conf["blocks"]):
        out.append(f'    <Block name={quoteattr(b["name"])} idx="{idx}" num_seqs="{len(b["seqs"])}" '
                   f'true_div="1" false_div="1" Raster="{b["raster"]}">')
        for sidx, (size, items) in enumerate(b["seqs"]):
            adrs = "".join(f'<adr adr="{(b["pid"] << 24) | adr:08X}" idx="{i}"/>'
                           for i, (adr, _) in enumerate(items))
            out.append(f'      <CopySeq align="{size}" size="{size}" num="{len(items)}" '
                       f'idx="{sidx}">{adrs}</CopySeq>')
        out.append("    </Block>")
    out.append("  </AcqInfo>")
    out.append("</PitvaneExport>")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    write_whole(argv[2], xml(parse(argv[1], text), argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(run("meascfg", main, sys.argv))
