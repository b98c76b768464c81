#include "set/diagnose.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "format/stream_format.h"
#include "set/naming.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

// The serial the library writes for a stripe and volume: "%.2d%.4d" cut
// to six characters.
std::string Serial(int stripe, int volume) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2d%.4d", stripe, volume);
  return std::string(text, 6);
}

// Whether the first two data records of a later volume both carry the
// data tag yet fail this backup's record check: the mark of a volume
// written by another backup (damage would hit one record, not both). A
// read the system failed leaves its reason in *io.
bool RecordsOfAnotherBackup(const std::string& path, uint64_t backup_id,
                            uint32_t record_size, uint64_t data_bytes,
                            uint32_t version, std::string* io) {
  if (record_size < kMinRecordSize || data_bytes < 2ull * record_size)
    return false;
  RegularFile f;
  std::string why;
  if (!f.Open(path, &why)) {
    *io = f.error();
    return false;
  }
  std::vector<uint8_t> rec(record_size);
  int foreign = 0;
  uint64_t at = kDiskLabelBytes;
  for (int k = 0; k < 2; ++k) {
    if (!f.ReadAt(at, record_size, rec.data())) {
      *io = f.error();
      return false;
    }
    // From version 3 the header alone tells (records may be shorter than
    // the record size; a compact one says where the next begins).
    DataRecord d;
    if (PeekKind(rec.data()) == RecordKind::kData &&
        (version >= 3 ? !DataRecordHeaderMatches(rec.data(), backup_id, &d)
                      : !OpenDataRecord(rec.data(), record_size, backup_id, &d,
                                        &why, version)))
      ++foreign;
    at += d.next_len ? d.next_len : record_size;
  }
  if (!f.Close(&why)) {
    *io = why;
    return false;
  }
  return foreign == 2;
}

VolumeFinding IoError(const std::string& file, const std::string& what,
                      const std::string& reason) {
  return VolumeFinding{file + " " + what + ": " + reason, true};
}

// The first damage JudgeVolume finds, as a finding.
VolumeFinding FirstDamage(const VolumeFile& v, int stripe, int volume) {
  Problems p;
  JudgeVolume(v, stripe, volume, Position::kUnknown, &p);
  for (const Problem& x : p)
    if (x.severity == kDamaged) return VolumeFinding{x.text, v.io_error};
  return VolumeFinding();
}

}  // namespace

Severity Worst(const Problems& p) {
  Severity w = kFine;
  for (const Problem& x : p) w = std::max(w, x.severity);
  return w;
}

std::string VolumeName(const std::string& base, int stripe, long long volume) {
  if (base.empty()) return "volume " + std::to_string(volume);
  return VolumeFileName(base, stripe, volume);
}

std::string MissingText(const std::string& base, int stripe, long long from,
                        long long to) {
  if (from == to) return VolumeName(base, stripe, from) + " is missing";
  return "volumes " + std::to_string(from) + " to " + std::to_string(to) +
         " are missing";
}

std::string OtherBackupText(const std::string& file) {
  return file + " is a volume of another backup";
}

std::string PastEndText(const std::string& stray, const std::string& eof) {
  return stray + " lies past the stripe's end: " + eof +
         " ends the stripe with EOF";
}

void JudgeVolume(const VolumeFile& v, int stripe, int volume, Position at,
                 Problems* out) {
  auto damage = [&](std::string text) {
    out->push_back({kDamaged, v.file + std::move(text)});
  };
  if (!v.readable) return damage(" " + v.unreadable);
  if (!v.is_volume) return damage(" is not a volume file");
  if (!v.labels_ok) damage(": " + v.label_problem);
  if (v.serial_ok && v.serial != Serial(stripe, volume)) {
    if (v.stripe != stripe)
      damage(" is volume " + std::to_string(v.volume) + " of stripe " +
             std::to_string(v.stripe) + ", not of stripe " +
             std::to_string(stripe));
    else
      damage(" is volume " + std::to_string(v.volume) +
             " of the stripe: out of order");
  }
  if (v.trailer == VolumeFile::kMissing)
    damage(" is cut short: it holds " + std::to_string(v.size) +
           " bytes and no trailer");
  else if (!v.trailer_ok)
    damage(std::string(": ") + TrailerName(v.trailer) + " trailer damaged");
  else if (v.trailer == VolumeFile::kEov && at == Position::kLast)
    out->push_back({kMissing, VolumeName(v.base, stripe, volume + 1LL) +
                                  " is missing (" + v.file + " ends with EOV)"});
}

