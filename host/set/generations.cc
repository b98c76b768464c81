#include "set/generations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "console/console.h"
#include "console/escape.h"
#include "binding/devices.h"
#include "binding/job.h"
#include "platform/platform.h"
#include "console/progress.h"
#include "set/generation_id.h"
#include "set/set_report.h"
#include "set/set_report_model.h"
#include "set/volume_file.h"
#include "set/naming.h"

namespace fs = std::filesystem;

namespace orvhost {

const char kManifestFile[] = "orvhost.manifest";
const char kOwnerFile[] = "orvhost.owner";

namespace {

const char kMagic[] = "orvhost-generation";
const char kPartialSuffix[] = ".partial";
const char kRemovingSuffix[] = ".removing";
const char kLegacyPrefix[] = "legacy-";

std::string Join(const std::string& dir, const std::string& file) {
  return (fs::path(dir) / file).string();
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A decimal number of at most 20 digits that fits 64 bits.
bool ParseU64(const std::string& s, uint64_t* v) {
  if (s.empty() || s.size() > 20 ||
      s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  uint64_t n = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *v = n;
  return true;
}

// What a leftover's or a generation's folder name says: the id, and
// whether it is one of ours at all.
bool SplitEntry(const std::string& entry, Generation::Kind* kind, std::string* id) {
  if (IsGenerationId(entry)) {
    *kind = Generation::kCommitted;
    *id = entry;
    return true;
  }
  if (entry.size() < 2 || entry[0] != '.') return false;
  std::string inner;
  if (EndsWith(entry, kPartialSuffix)) {
    *kind = Generation::kPartial;
    inner = entry.substr(1, entry.size() - 1 - std::strlen(kPartialSuffix));
    if (!IsGenerationId(inner)) return false;
  } else if (EndsWith(entry, kRemovingSuffix)) {
    *kind = Generation::kRemoving;
    inner = entry.substr(1, entry.size() - 1 - std::strlen(kRemovingSuffix));
    if (!IsGenerationId(inner) && inner.rfind(kLegacyPrefix, 0) != 0) return false;
  } else {
    return false;
  }
  *id = inner;
  return true;
}

// Reads at most `limit` bytes of a regular file; false when it is none,
// cannot be read or is larger.
bool ReadSmallFile(const std::string& path, uint64_t limit, std::string* text,
                   std::string* why) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) {
    *why = "it is missing";
    return false;
  }
  if (!fs::is_regular_file(st)) {
    *why = "it is not a regular file";
    return false;
  }
  // Opened without blocking and judged again on the descriptor: a FIFO
  // or a device swapped in after the look above is never read.
  RegularFile f;
  std::string reason;
  if (!f.Open(path, &reason)) {
    *why = "it " + reason;
    return false;
  }
  const uint64_t size = f.size();
  if (size > limit) {
    *why = "it is larger than any manifest";
    return false;
  }
  text->assign(static_cast<size_t>(size), '\0');
  if (size > 0 && !f.ReadAt(0, static_cast<size_t>(size), &(*text)[0])) {
    *why = "it cannot be read whole";
    return false;
  }
  return true;
}

// The set a folder was made for, from its owner file; empty when unknown.
std::string OwnerOf(const std::string& folder) {
  std::string text, why;
  if (!ReadSmallFile(Join(folder, kOwnerFile), 4096, &text, &why)) return std::string();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::string check;
  return CheckBaseName(text, &check) ? text : std::string();
}

bool WriteNewFile(const std::string& path, const std::string& text,
                  std::string* why) {
  std::unique_ptr<DataSink> f = CreateNewFile(path, why);
  if (!f) return false;
  if (!f->Write(text.data(), text.size()) || !f->Close()) {
    *why = LastErrorText();
    return false;
  }
  return SyncFile(path, why);
}

// Whether `file` in `dir` is a volume of the set `name` as the library
// names and writes them: anything that merely has such a name is not.
bool IsVolumeOfSet(const fs::path& path, const std::string& name) {
  std::string n;
  int stripe = 0, volume = 0;
  const std::string file = path.filename().string();
  if (!ParseVolumeFileName(file, &n, &stripe, &volume) || n != name) return false;
  if (stripe > ORV_MAX_STRIPE || volume < 1 || volume > ORV_MAX_VOLUME ||
      file[file.rfind('.') + 1] == '0')
    return false;
  return ReadVolumeFile(path).is_volume;
}

std::vector<std::string> LegacyVolumes(const std::string& dir, const std::string& name) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec) && IsVolumeOfSet(e.path(), name))
      files.push_back(e.path().filename().string());
  return files;
}

