#!/usr/bin/env python3
"""Makes the unit's boot logo as a screen dump (867 x 480, run-length coded: u32 palette count
P, run count R and data bytes D, the palette (0xRRGGBB words), the runs (u16 pixel counts, runs
cross line ends) and the packed palette index of each run, b = bit length of P - 1 bits, least
significant bit first; all little-endian).

The logo: a dark screen with a bar of five coloured blocks and a frame around it.

usage: bootlogo.py OUT.dmp
"""
import struct
import sys

from tool_input import help_asked

W, H = 867, 480
BACK = 0x0B1320
FRAME = 0x5A6B7D
BLOCKS = [0xE04020, 0xF0A030, 0x30C060, 0x3080E0, 0xA040E0]


def pixel(x, y):
    if 180 <= y < 300 and 120 <= x < 747:
        if y < 184 or y >= 296 or x < 124 or x >= 743:
            return FRAME
        bx = (x - 124) // 124
        if 200 <= y < 280 and (x - 124) % 124 >= 12:
            return BLOCKS[min(bx, 4)]
    if 330 <= y < 336 and 300 <= x < 567:
        return FRAME
    return BACK


def main():
    if help_asked(sys.argv, __doc__):
        return
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.stderr.write(__doc__)
        sys.exit(2)
    palette, index, runs = [], {}, []
    for y in range(H):
        for x in range(W):
            c = pixel(x, y)
            if c not in index:
                index[c] = len(palette)
                palette.append(c)
            i = index[c]
            if runs and runs[-1][0] == i and runs[-1][1] < 65535:
                runs[-1][1] += 1
            else:
                runs.append([i, 1])
    bits = (len(palette) - 1).bit_length()
    data = bytearray((len(runs) * bits + 7) // 8)
    pos = 0
    for i, _ in runs:
        for k in range(bits):
            if (i >> k) & 1:
                data[pos // 8] |= 1 << (pos % 8)
            pos += 1
    out = struct.pack("<III", len(palette), len(runs), len(data))
    out += b"".join(struct.pack("<I", c) for c in palette)
    out += b"".join(struct.pack("<H", n) for _, n in runs)
    out += bytes(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
