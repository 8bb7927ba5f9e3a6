# The watcher of what a test leaves on the host (tests/system/unit_process.h, Leftovers): lines
# "+ID COMMAND" register a shell command, "-ID" withdraws one; once standard input closes (the
# test process ended, however it ended) every command still registered runs, the newest first.
# The first process forks the watcher off and ends at once, so that the watcher is no descendant
# of the test and outlives a kill of the test's process tree.
import os, subprocess, sys
if os.fork():
    os._exit(0)
os.setsid()
cmds = {}
for line in sys.stdin:
    line = line.rstrip("\n")
    key, _, cmd = line[1:].partition(" ")
    if line.startswith("+"):
        cmds[int(key)] = cmd
    elif line.startswith("-"):
        cmds.pop(int(key), None)
for key in sorted(cmds, reverse=True):
    subprocess.run(cmds[key], shell=True)
