// powercutfs: an in-memory FUSE file system for the durability tests.
//
// Every file keeps its bytes now and its bytes as of its last fsync or
// fdatasync; every folder keeps its names now and its names as of its
// last fsync of the folder. A command on the control socket cuts the
// power in one of two ways:
//   cut lose-all    everything not synced is gone: each folder, from the
//                   root down, goes back to its synced names (what no
//                   synced folder names is gone) and each file to its
//                   synced bytes;
//   cut keep-names  the names stay as they are now (a journal that
//                   committed the renames first), but every file goes
//                   back to its synced bytes.
// Files are opened with direct_io and every timeout is zero, so that the
// kernel's page cache never hides what this file system holds and a short
// read reaches the caller as it is.
//
// Faults come from one table, given at mount (--fault FAULT) or through
// the control socket (fault FAULT, fault clear). FAULT is
// OP:ACTION[@N[+]]:PATTERN; PATTERN is an fnmatch(3) pattern matched
// against the whole path in the mount ("/set/stripe0.2"; '*' also matches
// '/'). Without @N a fault takes every matching call; with @N only the
// Nth matching call of that OP since the fault was set, with @N+ the Nth
// and every one after it:
//   list:hide            a folder's listing leaves out the matching names
//   rename:eio           a rename from or to a matching path fails
//   read:short-mid       a read from offset 228 on returns half of what
//                        it could (never 0, which would read as the end)
//   read:short-label     so does a read that starts in the first 228
//                        bytes (the labels)
//   read:eintr|eio|estale|enotconn   every read fails with that error
//   fsync:eio            fsync and fdatasync (of files and folders) fail
//   close:eio|edquot|enospc   close fails (the flush at close: a network
//                        file system's write-back error); what the file
//                        held beyond its last sync is lost, as the server
//                        never had it
//   close:eintr          close fails with EINTR; the bytes are kept (the
//                        descriptor is gone all the same, as every close
//                        on Linux)
//   write:estale         a write fails with ESTALE and writes nothing
//   write:delay=MS       a write waits MS milliseconds, then succeeds
//   write:throttle=BPS   the matching writes, together, go no faster
//                        than BPS bytes a second: a write returns once
//                        the link would have carried it
//   rename|fsync|unlink:cut-lose-all|cut-keep-names
//                        the power goes just before the call (unlink
//                        also takes rmdir): a cut of that kind, the
//                        calling program killed (SIGKILL), as the machine
//                        takes its programs with it, and from then on
//                        every call that would read, change or sync
//                        something fails with EIO until "power on"
//
//   powercutfs serve SOCKET MOUNTPOINT [--fault FAULT]...
//   powercutfs ctl SOCKET COMMAND...
// The commands: cut lose-all, cut keep-names, sync (everything now is
// made durable, as if every file and folder had been synced), fault FAULT,
// fault clear, power on, counts (the fsync and folder fsync calls so far,
// the calls that a fault acted on: failed, shortened, delayed, cut; the
// matching calls each fault has seen, in the order they were set; and
// whether the power is off). ctl
// prints the answer and exits 0 when it begins with "ok".
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <errno.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The size of a volume's labels: reads that start below it are label reads.
constexpr off_t kLabelBytes = 228;

struct Node;
using NodeP = std::shared_ptr<Node>;
using Names = std::map<std::string, NodeP>;

struct Node {
  bool dir = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 0;  // names of a file in folders now
  timespec atime{}, mtime{}, ctime{};
  std::string data, synced_data;  // a file's bytes
  Names names, synced_names;      // a folder's entries
};

// An open file or folder: the node, and the path it was opened by (what
// the faults match).
struct Handle {
  NodeP node;
  std::string path;
};

enum class Op { kList, kRename, kRead, kWrite, kFsync, kClose, kUnlink };
enum class Act { kHide, kShortMid, kShortLabel, kError, kDelay, kThrottle, kCutLoseAll,
                  kCutKeepNames };

using Clock = std::chrono::steady_clock;

struct Fault {
  Op op;
  Act act;
  int error;        // for kError
  long amount = 0;  // kDelay: milliseconds; kThrottle: bytes a second
  unsigned long nth = 0;  // 0: every matching call; else the Nth only...
  bool onward = false;    // ...or the Nth and every one after it
  std::string pattern;
  unsigned long seen = 0;  // the matching calls so far
  Clock::time_point link_free{};  // kThrottle: when the link is idle again
};

