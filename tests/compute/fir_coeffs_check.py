#!/usr/bin/python3
"""Checks the low-pass half tables given on stdin ("name d v0 v1 ...", one table a line)
against their pass-band and stop-band limits and unity gain at 0 Hz, by the frequency response
of the full symmetric impulse response computed with numpy. Exit status 0 when all hold."""
import sys

import numpy as np

# name: (stored entries, d, pass band edge, largest pass-band deviation, stop band edge,
#        largest stop-band gain), bands as fractions of the source sample rate.
LIMITS = {
    "fir64d28_coeffs": (32, 28, 0.20, 0.006, 0.25, 0.0030),
    "fir64d24_coeffs": (32, 24, 0.20, 0.011, 0.25, 0.0056),
    "fir128d58_coeffs": (64, 58, 0.08, 0.012, 0.10, 0.0060),
}

failed = False
seen = set()
for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    name, values = parts[0], np.array([float(v) for v in parts[1:]], dtype=np.float32)
    stored, d, fp, dp, fs, ds = LIMITS[name]
    seen.add(name)
    problems = []
    if len(values) != stored:
        problems.append("%d stored entries, want %d" % (len(values), stored))
    if np.any(values[d:] != 0.0):
        problems.append("entries behind the centre tap are not 0")
    h = values[:d].astype(np.float64)
    full = np.concatenate([h, h[-2::-1]])  # h[0..d-2], centre, h[d-2..0]
    if len(full) != 2 * d - 1:
        problems.append("length %d" % len(full))
    dc = full.sum()
    if abs(dc - 1.0) > 1e-6:
        problems.append("gain at 0 Hz %.9f" % dc)
    n = 1 << 16
    response = np.abs(np.fft.rfft(full, n))
    freq = np.fft.rfftfreq(n)
    passDev = np.max(np.abs(response[freq <= fp] - 1.0))
    stopGain = np.max(response[freq >= fs])
    if passDev > dp:
        problems.append("pass-band deviation %.5f > %.5f" % (passDev, dp))
    if stopGain > ds:
        problems.append("stop-band gain %.5f > %.5f" % (stopGain, ds))
    print("%s: taps %d, gain at 0 Hz %.7f, pass-band deviation %.5f (limit %.3f), "
          "stop-band gain %.5f = %.1f dB (limit %.4f)"
          % (name, len(full), dc, passDev, dp, stopGain, 20 * np.log10(stopGain), ds))
    for p in problems:
        print("  FAULT:", p)
        failed = True
if seen != set(LIMITS):
    print("tables missing:", sorted(set(LIMITS) - seen))
    failed = True
sys.exit(1 if failed else 0)
