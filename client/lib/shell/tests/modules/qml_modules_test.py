#!/usr/bin/python3
"""scripts/check-qml-modules passes on this machine and names a module that is not installed:
Qt's own QML folder mirrored without Qt.labs.folderlistmodel (which only the system's file
dialogs import) or without QtQml's qmldir."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.environ["VELMORA_SOURCE_DIR"], "scripts", "check-qml-modules")
QML = subprocess.run(["/usr/lib/qt6/bin/qtpaths6", "--query", "QT_INSTALL_QML"], stdout=subprocess.PIPE,
                     text=True).stdout.strip()
failures = []


def mirror_without(dest, source, removed):
    """dest mirrors source with links, but for the relative path removed and what it holds."""
    head, _, rest = removed.partition("/")
    for name in os.listdir(source):
        if name == head and rest:
            os.mkdir(os.path.join(dest, name))
            mirror_without(os.path.join(dest, name), os.path.join(source, name), rest)
        elif name != head:
            os.symlink(os.path.join(source, name), os.path.join(dest, name))


def run(*args):
    r = subprocess.run([CHECK, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout.strip()


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


code, out = run()
check(code == 0, "every module the app imports is installed: %s" % out)

for removed, module in (("Qt/labs/folderlistmodel", "Qt.labs.folderlistmodel"), ("QtQml/qmldir", "QtQml")):
    with tempfile.TemporaryDirectory() as farm:
        mirror_without(farm, QML, removed)
        code, out = run("--import-path", farm)
        check(code == 1 and module in out.split(": ")[-1].split(" (")[0].split(", "),
              "without %s the check fails and names %s: %s" % (removed, module, out))

sys.exit(1 if failures else 0)