// Empties a folder of ours and removes it: the volumes first, the
// manifest after them and the owner file last, so that a kill on the way
// leaves a folder that still says whose it is.
bool EmptyAndRemove(const std::string& folder, std::string* why) {
  // Judged again by the name it now has: a link put there would lead the
  // removal into a folder that is not this run's.
  if (!IsOwnFolder(folder)) {
    *why = folder + " is not a folder of this user's (a link, or another's); it is "
           "left in place";
    return false;
  }
  std::error_code ec;
  std::vector<fs::path> late;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string f = e.path().filename().string();
    if (f == kManifestFile || f == kOwnerFile) {
      late.push_back(e.path());
      continue;
    }
    std::error_code rm;
    if (e.is_directory(rm) && !e.is_symlink(rm))
      fs::remove_all(e.path(), rm);
    else
      fs::remove(e.path(), rm);
    if (rm) {
      *why = "cannot remove " + e.path().string() + ": " + rm.message();
      return false;
    }
  }
  if (ec) {
    *why = "cannot read " + folder + ": " + ec.message();
    return false;
  }
  std::sort(late.begin(), late.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename() == kManifestFile && b.filename() != kManifestFile;
  });
  // The owner file goes last, and comes back when the folder still holds
  // what its listing did not show: a folder left behind must still say
  // whose it is, or no later run would take it for its own.
  const std::string owner = OwnerOf(folder);
  for (const fs::path& p : late) {
    if (!fs::remove(p, ec) || ec) {
      *why = "cannot remove " + p.string() + ": " + ec.message();
      return false;
    }
  }
  if (!fs::remove(folder, ec) || ec) {
    *why = "cannot remove " + folder + ": " + (ec ? ec.message() : "it is gone");
    std::string ignored;
    if (ec && !owner.empty())
      WriteNewFile(Join(folder, kOwnerFile), owner + "\n", &ignored);
    return false;
  }
  return true;
}

// A committed generation: its manifest, and its volumes as the manifest
// has them.
void CheckCommitted(Generation* g) {
  std::string text, why;
  if (!ReadSmallFile(Join(g->folder, kManifestFile), kMaxManifestBytes, &text, &why)) {
    g->problem = std::string("its manifest ") + kManifestFile + " cannot be read: " + why;
  } else if (!ParseManifest(text, &g->manifest, &why)) {
    g->problem = std::string("its manifest ") + kManifestFile + " is damaged: " + why;
  } else if (g->manifest.id != g->id) {
    g->problem = "its manifest belongs to generation " + g->manifest.id;
  } else {
    g->has_manifest = true;
  }
  std::error_code ec;
  if (!g->has_manifest) {
    g->name = OwnerOf(g->folder);
    for (const auto& e : fs::directory_iterator(g->folder, ec)) {
      std::string n;
      int s = 0, v = 0;
      if (!ParseVolumeFileName(e.path().filename().string(), &n, &s, &v)) continue;
      ++g->volumes;
      g->size += e.file_size(ec);
      if (g->name.empty()) g->name = n;
    }
    return;
  }
  const Manifest& m = g->manifest;
  g->name = m.name;
  g->created = m.created;
  g->stripes = static_cast<int>(m.stripes);
  g->digest = m.digest;
  g->bytes = m.bytes;
  g->bytes_known = true;
  g->volumes = static_cast<int>(m.volumes.size());
  for (const ManifestVolume& v : m.volumes) {
    const std::string path = Join(g->folder, v.file);
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) {
      if (g->problem.empty()) g->problem = v.file + " is missing";
      continue;
    }
    if (!fs::is_regular_file(st)) {
      if (g->problem.empty()) g->problem = v.file + " is not a regular file";
      continue;
    }
    const uint64_t size = fs::file_size(path, ec);
    g->size += size;
    if (ec || size != v.size) {
      if (g->problem.empty())
        g->problem = v.file + " holds " + std::to_string(size) + " bytes, " +
                     std::to_string(v.size) + " were written";
    }
  }
  g->complete = g->problem.empty();
}

