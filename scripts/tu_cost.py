#!/usr/bin/env python3
"""CPU seconds per translation unit of a configured build directory.

Runs each compile command of BUILD/compile_commands.json again, without the
compiler cache, into a scratch object, and prints user+system seconds per
file (most expensive first) and the total. CPU time rather than ninja's wall
times, so that the figures hold on a machine shared with other builds.

usage: scripts/tu_cost.py BUILD [--jobs N] [--match REGEX]
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import tempfile


def cost(entry, scratch):
    args = shlex.split(entry["command"])
    args[args.index("-o") + 1] = os.path.join(scratch, f"{os.getpid()}_{abs(hash(entry['file']))}.o")
    run = subprocess.run(["/usr/bin/time", "-f", "%U %S"] + args, cwd=entry["directory"],
                         capture_output=True, text=True)
    user, system = map(float, run.stderr.split()[-2:])
    return entry["file"], user + system, run.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--match", default="")
    opts = parser.parse_args()
    with open(os.path.join(opts.build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if re.search(opts.match, e["file"])]
    root = os.path.dirname(os.path.abspath(opts.build.rstrip("/"))) + "/"
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        results = sorted(pool.map(lambda e: cost(e, scratch), entries), key=lambda r: -r[1])
    for name, seconds, rc in results:
        print(f"{seconds:8.2f} {name.replace(root, '')}{'  (failed)' if rc else ''}")
    print(f"{sum(r[1] for r in results):8.1f} total CPU s over {len(results)} files")


if __name__ == "__main__":
    main()
