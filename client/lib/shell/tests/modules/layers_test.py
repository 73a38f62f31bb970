#!/usr/bin/python3
"""scripts/check-layers passes on this checkout, and on a small app of three features (files over
viewer over core) it fails on each way one feature comes to depend on a feature above it or
beside it: a source defining a member of another folder's class, an include, a link; on an
include of a header that a feature keeps beside its sources, not in its include/; and on a folder
of a lower layer (client/common) including one of a higher (client/platform) with no cycle."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.environ["VELMORA_SOURCE_DIR"], "scripts", "check-layers")
failures = []

APP = {
    "core/CMakeLists.txt": "velmora_app_feature(app_core\n  SOURCES clock.cpp clock.h)\n",
    "core/include/clock.h": "#pragma once\nnamespace app {\nclass Clock {\n public:\n  int now();\n};\n}\n",
    "core/clock.cpp": '#include "clock.h"\nnamespace app {\nint Clock::now() { return 0; }\n}\n',
    "viewer/CMakeLists.txt": "velmora_app_feature(app_viewer\n  SOURCES screen.cpp screen.h\n  LIBS app_core)\n",
    "viewer/screen_state.h": "#pragma once\nnamespace app {\nstruct ScreenState {\n  bool on = false;\n};\n}\n",
    "viewer/include/screen.h": "#pragma once\nnamespace app {\nclass Screen : public Base {\n public:\n  void start();\n"
                       "  void openFiles();\n};\n}\n",
    "viewer/screen.cpp": '#include "screen.h"\n#include "screen_state.h"\n#include "clock.h"\nnamespace app {\n'
                         'void Screen::start() {}\n}\n',
    "files/CMakeLists.txt": "# over the viewer\nvelmora_app_feature(app_files\n  SOURCES transfers.cpp transfers.h\n"
                            "  LIBS app_viewer)\n",
    "files/include/transfers.h": '#pragma once\n#include "screen.h"\nnamespace app {\nstruct Transfers {\n  int n = 0;\n};\n}\n',
    "files/transfers.cpp": '#include "transfers.h"\n',
    "signin/CMakeLists.txt": "velmora_app_feature(app_signin\n  SOURCES login.cpp\n  LIBS app_core)\n",
    "signin/login.cpp": '#include "clock.h"\n',
}

# (what, files changed in the app, exit status, texts the output holds)
CASES = [
    ("three features, each over those below it", {}, 0, ["no cycle"]),
    ("a class of the same name that a source of files defines is its own",
     {"files/local.cpp": "namespace {\nstruct Screen {\n  void openFiles();\n};\n"
                         "void Screen::openFiles() {}\n}\n"}, 0, ["no cycle"]),
    ("files defining a member of the viewer's class",
     {"files/screen_files.cpp": '#include "screen.h"\nnamespace app {\nvoid Screen::openFiles() {}\n}\n'}, 1,
     ["cycle: {client/lib/files, client/lib/viewer}", "client/lib/files/screen_files.cpp:3 defines Screen::openFiles",
      "client/lib/viewer depends on client/lib/files, which it is not built over"]),
    ("the viewer including a header of files",
     {"viewer/screen.cpp": '#include "screen.h"\n#include "transfers.h"\n'}, 1,
     ["cycle: {client/lib/files, client/lib/viewer}", "client/lib/viewer/screen.cpp:2"]),
    ("the viewer linking files",
     {"viewer/CMakeLists.txt": "velmora_app_feature(app_viewer\n  SOURCES screen.cpp screen.h\n"
                               "  LIBS app_core app_files)\n"}, 1,
     ["cycle: {client/lib/files, client/lib/viewer}", "client/lib/viewer/CMakeLists.txt (links it)"]),
    ("files including a header the viewer keeps to itself",
     {"files/transfers.cpp": '#include "transfers.h"\n#include "screen_state.h"\n'}, 1,
     ["client/lib/files/transfers.cpp:2 includes a private header of client/lib/viewer"]),
    ("sign-in, over the core alone, including a header of the viewer",
     {"signin/login.cpp": '#include "screen.h"\n'}, 1,
     ["client/lib/signin depends on client/lib/viewer, which it is not built over"]),
    # Paths below are relative to client/lib: "../common" is client/common.
    ("a folder of the platform layer including a header of common, below it",
     {"../common/base/include/base/result.h": "#pragma once\n",
      "../platform/audio/src/pulse.cpp": '#include "base/result.h"\n'}, 0, ["none above its layer"]),
    ("a folder of common including a header of the platform layer, above it",
     {"../platform/audio/include/platform/audio/facility.h": "#pragma once\n",
      "../common/media/src/player.cpp": '#include "platform/audio/facility.h"\n'}, 1,
     ["client/common/media (a lower layer) depends on client/platform/audio (client/common/media/src/player.cpp:1)"]),
]


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run(root=None):
    r = subprocess.run([CHECK] + ([root] if root else []), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    return r.returncode, r.stdout.strip()


code, out = run()
check(code == 0, "this checkout: %s" % out)

for what, changed, status, texts in CASES:
    with tempfile.TemporaryDirectory() as root:
        for name, text in {**APP, **changed}.items():
            path = os.path.join(root, "client", "lib", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        code, out = run(root)
        missing = [t for t in texts if t not in out]
        check(code == status and not missing,
              "%s: exit %d%s\n%s" % (what, code, " lacking %s" % missing if missing else "", out))

sys.exit(1 if failures else 0)