void CheckLegacy(Generation* g) {
  FolderVerdict v;
  InspectSetFolder(g->folder, g->name, &v);
  g->complete = v.complete;
  g->problem = v.reason;
  g->created = v.created;
  g->stripes = v.stripes;
  g->volumes = v.volumes;
  g->size = v.size;
  if (v.has_digest) {
    g->digest = v.digest;
    g->bytes = v.bytes;
    g->bytes_known = true;
  }
}

void CheckLeftover(Generation* g) {
  g->name = OwnerOf(g->folder);
  uint64_t t = 0;
  if (IdTime(g->id, &t)) g->created = t;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g->folder, ec)) {
    std::string n;
    int s = 0, v = 0;
    if (!ParseVolumeFileName(e.path().filename().string(), &n, &s, &v)) continue;
    ++g->volumes;
    std::error_code size_ec;
    const uintmax_t size = e.file_size(size_ec);
    if (!size_ec) g->size += size;
  }
  g->problem = g->kind == Generation::kPartial
                   ? "left by a backup that did not finish; the next backup of "
                     "the set removes it"
                   : "left half-removed by a run that did not finish; the next "
                     "backup of the set removes it";
}

bool SameSet(const Generation& g, const std::string& name) {
  return name.empty() || g.name == name;
}

std::string LeftoverNote(const std::string& dir, const Generation& g) {
  return "note: " + Join(dir, g.entry) + " is " + g.problem;
}

bool FinishRemoving(const std::string& dir, const Generation& g,
                    const std::string& name, std::string* why) {
  // A set in today's layout half moved into its .removing folder: the
  // rest of its volumes follow before the folder goes.
  if (g.id == LegacyId(name)) {
    std::string reason;
    for (const std::string& f : LegacyVolumes(dir, name))
      if (!RenameFile(Join(dir, f), Join(g.folder, f), false, &reason)) {
        *why = "cannot move " + Join(dir, f) + " for removal: " + reason;
        return false;
      }
  }
  return EmptyAndRemove(g.folder, why);
}

}  // namespace

std::string PartialFolderOf(const std::string& dir, const std::string& id) {
  return Join(dir, "." + id + kPartialSuffix);
}

std::string LegacyId(const std::string& name) { return kLegacyPrefix + name; }

const char* KindName(Generation::Kind k) {
  switch (k) {
    case Generation::kCommitted: return "committed";
    case Generation::kLegacy: return "legacy";
    case Generation::kPartial: return "partial";
    case Generation::kRemoving: return "removing";
  }
  return "?";
}

std::string EncodeManifest(const Manifest& m) {
  std::string out = std::string(kMagic) + " " + std::to_string(m.version) + "\n";
  out += "id " + m.id + "\n";
  out += "backup_id " + Hex64(m.backup_id) + "\n";
  out += "created " + std::to_string(m.created) + "\n";
  out += "sequence " + std::to_string(m.sequence) + "\n";
  out += "name " + m.name + "\n";
  out += "stripes " + std::to_string(m.stripes) + "\n";
  out += "record_size " + std::to_string(m.record_size) + "\n";
  out += "input_size " +
         (m.input_size_known ? std::to_string(m.input_size) : std::string("unknown")) +
         "\n";
  out += "bytes " + std::to_string(m.bytes) + "\n";
  out += "records " + std::to_string(m.records) + "\n";
  out += "digest " + m.digest + "\n";
  out += "volumes " + std::to_string(m.volumes.size()) + "\n";
  for (const ManifestVolume& v : m.volumes)
    out += "volume " + v.file + " " + std::to_string(v.size) + "\n";
  out += "end\n";
  return out;
}

