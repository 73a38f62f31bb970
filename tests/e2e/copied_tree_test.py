#!/usr/bin/python3
"""A copied tree with the build folder of the tree it came from: scripts/configure (which
scripts/run and scripts/test run) configures it afresh where plain CMake refuses the other
tree's cache.

  copied_tree_test.py <source dir> <a CMakeCache.txt configured in another folder>
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
from devstack import check, failures  # noqa: E402

SOURCE, CACHE = sys.argv[1], sys.argv[2]


def main():
    tmp = tempfile.mkdtemp(prefix="velmora-copied-tree-")
    try:
        copy = os.path.join(tmp, "tree")
        shutil.copytree(SOURCE, copy, symlinks=True, ignore=shutil.ignore_patterns("build", ".git"))
        os.makedirs(os.path.join(copy, "build", "default"))
        shutil.copy(CACHE, os.path.join(copy, "build", "default", "CMakeCache.txt"))

        plain = subprocess.run(["cmake", "--preset", "default"], cwd=copy, capture_output=True, text=True)
        check(plain.returncode != 0 and "is different than the directory" in plain.stdout + plain.stderr,
              "plain CMake refuses the other tree's cache (the fault)")
        run = subprocess.run([os.path.join(copy, "scripts", "configure"), "default"], capture_output=True, text=True,
                             timeout=240)
        print(run.stdout + run.stderr)
        check(run.returncode == 0, "scripts/configure configures the copy (exit %d)" % run.returncode)
        check("configuring it afresh here" in run.stderr, "and says why it starts afresh")
        with open(os.path.join(copy, "build", "default", "CMakeCache.txt")) as f:
            cache = f.read()
        check("CMAKE_CACHEFILE_DIR:INTERNAL=%s\n" % os.path.join(os.path.realpath(copy), "build", "default") in cache,
              "the cache is the copy's own now")
        again = subprocess.run([os.path.join(copy, "scripts", "configure"), "default"], capture_output=True, text=True,
                               timeout=240)
        check(again.returncode == 0 and "afresh" not in again.stderr, "a second run keeps it (nothing afresh)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
