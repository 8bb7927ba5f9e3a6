#!/usr/bin/python3
"""Designs the half tables of the filter chain's low-pass filters (compute/blocks/awm_fir_coeffs_internal.h)
as minimax linear programs: the given first and last entries are kept, the others chosen so that
the pass-band deviation and stop-band gain stay within their limits with unity gain at 0 Hz.
Needs python3-numpy and python3-scipy. Prints the header to stdout."""
import sys

if sys.argv[1:] in (["--help"], ["-h"]):
    print(__doc__)
    sys.exit(0)
try:
    import numpy as np
    from scipy.optimize import linprog
except ImportError as e:
    sys.exit("fir_design: %s (it needs python3-numpy and python3-scipy)" % e)
def design(d, fp, fs, dp, ds, fixed_head, fixed_tail):
    # half table h[0..d-1], h[d-1] centre
    M = d - 1
    fixed = {}
    for i, v in enumerate(fixed_head): fixed[i] = v
    for i, v in enumerate(fixed_tail): fixed[d - len(fixed_tail) + i] = v
    free = [i for i in range(d) if i not in fixed]
    def row(f):
        r = np.array([2*np.cos(2*np.pi*f*(M-k)) if k < M else 1.0 for k in range(d)])
        return r
    fpg = np.linspace(0, fp, 1500); fsg = np.linspace(fs, 0.5, 4000)
    A=[];b=[]
    nf=len(free)
    for f in fpg:
        r=row(f); c0=sum(r[k]*fixed[k] for k in fixed)
        rf=r[free]
        A.append(list(rf)+[-dp]); b.append(1-c0)
        A.append(list(-rf)+[-dp]); b.append(-(1-c0))
    for f in fsg:
        r=row(f); c0=sum(r[k]*fixed[k] for k in fixed)
        rf=r[free]
        A.append(list(rf)+[-ds]); b.append(-c0)
        A.append(list(-rf)+[-ds]); b.append(c0)
    r=row(0.0); c0=sum(r[k]*fixed[k] for k in fixed)
    Aeq=[list(r[free])+[0]]; beq=[1-c0]
    c=[0]*nf+[1]
    res=linprog(c,A_ub=A,b_ub=b,A_eq=Aeq,b_eq=beq,bounds=[(None,None)]*nf+[(0,None)])
    h=np.zeros(d)
    for k,v in fixed.items(): h[k]=v
    h[free]=res.x[:nf]
    return h,res.x[-1]
designs={
 'fir64d28_coeffs':(28,0.20,0.25,0.006,0.0030,[0.0007251905,-0.002146781,-0.001728825],[0.04880458,0.3145901,0.451391],32),
 'fir64d24_coeffs':(24,0.20,0.25,0.011,0.0056,[0.002851204,-0.002218134,-0.004639044],[0.04885972,0.3153152,0.4525727],32),
 'fir128d58_coeffs':(58,0.08,0.10,0.012,0.0060,[0.002697703,-0.0006777889,-0.001084772],[0.1446316,0.1715294,0.1811057],64),
}
def res_ok(t):
    return t < 1.0

out=[]
for name,(d,fp,fs,dp,ds,hd,tl,n) in designs.items():
    h,t=design(d,fp,fs,dp,ds,hd,tl)
    assert res_ok(t), name
    out.append((name,h,n))

print("// Half tables of the symmetric low-pass FIR filters of the filter chain: h[0..d-2] are the outer")
print("// taps, h[d-1] the centre tap, the rest unused; 2·(h[0] + ... + h[d-2]) + h[d-1] = 1.")
print("#pragma once")
for name, h, n in out:
    vals = ["%r" % float("%.9g" % v) for v in h] + ["0.0"] * (n - len(h))
    print()
    print("inline constexpr float %s[%d] = {" % (name, n))
    print("    " + " ".join(v + "f," for v in vals))
    print("};")
