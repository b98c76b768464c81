#!/usr/bin/env python3
"""Checks that the folders of src/ (the library) or of host/ (orvhost) form
a stack: a source file includes headers of its own folder and of the
folders below it, never of one above; and that no two parts of it include
each other, directly or through others (a part is a header with the
sources that implement it: x.h, x.cc and its per-platform x_posix.cc and
x_win32.cc).

Usage: check_layers.py DIR, where DIR is the src/ or host/ folder; the
stack is chosen by the folder's name. Prints every include that breaks the
stack, and every cycle, and exits 1; exits 0 when there is none."""
import os
import re
import sys

# Top to bottom.
STACKS = {
    "src": ["api", "volume", "media", "labels", "report", "diag", "handle",
            "osapi"],
    "host": ["cli", "run", "pipeline", "set", "binding", "console",
             "format", "platform"],
}
# Parts of the library's OS layer that only tests and fuzz targets build;
# no other backend and no layer above includes them.
TEST_ONLY = ("osapi/sim/", "osapi/fault/")

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
PLATFORM_SUFFIX = re.compile(r"_(posix|win32)$")


def part_of(rel):
    """The part a file belongs to: its path without the extension and
    without a per-platform suffix."""
    base = os.path.splitext(rel)[0]
    return PLATFORM_SUFFIX.sub("", base)


def find_cycle(edges):
    """One cycle of the graph as a list of parts, or None."""
    state = {}  # 1: on the current path, 2: done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main(src):
    stack_name = os.path.basename(os.path.normpath(src))
    if stack_name not in STACKS:
        sys.exit(f"no stack is known for a folder named {stack_name}")
    rank = {name: i for i, name in enumerate(STACKS[stack_name])}
    faults = []
    edges = {}
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            folder = rel.split("/")[0]
            if folder not in rank:
                faults.append(f"{rel}: folder {folder} is not in the stack")
                continue
            with open(path, encoding="utf-8") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue  # the public header, or a system one
                    target = m.group(1)
                    to = target.split("/")[0]
                    where = f"{rel}:{n}: includes {target}"
                    if to not in rank:
                        faults.append(f"{where}, outside the stack")
                        continue
                    if rank[to] < rank[folder]:
                        faults.append(f"{where}, a layer above {folder}")
                    elif (target.startswith(TEST_ONLY) and
                          not rel.startswith(TEST_ONLY)):
                        faults.append(f"{where}, a part built for tests only")
                    if part_of(target) != part_of(rel):
                        edges.setdefault(part_of(rel), set()).add(
                            part_of(target))
    # Report the cycles one at a time, each with one of its edges taken
    # out, so that every cycle is named.
    while True:
        cycle = find_cycle(edges)
        if not cycle:
            break
        faults.append("parts that include each other: " + " -> ".join(cycle))
        edges[cycle[0]].discard(cycle[1])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
