/*
 * Looks at volume files on disk to say in words what is wrong with a backup set. DiagnoseVolume
 * checks one expected volume and LastVolumeEndProblem the tail of a last one; both return the
 * first problem found, or an empty string. MissingVolumes works from the file names in the set's
 * directory instead, and reads just the highest volume of each stripe. The order of the checks
 * matters, since later ones use fields that earlier ones have shown to be readable.
 */
#include "diagnose.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "stream_format.h"
#include "volume_file.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

// Whether the first two data records of a later volume both carry the
// data tag yet fail this backup's record check: the mark of a volume
// written by another backup (damage would hit one record, not both).
bool RecordsOfAnotherBackup(const std::string& path, uint64_t backup_id,
                            uint32_t record_size, uint64_t data_bytes,
                            uint32_t version) {
  // Both records have to lie inside the volume's data, or the second read would take in the
  // trailer. 2ull keeps the product in 64 bits.
  if (record_size < kMinRecordSize || data_bytes < 2ull * record_size)
    return false;
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> rec(record_size);
  int foreign = 0;
  for (int k = 0; k < 2; ++k) {
    f.seekg(static_cast<std::streamoff>(kDiskLabelBytes +
                                        static_cast<uint64_t>(k) * record_size));
    f.read(reinterpret_cast<char*>(rec.data()),
           static_cast<std::streamsize>(record_size));
    // A short read proves nothing about where the volume came from, so it does not count as
    // foreign.
    if (f.gcount() != static_cast<std::streamsize>(record_size)) return false;
    DataRecord d;
    std::string why;
    if (PeekKind(rec.data()) == RecordKind::kData &&
        !OpenDataRecord(rec.data(), record_size, backup_id, &d, &why, version))
      ++foreign;
  }
  return foreign == 2;
}

}  // namespace

// end_at is the file offset just past the end record, and on an intact last volume the EOF trailer
// begins exactly there. With 1000 data bytes and end_at at kDiskLabelBytes + 800, the answer is
// that 200 bytes lie between.
std::string LastVolumeEndProblem(const Device& dev, int volume, uint64_t end_at) {
  VolumeFile v = ReadVolumeFile(dev.devname + "." + std::to_string(volume));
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

std::string DiagnoseVolume(const Device& dev, int stripe, int volume,
                           uint64_t backup_id, uint32_t record_size,
                           uint32_t version) {
  // A tape or an unnamed device has no file to look at: the empty result here means no finding,
  // not a good volume.
  if (dev.tape || dev.devname.empty()) return std::string();
  const std::string path = dev.devname + "." + std::to_string(volume);
  std::error_code ec;
  if (!fs::exists(path, ec)) return path + " is missing";
  if (!fs::is_regular_file(path, ec))
    return path + " is not a volume file (not a regular file)";
  VolumeFile v = ReadVolumeFile(path);
  if (!v.readable) return path + " cannot be read";
  // The stripe and volume numbers compared below come from the labels, so the labels are judged
  // first.
  if (!v.labels_ok)
    return path + " is not a volume file (" + v.label_problem + ")";
  if (v.stripe != stripe)
    return path + " is volume " + std::to_string(v.volume) + " of stripe " +
           std::to_string(v.stripe) + ", not of stripe " +
           std::to_string(stripe);
  if (v.volume != volume)
    return path + " is volume " + std::to_string(v.volume) +
           " of the stripe: out of order";
  // A backup_id of 0 skips the comparison. Volume 1 is judged by the id in its stream header,
  // later volumes by whether their records open under this backup's id.
  if (backup_id != 0) {
    if (volume == 1 && v.has_stream_header && v.stream.backup_id != backup_id)
      return path + " is a volume of another backup";
    if (volume > 1 &&
        RecordsOfAnotherBackup(path, backup_id, record_size, v.data_bytes,
                               version))
      return path + " is a volume of another backup";
  }
  if (v.trailer == VolumeFile::kMissing)
    return path + " has no trailer: it is cut short (an interrupted backup "
                  "or copy?)";
  return std::string();
}

std::vector<MissingVolume> MissingVolumes(const VolumeSet& set) {
  std::map<int, std::set<int>> present;
  std::error_code ec;
  // With an error code passed, a directory that cannot be opened gives an empty loop, and so an
  // empty result, rather than an exception.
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
    // With no volume found there is no highest number to count up to, so a stripe that is absent
    // altogether is not reported here.
    if (have.empty()) continue;
    const std::string base = StripeBase(set.dir, set.name, s);
    // The set is ordered, so its last element is the highest number. With volumes 1, 2 and 4
    // present, the loop below reports 3.
    int last = *have.rbegin();
    // Numbers come from names anyone may write: list a bounded few.
    for (int v = 1; v < last && missing.size() < 16; ++v)
      if (!have.count(v)) missing.push_back({s, v, base + "." + std::to_string(v)});
    // An intact EOV trailer on the highest volume says that another one followed: if 4 ends that
    // way, 5 is missing too. The limit of 16 covers all stripes together.
    VolumeFile lastv = ReadVolumeFile(base + "." + std::to_string(last));
    if (lastv.trailer == VolumeFile::kEov && lastv.trailer_ok &&
        missing.size() < 16)
      missing.push_back({s, last + 1, base + "." + std::to_string(last + 1)});
  }
  return missing;
}

}  // namespace orvhost
