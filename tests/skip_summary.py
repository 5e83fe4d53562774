#!/usr/bin/env python3
"""How many tests were skipped and why, from CTest's JUnit files.

Usage: tests/skip_summary.py TREE/Testing/results.xml...
(written by ctest --output-junit). A GoogleTest skip gives its reason on
the line after "file:line: Skipped", a script that exits 77 on a line
"SKIP: reason"; a skip that gives none is said to give none.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

SAID = re.compile(r"^(?:SKIP|skipped):\s*(.*)$", re.IGNORECASE)


def reason(case):
    out = (case.findtext("system-out") or "").splitlines()
    for i, line in enumerate(out):
        if line.endswith(": Skipped"):
            rest = [l.strip() for l in out[i + 1:] if l.strip()]
            if rest and not rest[0].startswith("[  SKIPPED ]"):
                return rest[0]
    said = [m.group(1) for m in map(SAID.match, out) if m]
    return said[-1] if said else "no reason given"


def main(paths):
    counts, skipped = [], {}
    for path in paths:
        tree = os.path.basename(os.path.dirname(os.path.dirname(os.path.abspath(path)))) + "/"
        cases = list(ET.parse(path).getroot().iter("testcase"))
        theirs = [c for c in cases if c.find("skipped") is not None]
        counts.append((len(theirs), len(cases), tree))
        for case in theirs:
            skipped.setdefault((case.get("name"), reason(case)), []).append(tree)
    if not skipped:
        print("no test skipped: " + ", ".join(f"{n} ran in {tree}" for _, n, tree in counts))
        return
    (first, *others) = counts
    print(f"{first[0]} of {first[1]} tests skipped in {first[2]}"
          + "".join(f", {s} of {n} in {tree}" for s, n, tree in others) + ":")
    for (name, why), trees in sorted(skipped.items()):
        print(f"  {name} ({', '.join(trees)}): {why}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
