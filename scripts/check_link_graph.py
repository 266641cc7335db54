#!/usr/bin/env python3
"""Checks the shape of the build: no library links one that links it back,
and every library under src/ is named after its folder.

    scripts/check_link_graph.py [source-dir [generator]]

Configures the tree once into a scratch directory with `cmake --graphviz`
(the configured build directory is left alone), reads the link edges of
our targets (public, interface and private alike) and reports every group
of libraries that reach each other. A folder src/<a>/<b> holds
veyra_<a>_<b>, and may hold parts of that subsystem that must link apart
from it, named veyra_<a>_<b>_<part>. Exits 1 on any finding.
"""

import os
import re
import subprocess
import sys
import tempfile

NODE = re.compile(r'^\s*"(node\d+)" \[ label = "([^"]+)"')
EDGE = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"')
ADD_LIBRARY = re.compile(r'add_library\(\s*([A-Za-z0-9_]+)')


def link_graph(source_dir, generator):
    with tempfile.TemporaryDirectory(prefix="veyra-graph-") as scratch:
        dot = os.path.join(scratch, "graph.dot")
        subprocess.run(
            ["cmake", "-S", source_dir, "-B", os.path.join(scratch, "build"), "-G", generator,
             "--graphviz=" + dot],
            check=True, stdout=subprocess.DEVNULL)
        names, edges = {}, {}
        with open(dot) as f:
            for line in f:
                if m := NODE.match(line):
                    names[m.group(1)] = m.group(2)
                elif m := EDGE.match(line):
                    edges.setdefault(m.group(1), set()).add(m.group(2))
    graph = {}
    for node, name in names.items():
        if name.startswith("veyra"):
            graph[name] = {names[t] for t in edges.get(node, ()) if names[t].startswith("veyra")}
    return graph


def cycles(graph):
    """Strongly connected components of more than one target (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1 or v in graph.get(v, ()):
                found.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def misplaced_libraries(source_dir):
    src = os.path.join(source_dir, "src")
    findings = []
    for folder, _, files in sorted(os.walk(src)):
        if "CMakeLists.txt" not in files:
            continue
        owner = "veyra_" + os.path.relpath(folder, src).replace(os.sep, "_")
        with open(os.path.join(folder, "CMakeLists.txt")) as f:
            text = f.read()
        for name in ADD_LIBRARY.findall(text):
            if name != owner and not name.startswith(owner + "_"):
                findings.append(f"{name} in {os.path.relpath(folder, source_dir)} (expected {owner}[_<part>])")
    return findings


def main():
    source_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    graph = link_graph(source_dir, sys.argv[2] if len(sys.argv) > 2 else "Ninja")
    bad = False
    for group in cycles(graph):
        bad = True
        print("link cycle: " + " <-> ".join(group))
    for finding in misplaced_libraries(source_dir):
        bad = True
        print("library outside its folder: " + finding)
    links = sum(len(e) for e in graph.values())
    print(f"{len(graph)} of our targets, {links} links between them: "
          + ("FAILED" if bad else "no cycles, every library in its folder"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
