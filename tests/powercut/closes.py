#!/usr/bin/env python3
"""Finds the descriptors a program closed twice, from `strace -f` output.

  closes.py LOG

LOG is what `strace -f -o LOG -e trace=<the calls below>` wrote for one
process and its threads (they share one table of descriptors). A close
takes its descriptor away when it starts, whatever it returns (Linux frees
it even when close fails, EINTR included); a descriptor comes back when a
call that returns one ends. A close of a descriptor that was closed and
not handed out again since is a close twice: it fails with EBADF, or,
worse, closes what another thread has just opened. Descriptors the
program inherited are taken as open. Prints one line for each close
twice and exits 1 if there is any.
"""
import re
import sys

# The calls that hand out descriptors, for the trace's -e trace=.
OPENERS = ("open openat openat2 creat dup dup2 dup3 fcntl pipe pipe2 socket "
           "socketpair accept accept4 eventfd2 epoll_create1 memfd_create "
           "timerfd_create signalfd4 inotify_init1").split()
TRACED = OPENERS + ["close", "close_range"]

LINE = re.compile(r"^(\d+)\s+(.*)$")
START = re.compile(r"^(\w+)\((.*?)(?: <unfinished \.\.\.>)?$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
RESULT = re.compile(r"\)\s+= (-?\d+)(?: (E\w+))?")


def main(path):
    open_fds, closed = set(), set()
    pending = {}  # pid: (call, the text of its start)
    faults = []

    def close(fd, where):
        if fd in closed:
            faults.append("descriptor %d closed twice: %s" % (fd, where))
        open_fds.discard(fd)
        closed.add(fd)

    def ended(call, text, where):
        m = RESULT.search(text)
        if not m:
            return
        ret, err = int(m.group(1)), m.group(2)
        if call == "close" and err == "EBADF":
            faults.append("close of a descriptor that was not open: " + where)
        if call in ("pipe", "pipe2", "socketpair") and ret == 0:
            pair = re.search(r"\[(\d+), (\d+)\]", text)
            fds = [int(pair.group(1)), int(pair.group(2))] if pair else []
        elif call == "fcntl" and "F_DUPFD" not in text:
            fds = []
        elif call in OPENERS and ret >= 0:
            fds = [ret]
        else:
            fds = []
        for fd in fds:
            closed.discard(fd)
            open_fds.add(fd)

    def started(call, args, where):
        if call == "close":
            close(int(re.match(r"\s*(-?\d+)", args).group(1)), where)
        elif call == "close_range":
            first, last = (int(x) for x in re.findall(r"\d+", args)[:2])
            for fd in sorted(open_fds | closed):
                if first <= fd <= last:
                    open_fds.discard(fd)
                    closed.add(fd)

    with open(path, errors="replace") as log:
        for raw in log:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            pid, rest = m.group(1), m.group(2)
            where = raw.strip()
            r = RESUMED.match(rest)
            if r:
                call, text = pending.pop(pid, (r.group(1), ""))
                ended(call, text + r.group(2), where)
                continue
            s = START.match(rest)
            if not s or s.group(1) not in TRACED:
                continue
            call = s.group(1)
            started(call, s.group(2), where)
            if rest.endswith("<unfinished ...>"):
                pending[pid] = (call, s.group(2))
            else:
                ended(call, rest, where)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
