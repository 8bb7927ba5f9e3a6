#!/usr/bin/env python3
"""An evaluator of reverse-Polish token lists written from the formula language's rules alone,
for checking the engine: each input line is "TOKENS_HEX IN1 IN2 IN3 IN4" (inputs as float.hex),
each output line the result as float.hex. Stateless opcodes only."""
import math
import struct
import sys

INF = float("inf")
NAN = float("nan")


def rnd(x):
    return math.trunc(x + 0.5) if x > 0 else math.trunc(x - 0.5)


def integer(x):
    if math.isnan(x):
        return 0
    if math.isinf(x):
        return 2**31 - 1 if x > 0 else -(2**31)
    r = rnd(x)
    return max(-(2**31), min(2**31 - 1, r))


def truth(x):
    return integer(x) != 0


def s32(v):
    v &= 0xFFFFFFFF
    return v - 2**32 if v & 0x80000000 else v


def div(a, b):
    if a == 0 and b == 0:
        return 0.0
    if b == 0:
        if math.isnan(a):
            return NAN
        return math.copysign(INF, a) * math.copysign(1.0, b)
    try:
        return a / b
    except (OverflowError, ZeroDivisionError):
        return NAN


def mod(a, b):
    if b == 0:
        return a
    if a == 0:
        return 0.0
    q = a / b
    fl = q if math.isnan(q) or math.isinf(q) else float(math.floor(q))
    return a - fl * b


def fn(f, x):
    if math.isnan(x):
        return NAN
    try:
        return f(x)
    except (ValueError, OverflowError):
        return NAN


def log(x, f):
    if math.isnan(x) or x < 0:
        return NAN
    if x == 0:
        return -INF
    if math.isinf(x):
        return INF
    return f(x)


def power(a, b):
    try:
        r = math.pow(a, b)
    except OverflowError:
        return INF if a > 0 or (float(b).is_integer() and int(b) % 2 == 0) else -INF
    except ValueError:
        if a == 0:
            odd = float(b).is_integer() and int(b) % 2 == 1
            return math.copysign(INF, a) if odd else INF
        return NAN
    return r


def binary(op, a, b):
    if op == 0x40:
        return a + b
    if op == 0x41:
        return a - b
    if op == 0x42:
        return a * b
    if op == 0x43:
        return div(a, b)
    if op == 0x44:
        return mod(a, b)
    if op == 0x50:
        return float(truth(a) or truth(b))
    if op == 0x51:
        return float(truth(a) and truth(b))
    if op == 0x52:
        return float(truth(a) != truth(b))
    if op == 0x60:
        return float(s32(integer(a) | integer(b)))
    if op in (0x61, 0x8D):
        return float(s32(integer(a) & integer(b)))
    if op == 0x62:
        return float(s32(integer(a) ^ integer(b)))
    if op == 0x70:
        return float(a == b)
    if op == 0x71:
        return float(a != b)
    if op == 0x72:
        return float(a > b)
    if op == 0x73:
        return float(a >= b)
    if op == 0x74:
        return float(a < b)
    if op == 0x75:
        return float(a <= b)
    if op == 0x87:
        return b if (a < b or math.isnan(a) or math.isnan(b)) else a
    if op == 0x88:
        return b if (a > b or math.isnan(a) or math.isnan(b)) else a
    if op == 0x89:
        return power(a, b)
    raise ValueError(op)


def unary(op, a):
    if op == 0x45:
        return -a
    if op == 0x53:
        return float(not truth(a))
    if op == 0x63:
        return float(s32(~integer(a)))
    if op == 0x80:
        return -a if a < 0 else a
    table = {0x81: math.acos, 0x82: math.asin, 0x83: math.atan, 0x84: math.cos,
             0x8A: math.sin, 0x8B: math.sqrt, 0x8C: math.tan}
    if op in table:
        return fn(table[op], a)
    if op == 0x85:
        return log(a, math.log)
    if op == 0x86:
        return log(a, math.log10)
    raise ValueError(op)


def evaluate(tokens, ins):
    stack = []
    for i in range(0, len(tokens) - 4, 5):
        op = tokens[i]
        if op == 0xFF:
            break
        word = tokens[i + 1:i + 5]
        if op == 0x00:
            stack.append(float(struct.unpack("<f", word)[0]))
        elif op == 0x01:
            stack.append(float(struct.unpack("<i", word)[0]))
        elif op == 0x02:
            stack.append(float(struct.unpack("<I", word)[0]))
        elif op == 0x03:
            stack.append(1.0 if any(word) else 0.0)
        elif 0x10 <= op <= 0x13:
            stack.append(ins[op - 0x10])
        elif op in (0x45, 0x53, 0x63) or 0x80 <= op <= 0x86 or op in (0x8A, 0x8B, 0x8C):
            stack.append(unary(op, stack.pop()))
        else:
            b = stack.pop()
            a = stack.pop()
            stack.append(binary(op, a, b))
    return stack[-1]


def main():
    out = []
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        tokens = bytes.fromhex(parts[0])
        ins = [float.fromhex(p) for p in parts[1:5]]
        out.append(float.hex(evaluate(tokens, ins)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
