#!/usr/bin/env python3
"""Makes a display configuration (a GNU-tar "display.tar" holding "display/display.xml" and
"display/display.hmapp") from a readable dashboard description (see config/display/dashboard.txt).

Channel names are signal-page variables of the one calibration layout (frame/cal_layout.def);
their address, type and the owner PID give each channel tag. Underscores in label and text
values stand for blanks.

usage: dispcfg.py DESCRIPTION OUT.tar
"""
import io
import os
import re
import sys
import tarfile
from xml.sax.saxutils import quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
LAYOUT = os.path.join(HERE, "..", "frame", "cal_layout.def")
PAGE_BASE = {"REF": 0x00000, "SIG": 0x40000, "ADAPT": 0x50000, "ADAPTV": 0x60000}
TYPES = {"u8": "UINT8", "s8": "SINT8", "u16": "UINT16", "s16": "SINT16", "u32": "UINT32",
         "s32": "SINT32", "f32": "FLOAT"}
TEMPLATES = ("Value", "Label", "Bar", "BootLogo", "tbg")


def layout():
    out = {}
    with open(LAYOUT, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"CAL_NUM\((\w+), (\w+), (0x[0-9A-Fa-f]+), (\w+),", line)
            if m:
                out[m[1]] = (PAGE_BASE[m[2]] + int(m[3], 16), m[4])
    return out


def fail(lineno, text):
    sys.exit(f"dispcfg: line {lineno}: {text}")


def channel_tag(tag, name, pid, cal, lineno, factor="1", vtab=""):
    if name not in cal:
        fail(lineno, f"no variable {name} in the calibration layout")
    virt, typ = cal[name]
    if typ not in TYPES:
        fail(lineno, f"{name}: type {typ} cannot be shown")
    extra = f" vtab={quoteattr(vtab)}" if vtab else ""
    return (f'<{tag} type="{TYPES[typ]}" adr="{(pid << 24) | virt:08X}" mask="0" a="0" '
            f'b="{factor}" c="0" d="0" e="0" f="1" name={quoteattr(name)}{extra}/>')


def close(body, opened):
    if opened[0]:
        body.append(f"    </{opened[0]}>")
        opened[0] = None


def build(text):
    cal = layout()
    pid = 1
    head, vtabs, body = [], [], []
    width, height = 867, 480
    brightness = []
    idx = 0
    vtab_open = False
    in_set = False
    opened = [None]
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        words = line.split()
        key = words[0]
        if raw.startswith("  ") and vtab_open:
            vtabs.append(f'      <Tab num="{int(words[0])}" str={quoteattr(words[1])}/>')
            continue
        if vtab_open:
            vtabs.append("    </VerbTab>")
            vtab_open = False
        if key == "display":
            width, height = int(words[1]), int(words[2])
        elif key == "pid":
            pid = int(words[1])
        elif key == "brightness":
            brightness = [int(w) for w in words[1:]]
            if len(brightness) > 6:
                fail(lineno, "at most six brightness levels")
        elif key == "pageinput":
            head.append("  " + channel_tag("PageInput", words[1], pid, cal, lineno))
        elif key == "brightnessinput":
            head.append("  " + channel_tag("BrightnessInput", words[1], pid, cal, lineno))
        elif key == "vtab":
            vtabs.append(f"    <VerbTab name={quoteattr(words[1])} default={quoteattr(words[2])}>")
            vtab_open = True
        elif key == "pageset":
            close(body, opened)
            if in_set:
                body.append("  </PageSet>")
            body.append(f"  <PageSet name={quoteattr(words[1])}>")
            in_set = True
        elif key == "allpages":
            close(body, opened)
            body.append("    <AllPages>")
            opened[0] = "AllPages"
            idx = 0
        elif key == "page":
            close(body, opened)
            body.append(f'    <Page idx="{int(words[1])}" bg_color="{int(words[2], 16):06X}">')
            opened[0] = "Page"
            idx = 0
        elif key in TEMPLATES:
            if not opened[0]:
                fail(lineno, "a control outside a page")
            if len(words) < 6:
                fail(lineno, "a control needs a name, x, y, w and h")
            opts = dict(w.split("=", 1) for w in words[6:])
            x, y, w, h = (int(v) for v in words[2:6])
            idx += 1
            body.append(f'      <Control idx="{idx}" name={quoteattr(words[1])} '
                        f'template="{key}" x="{x}" y="{y}" w="{w}" h="{h}">')
            if "channel" in opts:
                body.append("        " + channel_tag("ChInput", opts.pop("channel"), pid, cal,
                                                      lineno, opts.pop("factor", "1"),
                                                      opts.pop("vtab", "")))
            for k in ("decimals",):
                if k in opts:
                    body.append(f'        <Var name="{k}" type="UINT8" value="{int(opts.pop(k))}"/>')
            for k in ("min", "max"):
                if k in opts:
                    body.append(f'        <Var name="{k}" type="FLOAT" value="{float(opts.pop(k))}"/>')
            for k, v in sorted(opts.items()):
                body.append(f'        <Var name="{k}" type="STRING" '
                            f'value={quoteattr(v.replace("_", " "))}/>')
            body.append("      </Control>")
        else:
            fail(lineno, f"unknown keyword {key}")
    if vtab_open:
        vtabs.append("    </VerbTab>")
    close(body, opened)
    if in_set:
        body.append("  </PageSet>")
    xml = ['<?xml version="1.0" encoding="UTF-8"?>',
           f'<Display x_res="{width}" y_res="{height}" version="1">']
    xml += head
    if vtabs:
        xml += ["  <VerbTabs>"] + vtabs + ["  </VerbTabs>"]
    if brightness:
        xml += ["  <Brightness>"] + [f'    <perc value="{p}"/>' for p in brightness]
        xml += ["  </Brightness>"]
    xml += [b for b in body if b != ""]
    xml.append("</Display>")
    return "\n".join(xml) + "\n"


HMAPP = """# Engine application of the display: the model is built by the display's own application
# (one screen "main", the page layer and the templates Value, Label, Bar, BootLogo and tbg).
display-app 1
"""


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        xml = build(f.read())
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data in (("display/display.xml", xml), ("display/display.hmapp", HMAPP)):
            blob = data.encode()
            info = tarfile.TarInfo(name)
            info.size = len(blob)
            info.mode = 0o644
            info.mtime = 0
            tar.addfile(info, io.BytesIO(blob))
    with open(sys.argv[2], "wb") as f:
        f.write(out.getvalue())


if __name__ == "__main__":
    main()
