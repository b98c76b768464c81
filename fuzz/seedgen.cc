// Makes the seed corpora by real backups over the simulator: volume files
// and cartridges written through the library, holding raw bytes or the
// host's stream records, packed as the targets read them.
//
//   orv_fuzz_seeds <corpus folder>
//
// writes <corpus folder>/<target>/<name> for every target.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvbr.h"
#include "sim_env.h"
#include "format/stream_format.h"
#include "volume_set.h"

namespace fs = std::filesystem;
using namespace orvfuzz;

namespace {

fs::path g_out;

void Save(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(g_out / target);
  std::ofstream out(g_out / target / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::printf("%s/%s: %zu bytes\n", target.c_str(), name.c_str(), bytes.size());
}

// The records a host stream backup writes on `stripe` of `stripes` for
// `input`: header, the stripe's data records (record k goes to stripe
// k % stripes) and the end record.
std::vector<std::string> HostStream(const std::string& input, uint32_t stripes,
                                    uint32_t stripe, uint64_t backup_id) {
  using namespace orvhost;
  const uint32_t size = kMinRecordSize;
  const uint32_t room = PayloadCapacity(size);
  std::vector<std::string> out;
  StreamHeader h;
  h.backup_id = backup_id;
  h.stripe = stripe;
  h.stripes = stripes;
  h.record_size = size;
  h.capacity = 256 * 1024;
  h.input_size = input.size();
  h.created = 1700000000;
  std::string rec(kHeaderSize, '\0');
  EncodeHeader(h, reinterpret_cast<uint8_t*>(&rec[0]));
  out.push_back(rec);
  // The whole-stream digest covers every stripe's records, in order.
  uint64_t records = 0, mine = 0;
  StreamDigest digest;
  for (size_t at = 0; at < input.size(); at += room, ++records) {
    std::string r(size, '\0');
    size_t n = std::min<size_t>(room, input.size() - at);
    r.replace(kRecordHeaderSize, n, input, at, n);
    DataRecord d{records, stripe, static_cast<uint32_t>(n)};
    d.stripe = static_cast<uint32_t>(records % stripes);
    SealDataRecord(reinterpret_cast<uint8_t*>(&r[0]), size, backup_id, &d);
    digest.Add(d);
    if (d.stripe != stripe) continue;
    out.push_back(r);
    ++mine;
  }
  StreamEnd e;
  e.stripe = stripe;
  e.backup_id = backup_id;
  e.total_bytes = input.size();
  e.total_records = records;
  e.stripe_records = mine;
  digest.Final(records, input.size(), e.hash);
  std::string end(size, '\0');
  EncodeEnd(e, reinterpret_cast<uint8_t*>(&end[0]), size);
  out.push_back(end);
  return out;
}

// A backup of `writes` through the library with the archive device
// string; false when any call fails.
bool Backup(int stripe, const std::string& archdev, const std::vector<std::string>& writes) {
  std::vector<const char*> table(static_cast<size_t>(stripe) + 1, archdev.c_str());
  BackupRequest req{};
  req.archdev = table.data();
  ErrorInfo err{};
  void* h = orv_open(stripe, &req, 1, &err, 0);
  if (!h) return false;
  bool ok = true;
  for (const std::string& w : writes)
    ok = ok && orv_write(h, w.data(), static_cast<int>(w.size()), &err, 0) == 0;
  return orv_close(h, 0, &err) == 0 && ok;
}

std::string Text(size_t n, unsigned seed) {
  static const char kWords[] = "restore the bytes in order, every one of them. ";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kWords[(i + seed) % (sizeof kWords - 1)];
  return s;
}

// Disk volume files base.1, base.2, .. as a VolumeSet, one piece each.
std::vector<Volume> DiskVolumes(const SimEnv& env, const std::string& base) {
  std::vector<Volume> vols;
  for (int v = 1; env.sim.HasFile(base + "." + std::to_string(v)); ++v) {
    Volume vol;
    vol.pieces.push_back({false, env.sim.File(base + "." + std::to_string(v))});
    vols.push_back(vol);
  }
  return vols;
}

std::vector<Volume> TapeVolumes(const std::vector<orv::SimCartridge*>& carts) {
  std::vector<Volume> vols;
  for (const orv::SimCartridge* c : carts) {
    if (c->records.empty()) continue;
    Volume vol;
    for (const orv::SimCartridge::Record& r : c->records)
      vol.pieces.push_back({r.filemark, r.data});
    vols.push_back(vol);
  }
  return vols;
}

Setup MakeSetup(uint8_t flags, uint8_t stripe, uint8_t blocksize,
                std::vector<uint16_t> lengths) {
  Setup s;
  s.flags = flags;
  s.stripe = stripe;
  s.blocksize = blocksize;
  for (size_t i = 0; i < 6; ++i) s.lengths[i] = lengths[i % lengths.size()];
  return s;
}

void Must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "seed backup failed: %s\n", what);
  std::exit(1);
}

std::string Le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