bool ParseManifest(const std::string& text, Manifest* out, std::string* why) {
  if (text.size() > kMaxManifestBytes) {
    *why = "it is larger than any manifest";
    return false;
  }
  Manifest m;
  std::set<std::string> seen;
  std::set<std::string> files;
  uint64_t declared_volumes = 0;
  bool ended = false;
  size_t at = 0, line_no = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      *why = "it is cut short (its last line has no end)";
      return false;
    }
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    ++line_no;
    const std::string where = "line " + std::to_string(line_no);
    if (ended) {
      *why = where + " follows the end";
      return false;
    }
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    if (line_no == 1) {
      uint64_t v = 0;
      if (key != kMagic || !ParseU64(value, &v)) {
        *why = "it does not begin as a generation manifest";
        return false;
      }
      if (v != static_cast<uint64_t>(kManifestVersion)) {
        *why = "its version " + value + " is not one this orvhost reads (" +
               std::to_string(kManifestVersion) + ")";
        return false;
      }
      continue;
    }
    if (key == "end" && sp == std::string::npos) {
      ended = true;
      continue;
    }
    if (key == "volume") {
      const size_t sp2 = value.find(' ');
      ManifestVolume v;
      std::string n;
      int stripe = 0, volume = 0;
      v.file = value.substr(0, sp2);
      if (sp2 == std::string::npos || !ParseU64(value.substr(sp2 + 1), &v.size) ||
          v.size > static_cast<uint64_t>(INT64_MAX)) {
        *why = where + ": a volume needs a name and a size";
        return false;
      }
      if (!ParseVolumeFileName(v.file, &n, &stripe, &volume) || n != m.name ||
          m.name.empty() || stripe < 0 || static_cast<uint32_t>(stripe) >= m.stripes ||
          volume < 1 || volume > ORV_MAX_VOLUME) {
        *why = where + ": " + v.file + " is no volume of this set";
        return false;
      }
      if (!files.insert(v.file).second) {
        *why = where + ": " + v.file + " is listed twice";
        return false;
      }
      if (m.volumes.size() >= declared_volumes) {
        *why = where + ": more volumes than the " + std::to_string(declared_volumes) +
               " announced";
        return false;
      }
      m.volumes.push_back(v);
      continue;
    }
    if (!seen.insert(key).second) {
      *why = where + ": " + key + " is given twice";
      return false;
    }
    uint64_t n = 0;
    bool ok = true;
    if (key == "id") {
      m.id = value;
      ok = IsGenerationId(value);
    } else if (key == "backup_id") {
      ok = ParseHex64(value, &m.backup_id);
    } else if (key == "created") {
      ok = ParseU64(value, &m.created) && !IsoTime(m.created).empty();
    } else if (key == "sequence") {
      ok = ParseU64(value, &m.sequence);
    } else if (key == "name") {
      std::string ignored;
      m.name = value;
      ok = CheckBaseName(value, &ignored);
    } else if (key == "stripes") {
      ok = ParseU64(value, &n) && n >= 1 && n <= static_cast<uint64_t>(kMaxStripes);
      m.stripes = static_cast<uint32_t>(n);
    } else if (key == "record_size") {
      ok = ParseU64(value, &n) && n >= kMinRecordSize && n <= kMaxRecordSize;
      m.record_size = static_cast<uint32_t>(n);
    } else if (key == "input_size") {
      m.input_size_known = value != "unknown";
      ok = !m.input_size_known || ParseU64(value, &m.input_size);
    } else if (key == "bytes") {
      ok = ParseU64(value, &m.bytes);
    } else if (key == "records") {
      ok = ParseU64(value, &m.records);
    } else if (key == "digest") {
      m.digest = value;
      ok = IsLowerHex(value, 32);
    } else if (key == "volumes") {
      ok = ParseU64(value, &declared_volumes) &&
           declared_volumes <= static_cast<uint64_t>(kMaxStripes) * ORV_MAX_VOLUME;
    }
    // Keys of later minor additions are passed over.
    if (!ok) {
      *why = where + ": " + key + " '" + inspect::Printable(value.substr(0, 80)) +
             "' is out of range or malformed";
      return false;
    }
    if ((key == "stripes" || key == "name") && !m.volumes.empty()) {
      *why = where + ": " + key + " comes after the volumes";
      return false;
    }
  }
  if (line_no == 0) {
    *why = "it is empty";
    return false;
  }
  if (!ended) {
    *why = "it is cut short (no end line)";
    return false;
  }
  for (const char* key : {"id", "backup_id", "created", "sequence", "name", "stripes",
                          "record_size", "input_size", "bytes", "records", "digest",
                          "volumes"})
    if (!seen.count(key)) {
      *why = std::string("it lacks ") + key;
      return false;
    }
  if (m.volumes.size() != declared_volumes) {
    *why = "it lists " + std::to_string(m.volumes.size()) + " volumes of the " +
           std::to_string(declared_volumes) + " announced";
    return false;
  }
  if (GenerationId(m.created, m.backup_id) != m.id) {
    *why = "its id " + m.id + " is not its time and backup id";
    return false;
  }
  std::set<uint32_t> stripes;
  for (const ManifestVolume& v : m.volumes) {
    std::string n;
    int s = 0, vol = 0;
    ParseVolumeFileName(v.file, &n, &s, &vol);
    if (vol == 1) stripes.insert(static_cast<uint32_t>(s));
  }
  if (stripes.size() != m.stripes) {
    *why = "it lists the first volume of " + std::to_string(stripes.size()) +
           " stripes of " + std::to_string(m.stripes);
    return false;
  }
  *out = m;
  return true;
}