struct State {
  std::mutex mu;
  NodeP root;
  std::vector<Fault> faults;
  unsigned long fsyncs = 0, dirsyncs = 0, acted = 0;
  bool off = false;  // the power is off: after a cut a fault made
};
State g;

timespec Now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

NodeP NewNode(bool dir, mode_t mode) {
  auto n = std::make_shared<Node>();
  n->dir = dir;
  n->mode = mode & 07777;
  fuse_context* c = fuse_get_context();
  if (c) {
    n->uid = c->uid;
    n->gid = c->gid;
  }
  n->atime = n->mtime = n->ctime = Now();
  return n;
}

// A decimal count of at least 1 and at most a day's worth of anything,
// into *out; false when TEXT is not one.
bool ParseCount(const std::string& text, long* out) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = std::stol(text);
  return *out > 0;
}

// "OP:ACTION[@N[+]]:PATTERN" into a fault; false when it is not one.
bool ParseFault(const std::string& text, Fault* f) {
  size_t a = text.find(':');
  size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos || b + 1 >= text.size()) return false;
  std::string op = text.substr(0, a), act = text.substr(a + 1, b - a - 1);
  *f = Fault{};
  f->pattern = text.substr(b + 1);
  size_t at = act.find('@');
  if (at != std::string::npos) {
    std::string nth = act.substr(at + 1);
    act.resize(at);
    if (!nth.empty() && nth.back() == '+') {
      f->onward = true;
      nth.pop_back();
    }
    long n = 0;
    if (!ParseCount(nth, &n)) return false;
    f->nth = static_cast<unsigned long>(n);
  }
  // An action with an amount: NAME=AMOUNT.
  size_t eq = act.find('=');
  std::string amount;
  if (eq != std::string::npos) {
    amount = act.substr(eq + 1);
    act.resize(eq);
  }
  struct Kind {
    const char* op;
    const char* act;
    Op o;
    Act a;
    int error;
    bool amount;
  };
  static const Kind kKinds[] = {
      {"list", "hide", Op::kList, Act::kHide, 0, false},
      {"rename", "eio", Op::kRename, Act::kError, EIO, false},
      {"read", "short-mid", Op::kRead, Act::kShortMid, 0, false},
      {"read", "short-label", Op::kRead, Act::kShortLabel, 0, false},
      {"read", "eintr", Op::kRead, Act::kError, EINTR, false},
      {"read", "eio", Op::kRead, Act::kError, EIO, false},
      {"read", "estale", Op::kRead, Act::kError, ESTALE, false},
      {"read", "enotconn", Op::kRead, Act::kError, ENOTCONN, false},
      {"write", "estale", Op::kWrite, Act::kError, ESTALE, false},
      {"write", "delay", Op::kWrite, Act::kDelay, 0, true},
      {"write", "throttle", Op::kWrite, Act::kThrottle, 0, true},
      {"fsync", "eio", Op::kFsync, Act::kError, EIO, false},
      {"close", "eio", Op::kClose, Act::kError, EIO, false},
      {"close", "edquot", Op::kClose, Act::kError, EDQUOT, false},
      {"close", "enospc", Op::kClose, Act::kError, ENOSPC, false},
      {"close", "eintr", Op::kClose, Act::kError, EINTR, false},
      {"rename", "cut-lose-all", Op::kRename, Act::kCutLoseAll, 0, false},
      {"rename", "cut-keep-names", Op::kRename, Act::kCutKeepNames, 0, false},
      {"fsync", "cut-lose-all", Op::kFsync, Act::kCutLoseAll, 0, false},
      {"fsync", "cut-keep-names", Op::kFsync, Act::kCutKeepNames, 0, false},
      {"unlink", "cut-lose-all", Op::kUnlink, Act::kCutLoseAll, 0, false},
      {"unlink", "cut-keep-names", Op::kUnlink, Act::kCutKeepNames, 0, false},
  };
  for (const Kind& k : kKinds) {
    if (op == k.op && act == k.act) {
      if (k.amount != (eq != std::string::npos)) return false;
      if (k.amount && !ParseCount(amount, &f->amount)) return false;
      f->op = k.o;
      f->act = k.a;
      f->error = k.error;
      return true;
    }
  }
  return false;
}

