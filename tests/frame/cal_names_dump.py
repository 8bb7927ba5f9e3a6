"""Prints the calibration layout as the Python tools read it: one line per numeric entry of
tools/cal_names.py (name, page, virtual address, type, element count, element size), then the
dataset size tools/awm_chain.py writes, then "end"."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import awm_chain  # noqa: E402
import cal_names  # noqa: E402

for name, e in sorted(cal_names.entries().items()):
    print(name, e.page, "0x%05X" % e.virt, e.type, e.count, e.size)
print("dataset", awm_chain.DATASET_SIZE)
print("end")
