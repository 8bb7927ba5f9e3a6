"""The numeric entries of the one calibration layout (frame/cal_layout.def) by name, for the
configuration tools that let a user name a variable instead of giving its address."""
import os
import re

LAYOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frame", "cal_layout.def")
PAGE_BASE = {"REF": 0x00000, "SIG": 0x40000, "ADAPT": 0x50000, "ADAPTV": 0x60000}
SIZES = {"u8": 1, "s8": 1, "u16": 2, "s16": 2, "u32": 4, "s32": 4, "f32": 4, "f64": 8}


class Entry:
    """page, virtual address (page start + offset), type, element size and element count."""

    def __init__(self, page, virt, typ, count):
        self.page, self.virt, self.type, self.count = page, virt, typ, count
        self.size = SIZES[typ]


def entries():
    out = {}
    with open(LAYOUT, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"CAL_NUM\((\w+), (\w+), (0x[0-9A-Fa-f]+), (\w+), (\d+),", line)
            if m:
                out[m[1]] = Entry(m[2], PAGE_BASE[m[2]] + int(m[3], 16), m[4], int(m[5]))
    return out