bool ScanGenerations(const std::string& dir, std::vector<Generation>* out,
                     std::string* why) {
  out->clear();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *why = dir + (fs::exists(dir, ec) ? " is not a directory" : " does not exist");
    return false;
  }
  std::vector<Generation> committed, leftovers;
  std::set<std::string> legacy_names;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    std::string n;
    int s = 0, v = 0;
    std::error_code st;
    if (ParseVolumeFileName(entry, &n, &s, &v)) {
      // A name that would change a device string is no set's.
      if (s == 0 && v == 1 && it->is_regular_file(st) && SetNameProblem(n).empty())
        legacy_names.insert(n);
      continue;
    }
    Generation g;
    if (!SplitEntry(entry, &g.kind, &g.id)) continue;
    const bool folder = !it->is_symlink(st) && it->is_directory(st);
    if (!folder && g.kind == Generation::kCommitted) continue;
    g.entry = entry;
    g.folder = it->path().string();
    if (!folder) {
      // Named as a leftover but a link or another kind of file: not
      // orvhost's, never followed, and shown so that the operator can see
      // to it.
      g.problem = "not a folder of orvhost's (a link or another kind of file); left alone";
      leftovers.push_back(std::move(g));
      continue;
    }
    if (g.kind == Generation::kCommitted) {
      CheckCommitted(&g);
      committed.push_back(std::move(g));
    } else {
      CheckLeftover(&g);
      leftovers.push_back(std::move(g));
    }
  }
  if (ec) {
    *why = "cannot read the folder " + dir + ": " + ec.message();
    return false;
  }
  std::stable_sort(committed.begin(), committed.end(),
                   [](const Generation& a, const Generation& b) {
                     const uint64_t sa = a.has_manifest ? a.manifest.sequence : 0;
                     const uint64_t sb = b.has_manifest ? b.manifest.sequence : 0;
                     return sa != sb ? sa < sb : a.id < b.id;
                   });
  std::sort(leftovers.begin(), leftovers.end(),
            [](const Generation& a, const Generation& b) { return a.entry < b.entry; });
  for (const std::string& n : legacy_names) {
    Generation g;
    g.kind = Generation::kLegacy;
    g.id = LegacyId(n);
    g.folder = dir;
    g.name = n;
    CheckLegacy(&g);
    out->push_back(std::move(g));
  }
  for (auto& g : committed) out->push_back(std::move(g));
  for (auto& g : leftovers) out->push_back(std::move(g));
  return true;
}

bool ChooseGeneration(const std::string& dir, const std::string& name,
                      const std::string& id, Generation* out,
                      std::vector<std::string>* notes, std::string* why) {
  std::error_code ec;
  // A generation's folder named itself reads as the set in it.
  if (fs::exists(Join(dir, kManifestFile), ec)) {
    Generation g;
    g.kind = Generation::kCommitted;
    g.folder = dir;
    g.entry = fs::path(dir).filename().string();
    g.id = g.entry;
    g.complete = true;
    *out = g;
    return true;
  }
  std::vector<Generation> all;
  if (!ScanGenerations(dir, &all, why)) return false;
  std::vector<const Generation*> candidates;
  std::set<std::string> names;
  for (const Generation& g : all) {
    const bool leftover = g.kind == Generation::kPartial || g.kind == Generation::kRemoving;
    if (leftover) {
      if (g.name.empty() || SameSet(g, name)) notes->push_back(LeftoverNote(dir, g));
      continue;
    }
    if (!id.empty()) {
      if (g.id == id) candidates.push_back(&g);
      continue;
    }
    if (!SameSet(g, name)) continue;
    candidates.push_back(&g);
    names.insert(g.name);
  }
  if (!id.empty()) {
    if (candidates.empty()) {
      for (const Generation& g : all)
        if (g.id == id) {
          *why = "generation " + id + " in " + dir + " is no generation to read: " +
                 Join(dir, g.entry) + " is " + g.problem;
          return false;
        }
      *why = "no generation " + id + " in " + dir + " (orvhost list " + dir +
             " shows them)";
      return false;
    }
    const Generation& g = *candidates.front();
    if (!SameSet(g, name)) {
      *why = "generation " + id + " holds the set " + g.name + ", not " + name;
      return false;
    }
    if (!g.complete)
      notes->push_back("warning: generation " + id + " is incomplete: " + g.problem);
    *out = g;
    return true;
  }
  if (candidates.empty()) {
    *why = "no volume set in " + dir + " (no generation and no file " +
           (name.empty() ? std::string("NAME") : name) + "0.1)";
    return false;
  }
  if (names.size() > 1) {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    *why = "several volume sets in " + dir + " (" + list + "); choose one with --name";
    return false;
  }
  const Generation* pick = nullptr;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
    if ((*it)->complete) {
      pick = *it;
      break;
    }
  if (!pick) {
    pick = candidates.back();
  } else {
    for (auto it = candidates.rbegin(); *it != pick; ++it)
      notes->push_back("warning: generation " + (*it)->id + ", newer than " + pick->id +
                       ", is incomplete (" + (*it)->problem + "); reading " + pick->id);
  }
  *out = *pick;
  return true;
}

