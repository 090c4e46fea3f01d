#!/usr/bin/env python3
"""Checks that the folders of a program include each other in layers.

    check_layers.py PROGRAM_DIR

Each direct subfolder of PROGRAM_DIR is one unit; the files in PROGRAM_DIR
itself form the unit ".". Folders named tests, fuzz or bench are skipped at
any depth. An include "x.h" (quoted) resolves to the unit whose folder holds
x.h: first as a path beside the including file, then below PROGRAM_DIR, then
by its file name anywhere in the program; a header found nowhere in the
program (a library's or the system's) is ignored, and so is a header that
several units hold under that name. Prints the graph, one unit a line with
the units it includes, then exits 1 with a cycle when there is one, else 0.
"""

import os
import re
import sys

SKIPPED = {"tests", "fuzz", "bench"}
SOURCES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def unit_of(root, path):
    """The unit of a file below root: its first folder, or "."."""
    rel = os.path.relpath(path, root)
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else "."


def source_files(root):
    """Every source file of the program, the skipped folders left out."""
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith("."))
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.join(top, name)


def resolve(root, including, target, by_name):
    """The unit the include target of file including names, or None."""
    for base in (os.path.dirname(including), root):
        candidate = os.path.normpath(os.path.join(base, target))
        if candidate.startswith(root + os.sep) and os.path.isfile(candidate):
            parts = os.path.relpath(candidate, root).split(os.sep)
            if not SKIPPED.intersection(parts[:-1]):
                return unit_of(root, candidate)
    units = by_name.get(os.path.basename(target), set())
    return next(iter(units)) if len(units) == 1 else None


def build_graph(root):
    files = list(source_files(root))
    by_name = {}
    for path in files:
        by_name.setdefault(os.path.basename(path), set()).add(unit_of(root, path))
    graph = {unit_of(root, path): set() for path in files}
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        here = unit_of(root, path)
        for target in INCLUDE.findall(text):
            there = resolve(root, path, target, by_name)
            if there is not None and there != here:
                graph[here].add(there)
    return graph


def find_cycle(graph):
    """One cycle as a list of units (first unit repeated at the end), or None."""
    WHITE, GREY, BLACK = 0, 1, 2
    colour = {u: WHITE for u in graph}
    stack = []

    def visit(u):
        colour[u] = GREY
        stack.append(u)
        for v in sorted(graph[u]):
            if colour[v] == GREY:
                return stack[stack.index(v):] + [v]
            if colour[v] == WHITE:
                found = visit(v)
                if found:
                    return found
        stack.pop()
        colour[u] = BLACK
        return None

    for u in sorted(graph):
        if colour[u] == WHITE:
            found = visit(u)
            if found:
                return found
    return None


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: check_layers.py PROGRAM_DIR", file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    graph = build_graph(root)
    print("include graph of %s:" % os.path.basename(root))
    for unit in sorted(graph):
        print("  %s -> %s" % (unit, ", ".join(sorted(graph[unit])) or "(none)"))
    cycle = find_cycle(graph)
    if cycle:
        print("cycle: " + " -> ".join(cycle))
        return 1
    print("no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
