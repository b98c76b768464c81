#!/usr/bin/env python3
"""The kill sweep's reading of strace logs and of a set's folder.

  kill_tool.py plan LOG DIR [--after-commit] [--max N]
      The file-system calls of a recorded run (strace -f -y) that touch the
      set's folder DIR, as kill targets, one a line: MODE SYSCALL N LABEL.
      MODE "main": the Nth call of SYSCALL in the program's first thread,
      hit exactly by tracing that thread alone. MODE "any": the Nth call of
      SYSCALL in another thread; strace counts each thread on its own, so
      the kill falls on the first thread to make its Nth such call.
  kill_tool.py hit LOG SYSCALL N [--dir DIR]
      The call a kill run died at, as "main LABEL" or "any LABEL" (another
      thread's), or nothing when no such call was cut short.
  kill_tool.py check --host ORVHOST --dir DIR --state FILE --run KIND ...
      Checks the set's folder after a run against `list --json` and the
      generations known before it, restores each, and writes the new state.
"""
import argparse
import json
import os
import re
import subprocess
import sys

ID = r"[0-9]{8}T[0-9]{6}Z-[0-9a-f]{16}"
ID_RE = re.compile(ID)
# The time in the name of a run's own trace file.
TRACE_TIME_RE = re.compile(r"-\d{8}T\d{6}Z(-\d+)?\.trace$")
ENTRY_RE = re.compile(r"^(\.)?(" + ID + r")(\.partial|\.removing)?$")

FS_CALLS = {
    "open", "openat", "openat2", "creat", "write", "pwrite64", "writev",
    "pwritev", "pwritev2", "fsync", "fdatasync", "syncfs", "sync_file_range",
    "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir",
    "mkdirat", "rmdir", "close", "getdents64", "ftruncate", "truncate",
    "fallocate", "flock", "fcntl", "link", "linkat",
}
# Calls a sweep that must step over some always keeps: the ones a commit
# and a removal are made of.
KEEP_ALWAYS = {
    "fsync", "fdatasync", "syncfs", "sync_file_range", "rename", "renameat",
    "renameat2", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat",
}
LOCK_COMMANDS = ("F_SETLK", "F_SETLKW", "F_OFD_SETLK", "F_OFD_SETLKW")
RENAMES = {"rename", "renameat", "renameat2"}

LINE_RE = re.compile(r"^(?:(\d+) +)?([a-z0-9_]+)\((.*)$")
RESUMED_RE = re.compile(r"^(?:(\d+) +)?<\.\.\. ([a-z0-9_]+) resumed>(.*)$")
STRING_RE = re.compile(r'"((?:[^"\\]|\\.)*)"')
FD_PATH_RE = re.compile(r"<(/[^<>]*)>")


class Call:
    def __init__(self, tid, name, text):
        self.tid, self.name, self.text = tid, name, text
        self.result = None  # None while unfinished; "?" for a killed call

    def finish(self, rest):
        m = re.search(r"\)\s+=\s+(\S+)", rest)
        self.result = m.group(1) if m else "?"


def read_calls(path):
    """Every call of the log in the order strace saw them start."""
    calls, open_calls = [], {}
    first_tid = None
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = RESUMED_RE.match(line)
            if m:
                call = open_calls.pop((m.group(1), m.group(2)), None)
                if call:
                    call.text += m.group(3)
                    call.finish(m.group(3))
                continue
            m = LINE_RE.match(line)
            if not m:
                continue
            tid, name, rest = m.group(1) or "-", m.group(2), m.group(3)
            if first_tid is None:
                first_tid = tid
            call = Call(tid, name, name + "(" + rest)
            calls.append(call)
            if rest.endswith("<unfinished ...>"):
                open_calls[(tid, name)] = call
            else:
                call.finish(rest)
    return calls, first_tid


# The calls whose strings are paths; the strings of the others are data.
PATH_CALLS = {
    "open", "openat", "openat2", "creat", "rename", "renameat", "renameat2",
    "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir", "truncate", "link",
    "linkat",
}