GenerationWriter::GenerationWriter(std::string dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {}

GenerationWriter::~GenerationWriter() {
  if (prepared_ && !committed_) Abandon();
}

bool GenerationWriter::Prepare(uint64_t backup_id, uint64_t created,
                               std::vector<std::string>* notes, std::string* why) {
  RemoveLeftovers(dir_, name_, notes);
  std::vector<Generation> all;
  if (!ScanGenerations(dir_, &all, why)) return false;
  for (const Generation& g : all) {
    if (g.has_manifest) sequence_ = std::max(sequence_, g.manifest.sequence + 1);
    if ((g.kind == Generation::kCommitted || g.kind == Generation::kLegacy) &&
        g.name == name_)
      ++earlier_;
  }
  id_ = GenerationId(created, backup_id);
  partial_ = PartialFolderOf(dir_, id_);
  if (!CreatePrivateFolder(partial_, why)) {
    *why = "cannot create " + partial_ + ": " + *why;
    return false;
  }
  prepared_ = true;
  if (!WriteNewFile(Join(partial_, kOwnerFile), name_ + "\n", why)) {
    *why = "cannot write " + Join(partial_, kOwnerFile) + ": " + *why;
    Abandon();
    return false;
  }
  return true;
}

bool GenerationWriter::Commit(const Manifest& m, const std::vector<WrittenVolume>& wrote,
                              std::string* why) {
  // The folder's listing must hold exactly what the backup wrote: a file
  // system that lists less (or more) is not trusted with the commit.
  std::map<std::string, uint64_t> listed;
  std::error_code ec;
  fs::directory_iterator it(partial_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    if (f == kOwnerFile) continue;
    std::error_code size_ec;
    const uintmax_t size = it->is_regular_file(size_ec) ? fs::file_size(it->path(), size_ec)
                                                        : UINTMAX_MAX;
    listed[f] = size_ec ? UINT64_MAX : static_cast<uint64_t>(size);
  }
  if (ec) {
    *why = "cannot list " + partial_ + ": " + ec.message();
    return false;
  }
  for (const WrittenVolume& v : wrote) {
    auto found = listed.find(v.file);
    if (found == listed.end()) {
      *why = "the listing of " + partial_ + " lacks " + v.file +
             ", which this backup wrote; nothing was committed";
      return false;
    }
    if (found->second != v.size) {
      *why = Join(partial_, v.file) + " holds " +
             (found->second == UINT64_MAX ? std::string("no readable size")
                                          : std::to_string(found->second) + " bytes") +
             ", this backup wrote " + std::to_string(v.size) + "; nothing was committed";
      return false;
    }
    listed.erase(found);
  }
  if (!listed.empty()) {
    *why = partial_ + " holds " + listed.begin()->first +
           ", which this backup did not write; nothing was committed";
    return false;
  }
  const std::string manifest = Join(partial_, kManifestFile);
  if (!WriteNewFile(manifest, EncodeManifest(m), why)) {
    *why = "cannot write the manifest " + manifest + ": " + *why;
    return false;
  }
  if (!SyncFolder(partial_, why)) {
    *why = "cannot sync " + partial_ + ": " + *why;
    return false;
  }
  const std::string final_name = Join(dir_, id_);
  if (!RenameFolder(partial_, final_name, why)) {
    *why = "cannot rename " + partial_ + " to " + final_name + ": " + *why;
    return false;
  }
  // From here the generation is in place, whatever follows.
  committed_ = true;
  if (!SyncFolder(dir_, why)) {
    *why = "generation " + id_ + " is in place, but " + dir_ +
           " could not be synced, so the rename may not survive a power cut: " + *why;
    return false;
  }
  return true;
}

void GenerationWriter::Abandon() {
  std::string why;
  std::error_code ec;
  if (fs::exists(partial_, ec) && !EmptyAndRemove(partial_, &why))
    ConsoleLine("warning: " + why);
  prepared_ = false;
}

bool RemoveOldGenerations(const std::string& dir, const std::string& name, int keep,
                          std::vector<std::string>* notes, std::string* why) {
  std::vector<Generation> all;
  if (!ScanGenerations(dir, &all, why)) return false;
  std::vector<const Generation*> mine;
  for (const Generation& g : all)
    if ((g.kind == Generation::kCommitted || g.kind == Generation::kLegacy) &&
        g.name == name)
      mine.push_back(&g);
  if (keep < 1 || mine.size() <= static_cast<size_t>(keep)) return true;
  const size_t drop = mine.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < drop; ++i) {
    const Generation& g = *mine[i];
    const std::string removing = Join(dir, "." + g.id + kRemovingSuffix);
    if (g.kind == Generation::kLegacy) {
      // Today's layout has no folder to rename: its volumes go into one of
      // their own first, and the folder then goes as any other.
      if (!CreatePrivateFolder(removing, why) ||
          !WriteNewFile(Join(removing, kOwnerFile), name + "\n", why)) {
        *why = "cannot make " + removing + ": " + *why;
        return false;
      }
      std::string reason;
      for (const std::string& f : LegacyVolumes(dir, name))
        if (!RenameFile(Join(dir, f), Join(removing, f), false, &reason)) {
          *why = "cannot move " + Join(dir, f) + " for removal: " + reason;
          return false;
        }
    } else {
      if (!IsOwnFolder(g.folder)) {
        *why = g.folder + " is not a folder of this user's; it is left in place";
        return false;
      }
      if (!RenameFolder(g.folder, removing, why)) {
        *why = "cannot rename " + g.folder + " for removal: " + *why;
        return false;
      }
    }
    if (!SyncFolder(dir, why)) {
      *why = "cannot sync " + dir + ": " + *why;
      return false;
    }
    if (!EmptyAndRemove(removing, why)) return false;
    if (!SyncFolder(dir, why)) {
      *why = "cannot sync " + dir + ": " + *why;
      return false;
    }
    notes->push_back("removed generation " + g.id + " (--keep " + std::to_string(keep) +
                     ")");
  }
  return true;
}