// The first fault of OP that matches PATH and takes this call, or null.
// Every matching fault counts the call, whether it takes it or not, so
// that @N means the Nth call of each fault's own. The caller counts the
// call in g.acted when the fault changes what it does.
Fault* FindFault(Op op, const std::string& path) {
  Fault* found = nullptr;
  for (Fault& f : g.faults) {
    if (f.op != op || fnmatch(f.pattern.c_str(), path.c_str(), 0) != 0) continue;
    ++f.seen;
    bool takes = f.nth == 0 || f.seen == f.nth || (f.onward && f.seen > f.nth);
    if (takes && !found) found = &f;
  }
  return found;
}

// Splits "/a/b/c" into its parent's path and the last name.
void SplitPath(const std::string& path, std::string* parent, std::string* name) {
  size_t slash = path.find_last_of('/');
  *parent = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
}

// The node at PATH, or null with *err set.
NodeP Resolve(const char* path, int* err) {
  NodeP n = g.root;
  std::string p(path);
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (!n->dir) {
      *err = -ENOTDIR;
      return nullptr;
    }
    auto it = n->names.find(p.substr(i, j - i));
    if (it == n->names.end()) {
      *err = -ENOENT;
      return nullptr;
    }
    n = it->second;
    i = j + 1;
  }
  return n;
}

// The folder that holds PATH (which need not exist), and the name in it.
NodeP ResolveParent(const char* path, std::string* name, int* err) {
  std::string parent;
  SplitPath(path, &parent, name);
  NodeP d = Resolve(parent.c_str(), err);
  if (d && !d->dir) {
    *err = -ENOTDIR;
    return nullptr;
  }
  return d;
}

NodeP NodeOf(const char* path, fuse_file_info* fi, int* err) {
  if (fi && fi->fh) return reinterpret_cast<Handle*>(fi->fh)->node;
  return Resolve(path, err);
}

uint64_t NewHandle(NodeP n, const char* path) {
  return reinterpret_cast<uint64_t>(new Handle{std::move(n), path});
}

// Drops NAME from folder D; a file loses one link.
void Unlink(const NodeP& d, Names::iterator it) {
  if (!it->second->dir && it->second->links > 0) --it->second->links;
  it->second->ctime = Now();
  d->names.erase(it);
  d->mtime = d->ctime = Now();
}

// After a cut: the tree is what the root's names reach, each folder once
// (a folder that two synced parents name, after a rename whose source
// was not synced, keeps the first name met), and each file's link count
// is what names it now.
void Recount() {
  std::set<Node*> seen;
  std::map<Node*, nlink_t> links;
  std::vector<NodeP> todo{g.root};
  seen.insert(g.root.get());
  while (!todo.empty()) {
    NodeP d = todo.back();
    todo.pop_back();
    for (auto it = d->names.begin(); it != d->names.end();) {
      Node* c = it->second.get();
      if (c->dir) {
        if (!seen.insert(c).second) {
          it = d->names.erase(it);
          continue;
        }
        todo.push_back(it->second);
      } else {
        ++links[c];
      }
      ++it;
    }
  }
  for (auto& [n, count] : links) n->links = count;
}

// Applies FN to every node the root reaches now.
template <class Fn>
void ForEachNode(Fn fn) {
  std::set<Node*> seen;
  std::vector<NodeP> todo{g.root};
  while (!todo.empty()) {
    NodeP n = todo.back();
    todo.pop_back();
    if (!seen.insert(n.get()).second) continue;
    fn(*n);
    if (n->dir) {
      for (auto& [name, c] : n->names) todo.push_back(c);
    }
  }
}

void CutLoseAll() {
  // Walk the synced names from the root: what they reach survives.
  std::set<Node*> seen;
  std::vector<NodeP> todo{g.root};
  while (!todo.empty()) {
    NodeP n = todo.back();
    todo.pop_back();
    if (!seen.insert(n.get()).second) continue;
    if (n->dir) {
      n->names = n->synced_names;
      for (auto& [name, c] : n->names) todo.push_back(c);
    } else {
      n->data = n->synced_data;
    }
  }
  Recount();
}