def paths_of(call):
    """The paths a call names, and those of its descriptors (-y), but not
    the working folder that AT_FDCWD stands for."""
    text = re.sub(r"AT_FDCWD<[^<>]*>", "AT_FDCWD", call.text)
    paths = STRING_RE.findall(text) if call.name in PATH_CALLS else []
    return paths + FD_PATH_RE.findall(text)


def label_of(call, root):
    """The call with the run's own names made comparable between runs."""
    parts = []
    for p in paths_of(call):
        p = ID_RE.sub("ID", p)
        p = TRACE_TIME_RE.sub("-TIME.trace", p)
        if root and (p == root or p.startswith(root + "/")):
            p = "DIR" + p[len(root):]
        if p not in parts:
            parts.append(p)
    return call.name + "(" + ", ".join(parts) + ")"


def is_target(call, dir_path):
    if call.name not in FS_CALLS:
        return False
    if call.name == "fcntl" and not any(c in call.text for c in LOCK_COMMANDS):
        return False
    return any(p == dir_path or p.startswith(dir_path + "/") for p in paths_of(call))


def ordinals(calls):
    """Each call with its number among the same thread's calls of its name."""
    seen = {}
    for c in calls:
        key = (c.tid, c.name)
        seen[key] = seen.get(key, 0) + 1
        yield c, seen[key]


