#!/usr/bin/env python3
"""Writes malformed IO channel messages as hex lines, one message a line, and their number to
standard error. Each one is a message the engine must drop with one log line: lengths that do not
add up, strings without their NUL, multi-data records of length 0 or past the end, and typed
values shorter than their format."""
import random
import struct
import sys


def msg(name, target=b'', fmt=b'', payload=b''):
    n, t, f = len(name) + 1, len(target) + 1, len(fmt) + 1
    s = n + t + f
    fill = (8 - s % 8) % 8
    total = 12 + s + fill + len(payload)
    return (struct.pack('<IHHHH', total, n, t, f, 0) + name + b'\0' + target + b'\0' + fmt +
            b'\0' + b'\0' * fill + payload)


def rec(key, fmt, value, length=None):
    k = len(key) + 1
    size = 16 + k + len(value) if length is None else length
    return struct.pack('<HHI', size, k, len(value)) + fmt.ljust(8, b'\0') + key + b'\0' + value


def malformed(rng):
    good = msg(b'hmio.iodata_set', b'fz.k%d' % rng.randrange(99), b'4s1', b'\1\2\3\4')
    kind = rng.randrange(8)
    if kind == 0:  # total length other than the bytes sent
        cut = rng.randrange(1, len(good))
        return good[:cut] if rng.random() < 0.5 else good + b'\0' * rng.randrange(1, 30)
    if kind == 1:  # a header length of 0 or past the end
        b = bytearray(good)
        struct.pack_into('<H', b, 4 + 2 * rng.randrange(3), rng.choice([0, 4000, 65535]))
        return bytes(b)
    if kind == 2:  # a string without its NUL
        b = bytearray(good)
        b[12 + len(b'hmio.iodata_set')] = ord('x')
        return bytes(b)
    if kind == 3:  # a short value for a typed variable
        fmt = rng.choice([b'4s1', b'4u1', b'8s1', b'4f1', b'2u1'])
        size = {b'4s1': 4, b'4u1': 4, b'8s1': 8, b'4f1': 4, b'2u1': 2}[fmt]
        return msg(b'hmio.iodata_set', b'fz.short', fmt, b'\1' * rng.randrange(size))
    if kind == 4:  # a text value without its NUL
        return msg(b'hmio.iodata_set', b'fz.text', b'1s0', b'abc')
    if kind == 5:  # a multi-data record of length 0
        return msg(b'hmio.mdata_set', payload=struct.pack('<HHI', 0, 2, 4) + b'\0' * 12)
    if kind == 6:  # a record claiming more than is left
        return msg(b'hmio.mdata_set', payload=rec(b'fz.m', b'4s1', b'\1\2\3\4', length=400))
    # a multi-data payload shorter than one record head
    return msg(b'hmio.mdata_set', payload=b'\1' * rng.randrange(1, 16))


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 21)
    for _ in range(count):
        m = malformed(rng)
        print(m.hex())
    print(count, file=sys.stderr)


if __name__ == '__main__':
    main()
