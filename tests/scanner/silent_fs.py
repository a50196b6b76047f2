#!/usr/bin/env python3
"""A file system that stops answering: a stand-in for a dead network mount.

Usage: silent_fs.py MOUNTPOINT FOLDER...

The root and each FOLDER (a plain name) answer as empty folders, so that a process can work in
one; every other request (a lookup of any other name, an open, a read) is taken and never
answered, which leaves its caller in an uninterruptible wait until this process ends.
"""
import errno
import stat
import sys
import threading
import time

try:
    from fusepy import FUSE, FuseOSError, Operations  # Debian names the module so
except ImportError:
    from fuse import FUSE, FuseOSError, Operations


class Silent(Operations):
    def __init__(self, folders):
        self.folders = {"/"} | {"/" + name for name in folders}
        self.now = time.time()

    def getattr(self, path, fh=None):
        if path in self.folders:
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, "st_uid": 0, "st_gid": 0,
                    "st_atime": self.now, "st_mtime": self.now, "st_ctime": self.now}
        threading.Event().wait()  # never answers
        raise FuseOSError(errno.EIO)

    def readdir(self, path, fh):
        if path == "/":
            return [".", ".."] + [f[1:] for f in sorted(self.folders) if f != "/"]
        if path in self.folders:
            return [".", ".."]
        threading.Event().wait()
        raise FuseOSError(errno.EIO)

    def access(self, path, amode):
        if path in self.folders:
            return 0
        threading.Event().wait()
        raise FuseOSError(errno.EIO)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    FUSE(Silent(sys.argv[2:]), sys.argv[1], foreground=True, nothreads=False,
         attr_timeout=3600, entry_timeout=3600)


if __name__ == "__main__":
    main()