void CutKeepNames() {
  ForEachNode([](Node& n) {
    if (n.dir) {
      n.synced_names = n.names;
    } else {
      n.data = n.synced_data;
    }
  });
}

void SyncAll() {
  ForEachNode([](Node& n) {
    if (n.dir) {
      n.synced_names = n.names;
    } else {
      n.synced_data = n.data;
    }
  });
}

// The calls a fault has seen, as "seen=N,M,...".
std::string SeenCounts() {
  std::string out = "seen=";
  for (size_t i = 0; i < g.faults.size(); ++i)
    out += (i ? "," : "") + std::to_string(g.faults[i].seen);
  return out;
}

std::string Command(const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb >> arg;
  std::lock_guard<std::mutex> lock(g.mu);
  if (verb == "cut" && arg == "lose-all") {
    CutLoseAll();
  } else if (verb == "cut" && arg == "keep-names") {
    CutKeepNames();
  } else if (verb == "sync" && arg.empty()) {
    SyncAll();
  } else if (verb == "power" && arg == "on") {
    g.off = false;
  } else if (verb == "fault" && arg == "clear") {
    g.faults.clear();
  } else if (verb == "fault") {
    Fault f;
    if (!ParseFault(arg, &f)) return "error: not a fault: " + arg;
    g.faults.push_back(f);
  } else if (verb == "counts" && arg.empty()) {
    return "ok fsync=" + std::to_string(g.fsyncs) +
           " fsyncdir=" + std::to_string(g.dirsyncs) +
           " acted=" + std::to_string(g.acted) + " " + SeenCounts() +
           " off=" + (g.off ? "1" : "0");
  } else {
    return "error: unknown command: " + line;
  }
  return "ok";
}

// --- the file system's operations -------------------------------------

void* FsInit(fuse_conn_info*, fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  return nullptr;
}

int FsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  int err = 0;
  NodeP n = NodeOf(path, fi, &err);
  if (!n) return err;
  std::memset(st, 0, sizeof *st);
  st->st_mode = (n->dir ? S_IFDIR : S_IFREG) | n->mode;
  st->st_nlink = n->dir ? 2 : n->links;
  st->st_uid = n->uid;
  st->st_gid = n->gid;
  st->st_size = static_cast<off_t>(n->data.size());
  st->st_blksize = 4096;
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_atim = n->atime;
  st->st_mtim = n->mtime;
  st->st_ctim = n->ctime;
  return 0;
}

int FsAccess(const char* path, int) {
  std::lock_guard<std::mutex> lock(g.mu);
  int err = 0;
  return Resolve(path, &err) ? 0 : err;
}

int FsOpendir(const char* path, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  int err = 0;
  NodeP n = Resolve(path, &err);
  if (!n) return err;
  if (!n->dir) return -ENOTDIR;
  fi->fh = NewHandle(n, path);
  return 0;
}

int FsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t,
              fuse_file_info* fi, fuse_readdir_flags) {
  std::lock_guard<std::mutex> lock(g.mu);
  int err = 0;
  NodeP n = NodeOf(path, fi, &err);
  if (!n) return err;
  std::string dir = fi && fi->fh ? reinterpret_cast<Handle*>(fi->fh)->path
                                 : std::string(path);
  if (dir != "/") dir += '/';
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (auto& [name, c] : n->names) {
    if (FindFault(Op::kList, dir + name)) continue;
    fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int FsReleasedir(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<Handle*>(fi->fh);
  return 0;
}

// Counts the call a fault acted on, and returns its error.
int Fail(const Fault& f) {
  ++g.acted;
  return -f.error;
}

// What a fault of a call that can cut the power does: the cut, or the
// fault's error.
int Take(const Fault& f) {
  if (f.act != Act::kCutLoseAll && f.act != Act::kCutKeepNames) return Fail(f);
  if (f.act == Act::kCutLoseAll) {
    CutLoseAll();
  } else {
    CutKeepNames();
  }
  g.off = true;
  ++g.acted;
  if (fuse_context* c = fuse_get_context(); c && c->pid > 0) kill(c->pid, SIGKILL);
  return -EIO;
}

int FsFsyncdir(const char*, int, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  Handle* h = reinterpret_cast<Handle*>(fi->fh);
  if (g.off) return -EIO;
  if (const Fault* f = FindFault(Op::kFsync, h->path)) return Take(*f);
  h->node->synced_names = h->node->names;
  ++g.dirsyncs;
  return 0;
}

int FsMkdir(const char* path, mode_t mode) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  int err = 0;
  std::string name;
  NodeP d = ResolveParent(path, &name, &err);
  if (!d) return err;
  if (d->names.count(name)) return -EEXIST;
  d->names[name] = NewNode(true, mode);
  d->mtime = d->ctime = Now();
  return 0;
}

int FsRmdir(const char* path) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  if (const Fault* f = FindFault(Op::kUnlink, path)) return Take(*f);
  int err = 0;
  std::string name;
  NodeP d = ResolveParent(path, &name, &err);
  if (!d) return err;
  auto it = d->names.find(name);
  if (it == d->names.end()) return -ENOENT;
  if (!it->second->dir) return -ENOTDIR;
  if (!it->second->names.empty()) return -ENOTEMPTY;
  Unlink(d, it);
  return 0;
}