def plan(args):
    dir_path = os.path.realpath(args.dir)
    calls, main_tid = read_calls(args.log)
    # A retention run is swept from its commit on: the rename of the new
    # generation's hidden folder to its name.
    start = 0
    if args.after_commit:
        commit = re.compile(r"[/\"]\." + ID + r"\.partial\".*[/\"]" + ID + r"\"")
        found = [i for i, c in enumerate(calls)
                 if c.name in RENAMES and c.tid == main_tid and commit.search(c.text)]
        if not found:
            print("the recorded run has no commit (a rename of DIR/.ID.partial "
                  "to DIR/ID)", file=sys.stderr)
            return 1
        start = found[0]
    targets, seen_any = [], set()
    for i, (c, n) in enumerate(ordinals(calls)):
        if i < start or not is_target(c, dir_path):
            continue
        label = label_of(c, dir_path)
        if c.tid == main_tid:
            targets.append(("main", c.name, n, label))
        elif (c.name, n) not in seen_any:
            seen_any.add((c.name, n))
            targets.append(("any", c.name, n, label))
    if not targets:
        print("the recorded run made no file-system call in " + args.dir,
              file=sys.stderr)
        return 1
    # Too many: every call of a commit or a removal, and a deterministic
    # stride through the rest.
    kept = [t for t in targets if t[1] in KEEP_ALWAYS]
    rest = [t for t in targets if t[1] not in KEEP_ALWAYS]
    room = max(args.max - len(kept), 1)
    stride = max(1, -(-len(rest) // room))
    chosen = set(id(t) for t in kept) | set(id(t) for t in rest[::stride])
    for t in targets:
        if id(t) in chosen:
            print("%s\t%s\t%d\t%s" % t)
    print("%d calls, %d kept always, every %d of the others" %
          (len(targets), len(kept), stride), file=sys.stderr)
    return 0


def hit(args):
    calls, main_tid = read_calls(args.log)
    for c, n in ordinals(calls):
        if c.name == args.syscall and n == args.n and c.result in (None, "?"):
            root = os.path.realpath(args.dir) if args.dir else None
            print(("main " if c.tid == main_tid else "any ") + label_of(c, root))
            return 0
    return 0


# ---- the state of a set's folder -------------------------------------------

class Checker:
    def __init__(self, args):
        self.args = args
        self.failures = 0

    def fail(self, text):
        print("FAIL: %s: %s" % (self.args.what, text))
        self.failures += 1

    def run(self, argv):
        return subprocess.run([self.args.host] + argv, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)

    def restores(self, input_path, extra, what):
        out = os.path.join(self.args.scratch, "restored.bin")
        if os.path.exists(out):
            os.remove(out)
        p = self.run(["restore", "--from", self.args.dir, "--unattended",
                      "-o", out] + extra)
        if p.returncode != 0:
            self.fail("%s: restore exits %d: %s" % (
                what, p.returncode, p.stderr.decode(errors="replace").strip()[-600:]))
            return False
        with open(out, "rb") as a, open(input_path, "rb") as b:
            if a.read() != b.read():
                self.fail("%s: restores bytes other than %s" % (what, input_path))
                return False
        return True

    def listing(self):
        p = self.run(["list", self.args.dir, "--json"])
        if p.returncode != 0:
            self.fail("list --json exits %d: %s" % (
                p.returncode, p.stderr.decode(errors="replace").strip()[-600:]))
            return None
        try:
            doc = json.loads(p.stdout.decode("utf-8"))
            gens = doc["generations"]
            if doc.get("version") != 1:
                raise ValueError("version %r" % doc.get("version"))
            by_id = {}
            for g in gens:
                if not isinstance(g["id"], str) or not isinstance(g["complete"], bool):
                    raise ValueError("an entry without id or complete: %r" % g)
                if g["id"] in by_id:
                    raise ValueError("%s listed twice" % g["id"])
                by_id[g["id"]] = g
        except (ValueError, KeyError, TypeError) as e:
            self.fail("list --json: not the document expected: %s" % e)
            return None
        return by_id

    def folder(self):
        """The generation folders in DIR: id -> (hidden suffix or "")."""
        found, name = {}, self.args.name
        for entry in sorted(os.listdir(self.args.dir)):
            full = os.path.join(self.args.dir, entry)
            # The lock files of backups and of readers (a kill leaves them).
            if entry in (name + ".lock", name + ".read.lock") and os.path.isfile(full):
                continue
            m = ENTRY_RE.match(entry)
            if (not m or bool(m.group(1)) != bool(m.group(3))
                    or not os.path.isdir(full) or os.path.islink(full)):
                self.fail("%s in the set's folder is neither a generation nor "
                          "a leftover of one" % entry)
                continue
            if m.group(2) in found:
                self.fail("generation %s is there twice (%s)" % (m.group(2), entry))
            found[m.group(2)] = m.group(3) or ""
        return found

    def matches_folder(self, listed, found):
        """What list says is what is there."""
        vol = re.compile("^" + re.escape(self.args.name) + r"([0-9]+)\.[0-9]+$")
        for gid, g in listed.items():
            if gid not in found:
                self.fail("list names %s, which is not in the folder" % gid)
                continue
            kind = found[gid]
            if g["complete"] != (kind == ""):
                self.fail("list calls %s %s, but it is %s" % (
                    gid, "complete" if g["complete"] else "incomplete",
                    "DIR/" + gid if kind == "" else "DIR/." + gid + kind))
            if kind != "":
                continue
            files = os.listdir(os.path.join(self.args.dir, gid))
            stripes = set(m.group(1) for m in map(vol.match, files) if m)
            volumes = sum(1 for f in files if vol.match(f))
            if isinstance(g.get("volumes"), int) and g["volumes"] != volumes:
                self.fail("list says %s has %d volumes; its folder holds %d" % (
                    gid, g["volumes"], volumes))
            if isinstance(g.get("stripes"), int) and g["stripes"] != len(stripes):
                self.fail("list says %s has %d stripes; its folder holds %d" % (
                    gid, g["stripes"], len(stripes)))
            t = gid[:16]
            created = "%s-%s-%sT%s:%s:%sZ" % (t[0:4], t[4:6], t[6:8], t[9:11],
                                              t[11:13], t[13:15])
            if g.get("created") not in (None, created):
                self.fail("list says %s was created %s" % (gid, g.get("created")))
        for gid, kind in found.items():
            if gid not in listed:
                self.fail("%s is in the folder but list does not name it" % (
                    "DIR/" + gid if kind == "" else "DIR/." + gid + kind))

    def check(self):
        a = self.args
        with open(a.state) as f:
            state = json.load(f)
        before = state["complete"]            # oldest first
        before_ids = [g["id"] for g in before]
        half_removed = set(state.get("removing", []))
        listed = self.listing()
        if listed is None:
            return 1
        found = self.folder()
        self.matches_folder(listed, found)

        new = [gid for gid in listed if gid not in before_ids and gid not in half_removed]
        new_complete = [gid for gid in new if found.get(gid) == ""]
        if len(new_complete) > 1:
            self.fail("one run made %d complete generations: %s" % (
                len(new_complete), " ".join(new_complete)))
        for gid in new:
            if found.get(gid) not in ("", ".partial"):
                self.fail("the run's generation %s is left as .%s%s" % (
                    gid, gid, found.get(gid)))
        if a.run == "failed" and new_complete:
            self.fail("a failed backup committed %s" % new_complete[0])
        if a.run == "done" and not new_complete:
            self.fail("the backup that completed left no complete generation")
        committed = bool(new_complete)

        # The generations a run may remove: with --keep N, once its own is
        # committed, the oldest beyond N, one at a time.
        removable = set()
        if a.keep and committed and a.run != "failed":
            removable = set(before_ids[:max(0, len(before) + 1 - a.keep)])
        removing = [gid for gid, kind in found.items() if kind == ".removing"]
        if len(removing) > 1:
            self.fail("more than one generation half-removed: %s" % " ".join(removing))
        for gid in removing:
            if gid not in removable and gid not in half_removed:
                self.fail("%s is half-removed, but no run was to remove it" % gid)
        if a.run == "done" and any(k != "" for k in found.values()):
            self.fail("leftovers stay after a backup that completed: %s" % " ".join(
                "." + gid + k for gid, k in found.items() if k != ""))

        kept = []
        for g in before:
            gid = g["id"]
            if found.get(gid) == "":
                if gid in removable and a.run == "done":
                    self.fail("%s is kept beyond --keep %d" % (gid, a.keep))
                if self.restores(g["input"], ["--generation", gid], "generation " + gid):
                    kept.append(g)
            elif gid not in removable:
                self.fail("generation %s, complete before the run, is %s" % (
                    gid, "gone" if gid not in found else "left as ." + gid + found[gid]))
        for gid in new_complete:
            if self.restores(a.run_input, ["--generation", gid], "the new generation " + gid):
                kept.append({"id": gid, "input": a.run_input})
        if kept:
            self.restores(kept[-1]["input"], [], "the newest generation, by default")
        with open(a.out, "w") as f:
            json.dump({"complete": kept, "removing": removing}, f)
        return 1 if self.failures else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("plan")
    p.add_argument("log")
    p.add_argument("dir")
    p.add_argument("--after-commit", action="store_true")
    p.add_argument("--max", type=int, default=250)
    h = sub.add_parser("hit")
    h.add_argument("log")
    h.add_argument("syscall")
    h.add_argument("n", type=int)
    h.add_argument("--dir")
    c = sub.add_parser("check")
    c.add_argument("--host", required=True)
    c.add_argument("--dir", required=True)
    c.add_argument("--name", default="backup")
    c.add_argument("--state", required=True, help="generations before the run")
    c.add_argument("--out", required=True, help="generations after it")
    c.add_argument("--run", required=True, choices=("killed", "failed", "done"))
    c.add_argument("--run-input", default="", help="what the run backed up")
    c.add_argument("--keep", type=int, default=0)
    c.add_argument("--scratch", required=True)
    c.add_argument("--what", required=True)
    args = ap.parse_args()
    if args.cmd == "plan":
        return plan(args)
    if args.cmd == "hit":
        return hit(args)
    return Checker(args).check()


if __name__ == "__main__":
    sys.exit(main())