std::string LastVolumeEndProblem(const Device& dev, int stripe, int volume,
                                 uint64_t end_at, bool* io_error,
                                 std::string* stale) {
  const std::string base = dev.devname + ".";
  VolumeFile v = ReadVolumeFile(base + std::to_string(volume));
  if (io_error) *io_error = v.io_error;
  Problems p;
  JudgeVolume(v, stripe, volume, Position::kLast, &p);
  if (!p.empty()) return p.front().text;
  const uint64_t trailer_at = kDiskLabelBytes + v.data_bytes;
  if (trailer_at < end_at)
    return v.file + ": its trailer begins inside the end record";
  if (trailer_at > end_at)
    return v.file + ": " + std::to_string(trailer_at - end_at) +
           " bytes lie between the end record and the trailer";
  const fs::path next = base + std::to_string(volume + 1);
  FileProbe probe = ProbeFile(next);
  if (io_error) *io_error = probe.state == FileProbe::kError;
  if (probe.state == FileProbe::kError)
    return next.filename().u8string() + " cannot be examined: " + probe.reason;
  if (probe.state != FileProbe::kMissing && stale)
    *stale = PastEndText(next.filename().u8string(), v.file);
  return std::string();
}

VolumeFinding DiagnoseVolume(const Device& dev, int stripe, int volume,
                             uint64_t backup_id, uint32_t record_size,
                             uint32_t version) {
  if (dev.tape || dev.devname.empty()) return VolumeFinding();
  const fs::path path = dev.devname + "." + std::to_string(volume);
  const std::string file = path.filename().u8string();
  // Only a name the system says is not there is missing: a file system
  // that fails to answer (a lost connection, a stale handle, EIO) says
  // nothing of the set.
  FileProbe probe = ProbeFile(path);
  if (probe.state == FileProbe::kMissing)
    return VolumeFinding{file + " is missing", false};
  if (probe.state == FileProbe::kError)
    return IoError(file, "cannot be examined", probe.reason);
  VolumeFile v = ReadVolumeFile(path);
  VolumeFinding found = FirstDamage(v, stripe, volume);
  // A file that is no volume of this place says so first; a volume that
  // is only cut short, or looks right, may still be another backup's.
  if (!found.text.empty() && (v.io_error || !v.readable || !v.is_volume ||
                              !v.labels_ok || v.serial != Serial(stripe, volume)))
    return found;
  if (backup_id != 0) {
    if (volume == 1 && v.has_stream_header && v.stream.backup_id != backup_id)
      return VolumeFinding{OtherBackupText(file), false};
    std::string io;
    if (volume > 1 && RecordsOfAnotherBackup(path.u8string(), backup_id, record_size,
                                             v.data_bytes, version, &io))
      return VolumeFinding{OtherBackupText(file), false};
    if (!io.empty()) return IoError(file, "cannot be read", io);
  }
  return found;
}

std::vector<MissingVolume> MissingVolumes(const VolumeSet& set) {
  std::map<int, std::set<int>> present;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(set.dir, ec)) {
    std::string n;
    int stripe = 0, volume = 0;
    if (ParseVolumeFileName(entry.path().filename().string(), &n, &stripe,
                            &volume) &&
        SameSetName(n, set.name) && stripe < set.stripes)
      present[stripe].insert(volume);
  }
  // A stripe ends at its first volume that ends with EOF: files numbered
  // past it are leftovers, never waited for. Numbers come from names
  // anyone may write: list a bounded few.
  std::vector<MissingVolume> missing;
  for (int s = 0; s < set.stripes && missing.size() < 16; ++s) {
    const std::set<int>& have = present[s];
    if (have.empty()) continue;
    const std::string base = StripeBase(set.dir, set.name, s);
    const int last = *have.rbegin();
    for (int v = 1; v <= last + 1 && missing.size() < 16; ++v) {
      const std::string path = base + "." + std::to_string(v);
      if (!have.count(v)) {
        // Past the highest file only when that one asks for more.
        if (v <= last) missing.push_back({s, v, path});
        continue;
      }
      const VolumeFile vf = ReadVolumeFile(path);
      if (vf.trailer == VolumeFile::kEof && vf.trailer_ok) break;
      if (v == last && vf.trailer == VolumeFile::kEov && vf.trailer_ok)
        missing.push_back({s, v + 1, base + "." + std::to_string(v + 1)});
    }
  }
  return missing;
}

}  // namespace orvhost
