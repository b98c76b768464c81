#!/usr/bin/env python3
"""Checks that the folders of src/ form a stack: a source file includes
headers of its own folder and of the folders below it, never of one above.

Usage: check_layers.py SRC_DIR. Prints every include that breaks the stack
and exits 1; exits 0 when there is none."""
import os
import re
import sys

# Top to bottom.
STACK = ["api", "volume", "media", "labels", "report", "diag", "handle",
         "osapi"]
# Parts of the OS layer that only tests and fuzz targets build; no other
# backend and no layer above includes them.
TEST_ONLY = ("osapi/sim/", "osapi/fault/")

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def main(src):
    rank = {name: i for i, name in enumerate(STACK)}
    faults = []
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
                    elif rank[to] < rank[folder]:
                        faults.append(f"{where}, a layer above {folder}")
                    elif (target.startswith(TEST_ONLY) and
                          not rel.startswith(TEST_ONLY)):
                        faults.append(f"{where}, a part built for tests only")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