void DiskSeeds() {
  const std::string base = std::string(kFolder) + "\\set";
  const std::string archdev = "devname=" + base + ";dbtype=KTXn";
  const uint64_t id = 0x0123456789ABCDEFull;

  // Stream records on stripe 0 of 1, read back with odd lengths.
  {
    SimEnv env;
    std::vector<std::string> recs = HostStream(Text(1300, 0), 1, 0, id);
    Must(Backup(0, archdev, recs), "disk stream backup");
    VolumeSet set{MakeSetup(0, 0, 0, {512, 7, 505, 1000, 1, 3}), DiskVolumes(env, base)};
    Save("restore", "disk-stream", EncodeVolumeSet(set));
    set.setup = MakeSetup(1, 0, 0, {0x0001});
    Save("volume", "one-stripe", EncodeVolumeSet(set));
    // The stream target's seeds: the records as they lie in the volume.
    std::string file = set.volumes[0].Joined();
    Save("stream", "header", Le64(id) + file.substr(228, 512));
    Save("stream", "data", Le64(id) + file.substr(228 + 512, 512));
    Save("stream", "end", Le64(id) + file.substr(file.size() - 160 - 512, 512));
  }
  // Raw bytes on stripe 2.
  {
    SimEnv env;
    Must(Backup(2, archdev, {Text(300, 3), Text(17, 5), std::string(), Text(900, 1)}),
          "disk raw backup");
    VolumeSet set{MakeSetup(0, 2, 0, {300, 17, 0, 899, 1, 64}), DiskVolumes(env, base)};
    Save("restore", "disk-stripe2", EncodeVolumeSet(set));
  }
  // Two volumes of 256 KB, restored unattended and attended.
  {
    SimEnv env;
    std::string x(65536, 'x');
    Must(Backup(0, archdev + ";capacity=256", {x, x, x, x, Text(40, 2)}),
          "disk two-volume backup");
    // Reads of 4096 end exactly at the first volume's trailer.
    VolumeSet set{MakeSetup(0, 0, 0, {4096}), DiskVolumes(env, base)};
    Must(set.volumes.size() == 2, "two disk volumes");
    Save("restore", "disk-two-volumes", EncodeVolumeSet(set));
    set.setup = MakeSetup(Setup::kAttended, 0, 0, {4096, 4096, 1000, 65535, 4096, 3});
    Save("restore", "disk-two-volumes-attended", EncodeVolumeSet(set));
    set.setup = MakeSetup(0, 0, 0, {0x0001, 0x0002});
    Save("volume", "two-volumes", EncodeVolumeSet(set));
  }
  // Two stripes of one stream backup, for the inspect report.
  {
    SimEnv env;
    std::string input = Text(2000, 7);
    VolumeSet set{MakeSetup(1, 0, 0, {0x0001, 0x0101}), {}};
    for (uint32_t s = 0; s < 2; ++s) {
      std::string b = base + std::to_string(s);
      Must(Backup(static_cast<int>(s), "devname=" + b + ";dbtype=KTXn",
                   HostStream(input, 2, s, id + 1)),
            "disk two-stripe backup");
      for (const Volume& v : DiskVolumes(env, b)) set.volumes.push_back(v);
    }
    Save("volume", "two-stripes", EncodeVolumeSet(set));
  }
}

void TapeSeeds() {
  const std::string archdev = std::string("devname=") + kTapeName + ";dbtype=KTXn";
  // Two cartridges from a stacker, 512-byte blocks.
  {
    SimEnv env;
    for (int i = 0; i < 2; ++i) env.carts.push_back(&env.tapes.AddCartridge("c" + std::to_string(i)));
    env.drive.SetStacker(env.carts);
    std::string y(65536, 'y');
    Must(Backup(0, archdev + ";blocksize=512;capacity=256;stacker=2", {y, y, y, y, Text(700, 4)}),
          "tape stacker backup");
    VolumeSet set{MakeSetup(Setup::kTape | Setup::kAttended, 0, 0,
                            {512, 512, 1024, 100, 512, 4096}),
                  TapeVolumes(env.carts)};
    Must(set.volumes.size() == 2, "two cartridges");
    Save("restore", "tape-stacker", EncodeVolumeSet(set));
  }
  // An operator serves the cartridges; 1024-byte blocks of stream records.
  {
    SimEnv env;
    for (int i = 0; i < 2; ++i) env.carts.push_back(&env.tapes.AddCartridge("c" + std::to_string(i)));
    env.operator_serves = true;
    env.drive.Load(env.carts[0]);
    Must(Backup(1, archdev + ";blocksize=1024;attended=1",
                 HostStream(Text(3000, 9), 2, 1, 0x5EED)),
          "tape operator backup");
    VolumeSet set{MakeSetup(Setup::kTape | Setup::kAttended | Setup::kOperator, 1, 1,
                            {512, 1024, 1, 2048, 512, 1023}),
                  TapeVolumes(env.carts)};
    Save("restore", "tape-operator", EncodeVolumeSet(set));
  }
}

void ArchdevSeeds() {
  const char* seeds[][2] = {
      {"backup", "\x01" "devname=set;dbtype=KTXn;capacity=1024;reqfreekb=10"},
      {"restore", "\x00" "devname=set;dbtype=KTXn"},
      {"restore-stripe1", "\x02" "devname=set1;dbtype=KTWQ;type=Full;method=Imag"},
      {"tape-backup", "\x01" "devname=\\\\.\\Tape0;dbtype=KTXn;blocksize=1024;attended=1;stacker=2"},
      {"tape-doubled", "\x00" "devname=\\\\\\\\.\\\\Tape0;dbtype=Unkn;blocksize=1024"},
      {"absolute-env", "\x01" "devname=C:\\fz\\abs;dbtype=KTXn;backup_id=7;creator=x;"
                       "total_tapes=1;location=y;prev_backup_id=3\n65535\n16"},
  };
  for (const auto& s : seeds) {
    // The restore seed's mode byte is a NUL: keep it.
    std::string bytes = s[1][0] ? std::string(s[1]) : std::string(1, '\0') + (s[1] + 1);
    Save("archdev", s[0], bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  DiskSeeds();
  TapeSeeds();
  ArchdevSeeds();
  return 0;
}
