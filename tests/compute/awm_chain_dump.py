"""Prints what tools/awm_chain.py packs: for every record type it knows a line "name block hex"
of a record of the type with the defaults, then one record with every head field and its input
set ("head"), then "end"."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import awm_chain  # noqa: E402

for name, (block, _) in sorted(awm_chain.TYPES.items()):
    print(name, block, awm_chain.record({"type": name}).hex())
head = {"type": "hysteresis", "adjust_command": 0x17, "dtype": 3, "group": 5,
        "adjust_target": 2.5, "out": [1.5, 2.0, -3.0, 0.25, 4.0, 8.0],
        "input": {"address": "0x2C4001F0", "dtype": 2, "coef": [0.5, 1.0, 2.0, 0.0, 0.0, 4.0]}}
print("head", 0x0F, awm_chain.record(head).hex())
print("end")