namespace {

// A leftover no set can claim: empty, or holding only an owner file that
// names no set (a run killed as it made the folder).
bool Unclaimed(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename() != kOwnerFile || !OwnerOf(folder).empty()) return false;
  return !ec;
}

}  // namespace

void RemoveLeftovers(const std::string& dir, const std::string& name,
                     std::vector<std::string>* notes) {
  std::vector<Generation> all;
  std::string why;
  if (!ScanGenerations(dir, &all, &why)) return;
  bool removed = false;
  for (const Generation& g : all) {
    if (g.kind != Generation::kPartial && g.kind != Generation::kRemoving) continue;
    if (!IsOwnFolder(g.folder)) {
      // Never read as ours nor removed; said, so that the operator can.
      notes->push_back("left " + Join(dir, g.entry) +
                       " in place: it is not a folder of this user's (a link, or "
                       "another user's)");
      continue;
    }
    if (g.name != name && !Unclaimed(g.folder)) continue;
    if (!FinishRemoving(dir, g, name, &why)) {
      ConsoleLine("warning: " + why);
      continue;
    }
    removed = true;
    notes->push_back("removed " + Join(dir, g.entry) + ", left by a run that did not finish");
  }
  if (removed && !SyncFolder(dir, &why))
    ConsoleLine("warning: cannot sync " + dir + ": " + why);
}

