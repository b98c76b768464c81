#!/usr/bin/env python3
"""One system call as a program makes it, with its answer on stdout.

  probe.py pread FILE OFFSET COUNT   the count read, or the errno's name
  probe.py fsync FILE                ok, or the errno's name
  probe.py close FILE                writes a byte, then closes: ok, or
                                     the errno's name of the close
  probe.py pwrite FILE OFFSET COUNT  the count written, or the errno's name
  probe.py writes FILE N             N writes of one byte each through one
                                     descriptor: each one's answer
  probe.py slow FILE N SIZE SECONDS  N writes of SIZE bytes: ok when they
                                     took SECONDS or more, else the time

Reads and writes go straight to the C library (Python's own retry an
interrupted call), so that EINTR is seen as it comes.
"""
import ctypes
import errno
import os
import sys
import time

libc = ctypes.CDLL(None, use_errno=True)
libc.pread.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long]
libc.pread.restype = ctypes.c_ssize_t
libc.pwrite.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long]
libc.pwrite.restype = ctypes.c_ssize_t
libc.write.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
libc.write.restype = ctypes.c_ssize_t


def name(e):
    return errno.errorcode.get(e, str(e))


def answer(n):
    return str(n) if n >= 0 else name(ctypes.get_errno())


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
    elif what == "pwrite":
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        count = int(argv[4])
        buf = ctypes.create_string_buffer(b"w" * count, count)
        print(answer(libc.pwrite(fd, buf, count, int(argv[3]))))
        os.close(fd)
    elif what == "writes":
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        print(" ".join(answer(libc.write(fd, b"w", 1)) for _ in range(int(argv[3]))))
        os.close(fd)
    elif what == "slow":
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        count, size, want = int(argv[3]), int(argv[4]), float(argv[5])
        buf = ctypes.create_string_buffer(b"s" * size, size)
        start = time.monotonic()
        for i in range(count):
            n = libc.write(fd, buf, size)
            if n != size:
                sys.exit("write %d answered %s" % (i, answer(n)))
        took = time.monotonic() - start
        os.close(fd)
        print("ok" if took >= want else "%.3f s" % took)
    else:
        sys.exit("unknown probe " + what)


main(sys.argv)
