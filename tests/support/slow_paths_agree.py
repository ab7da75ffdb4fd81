#!/usr/bin/env python3
"""Runs zetrosim's main scenario with the bench's fast paths on and with them
off (ZETRO_SLOW_PATHS=1) and fails unless both runs agree: the driver's trace
and every register access and decoded frame byte for byte, and the report in
every figure but those of host time.

usage: slow_paths_agree.py ZETROSIM
"""
import json
import os
import subprocess
import sys
import tempfile

# Command lines of `zetrosim run`, each short: the whole life, a workload
# with faults, dump mode with 32-bit elements, and large fragmented requests.
RUNS = [
    ["--number-ios", "2000"],
    ["--number-ios", "2000", "--faults", "short=0.02,overrun=0.02,garbage=0.01,dup=0.01,drop=0.002", "--seed", "3"],
    ["--number-ios", "1000", "--mode", "dump", "--dma", "32", "--seed", "5"],
    ["--number-ios", "500", "--bs", "128k", "--iodepth", "8", "--seed", "7"],
]

# What depends on the host's speed, not on what the bench did.
HOST_KEYS = {"timestamp", "time", "runtime_ms", "host_runtime_ms", "iops", "bw_bytes"}


def without_host_time(value):
    if isinstance(value, dict):
        return {k: without_host_time(v) for k, v in value.items() if k not in HOST_KEYS}
    if isinstance(value, list):
        return [without_host_time(v) for v in value]
    return value


def read(name):
    with open(name) as f:
        return f.read()


# Twice: with the report and the trace (the model keeps no log, so that its
# short register paths run), and with the register log (which the model
# keeps, its register accesses then all on the long way).
def run(zetrosim, arguments, folder, slow):
    env = dict(os.environ)
    env.pop("ZETRO_SLOW_PATHS", None)
    if slow:
        env["ZETRO_SLOW_PATHS"] = "1"
    # The same file names in both runs, so that the options echoed agree.
    os.chdir(folder)
    first = subprocess.run([zetrosim, "run", *arguments, "--json=report.json", "--trace=trace.txt"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    second = subprocess.run([zetrosim, "run", *arguments, "--regs-log=regs.txt"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    report = without_host_time(json.loads(read("report.json")))
    return (first.returncode, second.returncode), report, read("trace.txt"), read("regs.txt")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    zetrosim = os.path.abspath(sys.argv[1])
    failed = False
    for arguments in RUNS:
        with tempfile.TemporaryDirectory() as fast_dir, tempfile.TemporaryDirectory() as slow_dir:
            fast = run(zetrosim, arguments, fast_dir, False)
            slow = run(zetrosim, arguments, slow_dir, True)
        line = " ".join(arguments)
        for name, a, b in zip(("exit statuses", "report", "trace", "register log"), fast, slow):
            if a != b:
                print("zetrosim run %s: the %s differs with the fast paths off" % (line, name))
                failed = True
        if fast[0] != (0, 0):
            print("zetrosim run %s: exit statuses %s" % (line, fast[0]))
            failed = True
        if not failed:
            print("zetrosim run %s: the same both ways (%d register log lines)" % (line, fast[3].count("\n")))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
