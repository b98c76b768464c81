#!/usr/bin/env python3
"""One system call as a program makes it, with its answer on stdout.

  probe.py pread FILE OFFSET COUNT   the count read, or the errno's name
  probe.py fsync FILE                ok, or the errno's name
  probe.py close FILE                writes a byte, then closes: ok, or
                                     the errno's name of the close

The read goes straight to the C library's pread (Python's own retries an
interrupted call), so that EINTR is seen as it comes.
"""
import ctypes
import errno
import os
import sys

libc = ctypes.CDLL(None, use_errno=True)
libc.pread.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long]
libc.pread.restype = ctypes.c_ssize_t


def name(e):
    return errno.errorcode.get(e, str(e))


def main(argv):
    what, path = argv[1], argv[2]
    if what == "pread":
        fd = os.open(path, os.O_RDONLY)
        count = int(argv[4])
        buf = ctypes.create_string_buffer(count)
        n = libc.pread(fd, buf, count, int(argv[3]))
        print(n if n >= 0 else name(ctypes.get_errno()))
        os.close(fd)
    elif what == "fsync":
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            print("ok")
        except OSError as e:
            print(name(e.errno))
        os.close(fd)
    elif what == "close":
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        os.write(fd, b"x")
        try:
            os.close(fd)
            print("ok")
        except OSError as e:
            print(name(e.errno))
    else:
        sys.exit("unknown probe " + what)


main(sys.argv)
