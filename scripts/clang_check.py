#!/usr/bin/env python3
"""Compiles every translation unit of a build tree with clang, syntax only, with the tree's own
flags (-Werror among them): clang's warnings differ from gcc's, and the fuzz build of the README
uses clang. Reads BUILD/compile_commands.json; exit status 1 when a unit does not compile.

    clang_check.py BUILD [JOBS]"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def clang_command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # the compiler (after a launcher such as ccache) becomes clang
    while args and os.path.basename(args[0]) in ("ccache", "distcc"):
        args = args[1:]
    cxx = not args[0].endswith(("cc", "gcc")) or args[0].endswith("c++")
    out = ["clang++" if cxx else "clang", "-fsyntax-only"]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a not in ("-MD", "-MMD", "-c"):
            out.append(a)
    return out


def check(entry):
    r = subprocess.run(clang_command(entry), cwd=entry["directory"], capture_output=True,
                       text=True)
    return entry["file"], r.returncode, r.stderr


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__ + "\n")
        return 2
    path = os.path.join(argv[1], "compile_commands.json")
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        sys.stderr.write("clang_check: %s: %s\n" % (path, e))
        return 1
    jobs = int(argv[2]) if len(argv) == 3 else os.cpu_count() or 4
    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, code, err in pool.map(check, entries):
            if code != 0:
                failed += 1
                sys.stderr.write("clang_check: %s\n%s" % (name, err))
    print("clang_check: %d of %d units compile clean with clang" % (len(entries) - failed,
                                                                    len(entries)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
