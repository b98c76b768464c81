#include "set/diagnose.h"

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "format/stream_format.h"
#include "set/volume_file.h"
#include "set/naming.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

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
  for (int k = 0; k < 2; ++k) {
    if (!f.ReadAt(kDiskLabelBytes + static_cast<uint64_t>(k) * record_size,
                  record_size, rec.data())) {
      *io = f.error();
      return false;
    }
    DataRecord d;
    if (PeekKind(rec.data()) == RecordKind::kData &&
        !OpenDataRecord(rec.data(), record_size, backup_id, &d, &why, version))
      ++foreign;
  }
  if (!f.Close(&why)) {
    *io = why;
    return false;
  }
  return foreign == 2;
}

VolumeFinding IoError(const std::string& path, const std::string& what,
                      const std::string& reason) {
  return VolumeFinding{path + " " + what + ": " + reason, true};
}

}  // namespace

std::string LastVolumeEndProblem(const Device& dev, int volume, uint64_t end_at,
                                 bool* io_error) {
  VolumeFile v = ReadVolumeFile(dev.devname + "." + std::to_string(volume));
  if (io_error) *io_error = v.io_error;
  if (!v.readable) return "it cannot be read: " + v.unreadable;
  if (v.trailer == VolumeFile::kMissing)
    return "it has no trailer: cut short, or bytes were added after it";
  if (v.trailer != VolumeFile::kEof)
    return "it ends with an EOV trailer, as a volume that is not the last does";
  if (!v.trailer_ok) return "its EOF trailer is damaged";
  const uint64_t trailer_at = kDiskLabelBytes + v.data_bytes;
  if (trailer_at < end_at) return "its trailer begins inside the end record";
  if (trailer_at > end_at)
    return std::to_string(trailer_at - end_at) +
           " bytes lie between the end record and the trailer";
  return std::string();
}

VolumeFinding DiagnoseVolume(const Device& dev, int stripe, int volume,
                             uint64_t backup_id, uint32_t record_size,
                             uint32_t version) {
  if (dev.tape || dev.devname.empty()) return VolumeFinding();
  const std::string path = dev.devname + "." + std::to_string(volume);
  // Only a name the system says is not there is missing: a file system
  // that fails to answer (a lost connection, a stale handle, EIO) says
  // nothing of the set.
  FileProbe probe = ProbeFile(path);
  switch (probe.state) {
    case FileProbe::kMissing: return VolumeFinding{path + " is missing", false};
    case FileProbe::kError: return IoError(path, "cannot be examined", probe.reason);
    case FileProbe::kSpecial:
      return VolumeFinding{path + " is not a volume file (not a regular file)", false};
    case FileProbe::kRegular: break;
  }
  VolumeFile v = ReadVolumeFile(path);
  if (v.io_error) return IoError(path, "cannot be read", v.io_reason);
  if (!v.readable) return VolumeFinding{path + " " + v.unreadable, false};
  auto found = [](std::string text) { return VolumeFinding{std::move(text), false}; };
  if (!v.labels_ok)
    return found(path + " is not a volume file (" + v.label_problem + ")");
  if (v.stripe != stripe)
    return found(path + " is volume " + std::to_string(v.volume) + " of stripe " +
                 std::to_string(v.stripe) + ", not of stripe " + std::to_string(stripe));
  if (v.volume != volume)
    return found(path + " is volume " + std::to_string(v.volume) +
                 " of the stripe: out of order");
  if (backup_id != 0) {
    if (volume == 1 && v.has_stream_header && v.stream.backup_id != backup_id)
      return found(path + " is a volume of another backup");
    std::string io;
    if (volume > 1 && RecordsOfAnotherBackup(path, backup_id, record_size,
                                             v.data_bytes, version, &io))
      return found(path + " is a volume of another backup");
    if (!io.empty()) return IoError(path, "cannot be read", io);
  }
  if (v.trailer == VolumeFile::kMissing)
    return found(path + " has no trailer: it is cut short (an interrupted backup "
                        "or copy?)");
  return VolumeFinding();
}

std::vector<MissingVolume> MissingVolumes(const VolumeSet& set) {
  std::map<int, std::set<int>> present;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(set.dir, ec)) {
    std::string n;
    int stripe = 0, volume = 0;
    if (ParseVolumeFileName(entry.path().filename().string(), &n, &stripe,
                            &volume) &&
        n == set.name && stripe < set.stripes && volume > 0)
      present[stripe].insert(volume);
  }
  std::vector<MissingVolume> missing;
  for (int s = 0; s < set.stripes; ++s) {
    const std::set<int>& have = present[s];
    if (have.empty()) continue;
    const std::string base = StripeBase(set.dir, set.name, s);
    int last = *have.rbegin();
    // Numbers come from names anyone may write: list a bounded few.
    for (int v = 1; v < last && missing.size() < 16; ++v)
      if (!have.count(v)) missing.push_back({s, v, base + "." + std::to_string(v)});
    VolumeFile lastv = ReadVolumeFile(base + "." + std::to_string(last));
    if (lastv.trailer == VolumeFile::kEov && lastv.trailer_ok &&
        missing.size() < 16)
      missing.push_back({s, last + 1, base + "." + std::to_string(last + 1)});
  }
  return missing;
}

}  // namespace orvhost