namespace {

std::string J(const std::string& s) { return JsonString(s); }
std::string JOpt(bool have, const std::string& s) { return have ? J(s) : "null"; }

std::string StateOf(const Generation& g) {
  if (g.kind == Generation::kPartial) return "partial";
  if (g.kind == Generation::kRemoving) return "removing";
  return g.complete ? "complete" : "incomplete";
}

}  // namespace

int RunList(const std::string& dir, bool json) {
  std::vector<Generation> all;
  std::string why;
  const bool ok = ScanGenerations(dir, &all, &why);
  // A .partial whose set is locked is a backup that is running.
  for (Generation& g : all) {
    if (g.kind != Generation::kPartial || g.name.empty()) continue;
    FileLock probe;
    std::string holder, reason;
    if (probe.Take(Join(dir, g.name + ".lock"), "orvhost pid " +
                       std::to_string(ProcessId()) + ", list", &holder, &reason) ==
        FileLock::kBusy)
      g.problem = "being written by " + (holder.empty() ? std::string("another orvhost")
                                                        : holder);
  }
  std::string out;
  if (json) {
    out = "{\"version\":1,\"dir\":" + J(dir) + ",\"ok\":" + (ok ? "true" : "false") +
          ",\"error\":" + JOpt(!ok, why) + ",\"generations\":[";
    for (size_t i = 0; i < all.size(); ++i) {
      const Generation& g = all[i];
      const std::string created = IsoTime(g.created);
      const bool leftover = g.kind == Generation::kPartial || g.kind == Generation::kRemoving;
      out += std::string(i ? "," : "") + "{\"id\":" + J(g.id) +
             ",\"kind\":" + J(KindName(g.kind)) + ",\"state\":" + J(StateOf(g)) +
             ",\"complete\":" + (g.complete ? "true" : "false") +
             ",\"leftover\":" + (leftover ? "true" : "false") +
             ",\"path\":" + J(g.entry.empty() ? dir : Join(dir, g.entry)) +
             ",\"name\":" + JOpt(!g.name.empty(), g.name) +
             ",\"created\":" + JOpt(g.created && !created.empty(), created) +
             ",\"created_unix\":" + (g.created ? std::to_string(g.created) : "null") +
             ",\"size\":" + std::to_string(g.size) +
             ",\"stripes\":" + (g.stripes ? std::to_string(g.stripes) : "null") +
             ",\"volumes\":" + std::to_string(g.volumes) +
             ",\"bytes\":" + (g.bytes_known ? std::to_string(g.bytes) : "null") +
             ",\"digest\":" + JOpt(!g.digest.empty(), g.digest) +
             ",\"backup_id\":" +
             JOpt(g.has_manifest, g.has_manifest ? Hex64(g.manifest.backup_id) : "") +
             ",\"sequence\":" +
             (g.has_manifest ? std::to_string(g.manifest.sequence) : "null") +
             ",\"problem\":" + JOpt(!g.problem.empty(), g.problem) + "}";
    }
    out += "]}\n";
  } else if (ok) {
    out = all.empty() ? "no generations in " + dir + "\n"
                      : "generations in " + dir + ", oldest first:\n";
    for (const Generation& g : all) {
      const std::string created = IsoTime(g.created);
      std::string line = (g.entry.empty() || g.kind == Generation::kCommitted
                              ? g.id
                              : g.entry) +
                         "  " + StateOf(g);
      if (g.created) line += "  " + created;
      if (!g.name.empty()) line += "  set " + inspect::Printable(g.name);
      if (g.kind == Generation::kLegacy) line += " (volumes directly in the folder)";
      if (g.stripes)
        line += ", " + std::to_string(g.stripes) + (g.stripes == 1 ? " stripe" : " stripes");
      line += ", " + std::to_string(g.volumes) + (g.volumes == 1 ? " volume" : " volumes") +
              " of " + std::to_string(g.size) + " bytes";
      if (g.bytes_known)
        line += ", " + std::to_string(g.bytes) + " bytes of data (" + HumanBytes(g.bytes) + ")";
      if (!g.digest.empty()) line += ", stream digest " + g.digest;
      out += line + "\n";
      if (!g.problem.empty()) out += "  " + inspect::Printable(g.problem) + "\n";
    }
  }
  if (!ok) ConsoleLine(why);
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kExitFatal;
  return ok ? kExitOk : kExitFatal;
}

}  // namespace orvhost
