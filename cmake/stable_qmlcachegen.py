#!/usr/bin/python3
"""qmlcachegen, then the C++ it wrote in one order for the same QML.

  stable_qmlcachegen.py <qmlcachegen> <its arguments>

qmlcachegen declares a compiled function's registers in the order of a hash keyed by addresses,
which changes from run to run: the same QML gave other C++ in every build, and no clone hit the
compiler cache for it. Each run of such declarations (plain locals, "Type rN_M;") is sorted.
"""
import re
import subprocess
import sys

DECLARATION = re.compile(r"^[A-Za-z_][A-Za-z0-9_:<>* ]* \*?r\d+_\d+;$")


def main():
    tool, args = sys.argv[1], sys.argv[2:]
    code = subprocess.call([tool] + args)
    if code != 0 or "-o" not in args:
        return code
    out = args[args.index("-o") + 1]
    if not out.endswith(".cpp"):
        return 0
    with open(out, encoding="utf-8") as f:
        lines = f.read().split("\n")
    result, run = [], []
    for line in lines:
        if DECLARATION.match(line):
            run.append(line)
            continue
        result.extend(sorted(run))
        run = []
        result.append(line)
    result.extend(sorted(run))
    if result != lines:
        with open(out, "w", encoding="utf-8") as f:
            f.write("\n".join(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
