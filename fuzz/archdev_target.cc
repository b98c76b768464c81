// The archive device string through orv_open and orv_close, over the
// simulator with a small volume set of stripe 0 in C:\fz\set and of
// stripes 1-3 in C:\fz\set1 .. set3, and
// a recorded cartridge in \\.\Tape0, so that restores can open as well as
// backups. A refused open reports a message; an accepted one takes one
// transfer, and after orv_close no OS handle is left open.
#include <string>
#include <vector>

#include "orvbr.h"
#include "sim_env.h"
#include "targets.h"

namespace orvfuzz {

namespace {

struct Recorded {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<orv::SimCartridge::Record> tape;
};

// Made once by real backups over the simulator: a few bytes on the disk
// sets of stripes 0 ("set") and 1-3 ("set1" ..) and on a cartridge.
const Recorded& Recordings() {
  static const Recorded rec = [] {
    Recorded r;
    SimEnv env;
    orv::SimCartridge& cart = env.tapes.AddCartridge("rec");
    env.drive.Load(&cart);
    for (int stripe = 0; stripe < 5; ++stripe) {
      std::string base = std::string(kFolder) + "\\set" +
                         (stripe > 0 && stripe < 4 ? std::to_string(stripe) : "");
      std::string s = stripe < 4 ? "devname=" + base + ";dbtype=KTXn"
                                 : std::string("devname=") + kTapeName +
                                       ";dbtype=KTXn;blocksize=1024";
      int n = stripe < 4 ? stripe : 0;
      std::vector<const char*> table(static_cast<size_t>(n) + 1, s.c_str());
      BackupRequest req{};
      req.archdev = table.data();
      ErrorInfo err{};
      void* h = orv_open(n, &req, 1, &err, 0);
      Check(h != nullptr, "the recording backup opens");
      Check(orv_write(h, "recorded", 8, &err, 0) == 0, "the recording backup writes");
      Check(orv_close(h, 0, &err) == 0, "the recording backup closes");
      for (int v = 1; stripe < 4 && env.sim.HasFile(base + "." + std::to_string(v)); ++v) {
        std::string name = base + "." + std::to_string(v);
        r.files.emplace_back(name, env.sim.File(name));
      }
    }
    r.tape = cart.records;
    return r;
  }();
  return rec;
}

}  // namespace

int FuzzArchdev(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Recorded& rec = Recordings();
  const int mode = data[0] & 1;
  const int stripe = data[0] >> 1 & 3;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t nl = rest.find('\n', at);
    parts.push_back(rest.substr(at, nl == std::string::npos ? nl : nl - at));
    if (nl == std::string::npos || parts.size() == 3) break;
    at = nl + 1;
  }
  // The library reads up to the first NUL, as a host's string would end.
  std::string archdev = parts[0].c_str();

  SimEnv env;
  if (parts.size() > 1) env.sim.SetEnv("ORVDBG", parts[1].c_str());
  if (parts.size() > 2) env.sim.SetEnv("ORVIOPROF", parts[2].c_str());
  for (const auto& f : rec.files) env.sim.SetFile(f.first, f.second);
  orv::SimCartridge& cart = env.tapes.AddCartridge("rec");
  if (mode == 0) cart.records = rec.tape;
  env.drive.Load(&cart);

  std::vector<const char*> table(static_cast<size_t>(stripe) + 1, archdev.c_str());
  BackupRequest req{};
  req.archdev = table.data();
  ErrorInfo err{};
  void* h = orv_open(stripe, &req, mode, &err, 0);
  if (!h) {
    Check(err.length > 0, "a refused open reports a message");
  } else {
    char buf[8];
    err.length = 0;
    int r = mode == 1 ? orv_write(h, "12345678", 8, &err, 0)
                      : orv_read(h, buf, 8, &err, 0);
    Check(r == 0 || (r == -1 && err.length > 0),
          "a transfer succeeds or reports a message");
    err.length = 0;
    r = orv_close(h, 0, &err);
    Check(r == 0 || (r == -1 && err.length > 0),
          "a close succeeds or reports a message");
  }
  Check(env.sim.open_handles() == 0, "no file handle outlives orv_close");
  Check(env.drive.open_handles() == 0, "no drive handle outlives orv_close");
  return 0;
}

}  // namespace orvfuzz
