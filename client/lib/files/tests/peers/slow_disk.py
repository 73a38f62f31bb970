"""A disk that lags: a file system in memory (FUSE) whose every write takes 50 ms, mounted on
the folder given until the process ends. Prints "mounted" once it serves.

  slow_disk.py <folder>
"""
import errno
import stat
import sys
import threading
import time

import fusepy


class SlowDisk(fusepy.Operations):
    def __init__(self):
        self.files = {}
        self.guard = threading.Lock()
        now = time.time()
        self.root = dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ctime=now, st_mtime=now, st_atime=now)

    def getattr(self, path, fh=None):
        if path == "/":
            return self.root
        with self.guard:
            if path not in self.files:
                raise fusepy.FuseOSError(errno.ENOENT)
            size = len(self.files[path])
        now = time.time()
        return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=size, st_ctime=now, st_mtime=now, st_atime=now)

    def readdir(self, path, fh):
        with self.guard:
            return [".", ".."] + [p[1:] for p in self.files]

    def create(self, path, mode, fi=None):
        with self.guard:
            if path in self.files:
                raise fusepy.FuseOSError(errno.EEXIST)
            self.files[path] = bytearray()
        return 0

    def open(self, path, flags):
        return 0

    def write(self, path, data, offset, fh):
        time.sleep(0.05)
        with self.guard:
            f = self.files[path]
            f[offset:offset + len(data)] = data
        return len(data)

    def truncate(self, path, length, fh=None):
        with self.guard:
            del self.files[path][length:]

    def unlink(self, path):
        with self.guard:
            self.files.pop(path, None)

    def statfs(self, path):
        return dict(f_bsize=4096, f_frsize=4096, f_blocks=1 << 20, f_bfree=1 << 20, f_bavail=1 << 20)

    def init(self, path):
        print("mounted", flush=True)


fusepy.FUSE(SlowDisk(), sys.argv[1], foreground=True, nothreads=False, allow_other=True)