int FsUnlink(const char* path) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  if (const Fault* f = FindFault(Op::kUnlink, path)) return Take(*f);
  int err = 0;
  std::string name;
  NodeP d = ResolveParent(path, &name, &err);
  if (!d) return err;
  auto it = d->names.find(name);
  if (it == d->names.end()) return -ENOENT;
  if (it->second->dir) return -EISDIR;
  Unlink(d, it);
  return 0;
}

int FsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  int err = 0;
  std::string name;
  NodeP d = ResolveParent(path, &name, &err);
  if (!d) return err;
  NodeP& slot = d->names[name];
  if (slot) {
    if (fi->flags & O_EXCL) return -EEXIST;
    if (slot->dir) return -EISDIR;
    if (fi->flags & O_TRUNC) slot->data.clear();
  } else {
    slot = NewNode(false, mode);
    slot->links = 1;
    d->mtime = d->ctime = Now();
  }
  fi->direct_io = 1;
  fi->fh = NewHandle(slot, path);
  return 0;
}

int FsOpen(const char* path, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  int err = 0;
  NodeP n = Resolve(path, &err);
  if (!n) return err;
  if (n->dir) return -EISDIR;
  if (fi->flags & O_TRUNC) {
    n->data.clear();
    n->mtime = n->ctime = Now();
  }
  fi->direct_io = 1;
  fi->fh = NewHandle(n, path);
  return 0;
}

int FsRead(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  Handle* h = reinterpret_cast<Handle*>(fi->fh);
  const std::string& data = h->node->data;
  if (off < 0) return -EINVAL;
  size_t have = static_cast<size_t>(off) < data.size() ? data.size() - off : 0;
  size_t n = std::min(size, have);
  if (const Fault* f = FindFault(Op::kRead, h->path)) {
    bool label = off < kLabelBytes;
    if (f->act == Act::kError) return Fail(*f);
    // Half of what there is, never 0 (which would read as the end).
    if (n > 1 && (f->act == Act::kShortLabel) == label) {
      n /= 2;
      ++g.acted;
    }
  }
  std::memcpy(buf, data.data() + (n ? off : 0), n);
  return static_cast<int>(n);
}

int FsWrite(const char*, const char* buf, size_t size, off_t off,
            fuse_file_info* fi) {
  std::unique_lock<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  Handle* h = reinterpret_cast<Handle*>(fi->fh);
  if (Fault* f = FindFault(Op::kWrite, h->path)) {
    if (f->act == Act::kError) return Fail(*f);
    ++g.acted;
    Clock::time_point until;
    if (f->act == Act::kDelay) {
      until = Clock::now() + std::chrono::milliseconds(f->amount);
    } else {
      // The link carries one write after another at its rate.
      Clock::time_point start = std::max(Clock::now(), f->link_free);
      f->link_free = start + std::chrono::microseconds(
                                 static_cast<long long>(size) * 1000000 / f->amount);
      until = f->link_free;
    }
    // Wait without the lock, so that the control socket still answers
    // (the operations themselves run one at a time all the same).
    lock.unlock();
    std::this_thread::sleep_until(until);
    lock.lock();
  }
  Node& n = *h->node;
  if (off < 0) return -EINVAL;
  size_t end = static_cast<size_t>(off) + size;
  if (n.data.size() < end) n.data.resize(end);
  std::memcpy(&n.data[off], buf, size);
  n.mtime = n.ctime = Now();
  return static_cast<int>(size);
}

int FsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  int err = 0;
  NodeP n = NodeOf(path, fi, &err);
  if (!n) return err;
  if (n->dir) return -EISDIR;
  if (size < 0) return -EINVAL;
  n->data.resize(static_cast<size_t>(size));
  n->mtime = n->ctime = Now();
  return 0;
}

int FsFlush(const char*, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  Handle* h = reinterpret_cast<Handle*>(fi->fh);
  if (const Fault* f = FindFault(Op::kClose, h->path)) {
    // A write-back that failed: the server has only what was synced.
    if (f->error != EINTR) h->node->data = h->node->synced_data;
    return Fail(*f);
  }
  return 0;
}

int FsRelease(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<Handle*>(fi->fh);
  return 0;
}

int FsFsync(const char*, int, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  Handle* h = reinterpret_cast<Handle*>(fi->fh);
  if (g.off) return -EIO;
  if (const Fault* f = FindFault(Op::kFsync, h->path)) return Take(*f);
  h->node->synced_data = h->node->data;
  ++g.fsyncs;
  return 0;
}

int FsRename(const char* from, const char* to, unsigned int flags) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) return -EINVAL;
  if (g.off) return -EIO;
  if (const Fault* f = FindFault(Op::kRename, from)) return Take(*f);
  if (const Fault* f = FindFault(Op::kRename, to)) return Take(*f);
  int err = 0;
  std::string from_name, to_name;
  NodeP fd = ResolveParent(from, &from_name, &err);
  if (!fd) return err;
  NodeP td = ResolveParent(to, &to_name, &err);
  if (!td) return err;
  auto src = fd->names.find(from_name);
  if (src == fd->names.end()) return -ENOENT;
  std::string f(from), t(to);
  if (t.compare(0, f.size() + 1, f + "/") == 0) return -EINVAL;
  auto dst = td->names.find(to_name);
  if (flags & RENAME_EXCHANGE) {
    if (dst == td->names.end()) return -ENOENT;
    std::swap(src->second, dst->second);
  } else {
    if (dst != td->names.end()) {
      if (flags & RENAME_NOREPLACE) return -EEXIST;
      if (dst->second == src->second) return 0;
      if (src->second->dir && !dst->second->dir) return -ENOTDIR;
      if (!src->second->dir && dst->second->dir) return -EISDIR;
      if (dst->second->dir && !dst->second->names.empty()) return -ENOTEMPTY;
      Unlink(td, dst);
    }
    NodeP n = src->second;
    fd->names.erase(src);
    td->names[to_name] = n;
    n->ctime = Now();
  }
  fd->mtime = fd->ctime = td->mtime = td->ctime = Now();
  return 0;
}

int FsLink(const char* from, const char* to) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  int err = 0;
  NodeP n = Resolve(from, &err);
  if (!n) return err;
  if (n->dir) return -EPERM;
  std::string name;
  NodeP d = ResolveParent(to, &name, &err);
  if (!d) return err;
  if (d->names.count(name)) return -EEXIST;
  d->names[name] = n;
  ++n->links;
  n->ctime = d->mtime = d->ctime = Now();
  return 0;
}

int FsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  int err = 0;
  NodeP n = NodeOf(path, fi, &err);
  if (!n) return err;
  n->mode = mode & 07777;
  n->ctime = Now();
  return 0;
}

int FsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  int err = 0;
  NodeP n = NodeOf(path, fi, &err);
  if (!n) return err;
  if (uid != static_cast<uid_t>(-1)) n->uid = uid;
  if (gid != static_cast<gid_t>(-1)) n->gid = gid;
  n->ctime = Now();
  return 0;
}

int FsUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.off) return -EIO;
  int err = 0;
  NodeP n = NodeOf(path, fi, &err);
  if (!n) return err;
  timespec now = Now();
  n->atime = tv[0].tv_nsec == UTIME_NOW ? now : tv[0];
  n->mtime = tv[1].tv_nsec == UTIME_NOW ? now : tv[1];
  n->ctime = now;
  return 0;
}

int FsStatfs(const char*, struct statvfs* st) {
  std::lock_guard<std::mutex> lock(g.mu);
  unsigned long used = 0;
  ForEachNode([&](Node& n) { used += (n.data.size() + 4095) / 4096; });
  const unsigned long total = 1ul << 20;  // 4 GiB of 4 KiB blocks
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  st->f_blocks = total;
  st->f_bfree = st->f_bavail = used < total ? total - used : 0;
  st->f_files = st->f_ffree = st->f_favail = 1u << 20;
  st->f_namemax = 255;
  return 0;
}

// --- the control socket -----------------------------------------------

int Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  unlink(path.c_str());
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void ServeControl(int s) {
  for (;;) {
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::string line;
    char buf[512];
    ssize_t n;
    while (line.find('\n') == std::string::npos &&
           (n = read(c, buf, sizeof buf)) > 0) {
      line.append(buf, static_cast<size_t>(n));
    }
    line = line.substr(0, line.find('\n'));
    std::string reply = Command(line) + "\n";
    ssize_t w = write(c, reply.data(), reply.size());
    (void)w;
    close(c);
  }
}

int Ctl(const std::string& path, const std::string& command) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 2;
  std::strcpy(addr.sun_path, path.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "powercutfs: cannot reach %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return 2;
  }
  std::string line = command + "\n";
  if (write(s, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "powercutfs: cannot send: %s\n", std::strerror(errno));
    return 2;
  }
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = read(s, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(s);
  std::fputs(reply.c_str(), stdout);
  return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: powercutfs serve SOCKET MOUNTPOINT [--fault FAULT]...\n"
               "       powercutfs ctl SOCKET COMMAND...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::string mode = argv[1], socket_path = argv[2];
  if (mode == "ctl") {
    std::string command = argv[3];
    for (int i = 4; i < argc; ++i) command += std::string(" ") + argv[i];
    return Ctl(socket_path, command);
  }
  if (mode != "serve") return Usage();
  for (int i = 4; i < argc; ++i) {
    Fault f;
    if (std::strcmp(argv[i], "--fault") != 0 || i + 1 >= argc ||
        !ParseFault(argv[i + 1], &f)) {
      return Usage();
    }
    g.faults.push_back(f);
    ++i;
  }
  g.root = std::make_shared<Node>();
  g.root->dir = true;
  g.root->mode = 0755;
  g.root->atime = g.root->mtime = g.root->ctime = Now();

  int s = Listen(socket_path);
  if (s < 0) {
    std::fprintf(stderr, "powercutfs: cannot listen on %s: %s\n",
                 socket_path.c_str(), std::strerror(errno));
    return 2;
  }
  std::thread(ServeControl, s).detach();

  fuse_operations ops{};
  ops.init = FsInit;
  ops.getattr = FsGetattr;
  ops.access = FsAccess;
  ops.opendir = FsOpendir;
  ops.readdir = FsReaddir;
  ops.releasedir = FsReleasedir;
  ops.fsyncdir = FsFsyncdir;
  ops.mkdir = FsMkdir;
  ops.rmdir = FsRmdir;
  ops.unlink = FsUnlink;
  ops.create = FsCreate;
  ops.open = FsOpen;
  ops.read = FsRead;
  ops.write = FsWrite;
  ops.truncate = FsTruncate;
  ops.flush = FsFlush;
  ops.release = FsRelease;
  ops.fsync = FsFsync;
  ops.rename = FsRename;
  ops.link = FsLink;
  ops.chmod = FsChmod;
  ops.chown = FsChown;
  ops.utimens = FsUtimens;
  ops.statfs = FsStatfs;

  // Foreground and single-threaded: the script that started it stops it,
  // and the operations run one at a time.
  std::string fsname = "-ofsname=powercutfs,subtype=powercutfs";
  char* fuse_argv[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"),
                       const_cast<char*>(fsname.c_str()), argv[3], nullptr};
  return fuse_main(5, fuse_argv, &ops, nullptr);
}
