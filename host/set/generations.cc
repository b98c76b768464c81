#include "set/generations.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <system_error>
#include <thread>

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

namespace orvhost {

const char kManifestFile[] = "orvhost.manifest";
const char kOwnerFile[] = "orvhost.owner";

namespace {

const char kMagic[] = "orvhost-generation";
const char kPartialSuffix[] = ".partial";
const char kRemovingSuffix[] = ".removing";
const char kLegacyPrefix[] = "legacy-";

std::string Join(const std::string& dir, const std::string& file) {
  return JoinPath(dir, file);
}

// What the system says of `path`; a name it cannot tell reads as missing.
FileStat StatOf(const std::string& path, bool follow) {
  FileStat st;
  std::string why;
  if (!CurrentHostOs()->Stat(path, follow, &st, &why)) st = FileStat();
  return st;
}

// Whether an entry of `dir` is a regular file, through a link as well.
bool IsRegularEntry(const std::string& dir, const FolderEntry& e) {
  if (e.type == FileStat::kRegular) return true;
  return e.type == FileStat::kLink &&
         StatOf(Join(dir, e.name), true).type == FileStat::kRegular;
}

// The size of an entry that is a regular file (through a link as well);
// false for anything else or when the system cannot say.
bool SizeOfEntry(const std::string& dir, const FolderEntry& e, uint64_t* size) {
  const FileStat st = StatOf(Join(dir, e.name), true);
  if (st.type != FileStat::kRegular) return false;
  *size = st.size;
  return true;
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
  const FileStat st = StatOf(path, false);
  if (st.type == FileStat::kMissing) {
    *why = "it is missing";
    return false;
  }
  if (st.type != FileStat::kRegular) {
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
bool IsVolumeOfSet(const std::string& dir, const std::string& file,
                   const std::string& name) {
  std::string n;
  int stripe = 0, volume = 0;
  if (!ParseVolumeFileName(file, &n, &stripe, &volume) || !SameSetName(n, name))
    return false;
  if (stripe > ORV_MAX_STRIPE || volume > ORV_MAX_VOLUME) return false;
  return ReadVolumeFile(Join(dir, file)).is_volume;
}

std::vector<std::string> LegacyVolumes(const std::string& dir, const std::string& name) {
  std::vector<std::string> files;
  std::vector<FolderEntry> entries;
  std::string why;
  if (!CurrentHostOs()->ListFolder(dir, &entries, &why)) return files;
  for (const FolderEntry& e : entries)
    if (IsRegularEntry(dir, e) && IsVolumeOfSet(dir, e.name, name)) files.push_back(e.name);
  return files;
}

// Removes `path` and, when it is a real folder, everything in it first.
bool RemoveTree(const std::string& path, FileStat::Type type, std::string* why) {
  HostOs* os = CurrentHostOs();
  if (type != FileStat::kFolder) return os->RemoveFile(path, why);
  std::vector<FolderEntry> entries;
  if (!os->ListFolder(path, &entries, why)) return false;
  for (const FolderEntry& e : entries)
    if (!RemoveTree(Join(path, e.name), e.type, why)) return false;
  return os->RemoveFolder(path, why);
}

// Removes everything in `folder` but the manifest and the owner file,
// which *late gets, the manifest first.
bool RemoveContents(const std::string& folder, std::vector<std::string>* late,
                    std::string* why) {
  std::vector<FolderEntry> entries;
  std::string reason;
  if (!CurrentHostOs()->ListFolder(folder, &entries, &reason)) {
    *why = "cannot read " + folder + ": " + reason;
    return false;
  }
  for (const FolderEntry& e : entries) {
    const std::string path = Join(folder, e.name);
    if (e.name == kManifestFile || e.name == kOwnerFile) {
      late->push_back(path);
      continue;
    }
    if (!RemoveTree(path, e.type, &reason)) {
      *why = "cannot remove " + path + ": " + reason;
      return false;
    }
  }
  std::sort(late->begin(), late->end(), [](const std::string& a, const std::string& b) {
    return EndsWith(a, kManifestFile) && !EndsWith(b, kManifestFile);
  });
  return true;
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
  std::vector<std::string> late;
  if (!RemoveContents(folder, &late, why)) return false;
  // The owner file goes last, and comes back when the folder still holds
  // what its listing did not show: a folder left behind must still say
  // whose it is, or no later run would take it for its own.
  const std::string owner = OwnerOf(folder);
  HostOs* os = CurrentHostOs();
  std::string reason;
  for (const std::string& p : late)
    if (!os->RemoveFile(p, &reason)) {
      *why = "cannot remove " + p + ": " + reason;
      return false;
    }
  if (!os->RemoveFolder(folder, &reason)) {
    const bool gone = StatOf(folder, false).type == FileStat::kMissing;
    *why = "cannot remove " + folder + ": " + (gone ? "it is gone" : reason);
    std::string ignored;
    if (!gone && !owner.empty())
      WriteNewFile(Join(folder, kOwnerFile), owner + "\n", &ignored);
    return false;
  }
  return true;
}

// The volume-named files of a folder that has no manifest to go by: how
// many, their bytes, and the set's name from the first when none is known.
void CountVolumeFiles(Generation* g) {
  std::vector<FolderEntry> entries;
  std::string why;
  if (!CurrentHostOs()->ListFolder(g->folder, &entries, &why)) return;
  for (const FolderEntry& e : entries) {
    std::string n;
    int s = 0, v = 0;
    if (!ParseVolumeFileName(e.name, &n, &s, &v)) continue;
    ++g->volumes;
    uint64_t size = 0;
    if (SizeOfEntry(g->folder, e, &size)) g->size += size;
    if (g->name.empty()) g->name = n;
  }
}

// Reads and checks the manifest of a committed generation into g; the
// problem when it has none to go by.
void ReadManifestOf(Generation* g) {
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
}

// Holds the folder's volumes against the manifest: each there, a regular
// file, of the size written. The first that is not is the problem.
void CheckManifestVolumes(Generation* g) {
  for (const ManifestVolume& v : g->manifest.volumes) {
    const FileStat st = StatOf(Join(g->folder, v.file), false);
    std::string problem;
    if (st.type == FileStat::kMissing) {
      problem = v.file + " is missing";
    } else if (st.type != FileStat::kRegular) {
      problem = v.file + " is not a regular file";
    } else {
      g->size += st.size;
      if (st.size != v.size)
        problem = v.file + " holds " + std::to_string(st.size) + " bytes, " +
                  std::to_string(v.size) + " were written";
    }
    if (g->problem.empty()) g->problem = problem;
  }
}

// A committed generation: its manifest, and its volumes as the manifest
// has them.
void CheckCommitted(Generation* g) {
  ReadManifestOf(g);
  if (!g->has_manifest) {
    g->name = OwnerOf(g->folder);
    CountVolumeFiles(g);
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
  CheckManifestVolumes(g);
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
  const std::string owner = g->name;
  CountVolumeFiles(g);
  g->name = owner;  // a leftover's set is only ever what its owner file says
  g->problem = g->kind == Generation::kPartial
                   ? "left by a backup that did not finish; the next backup of "
                     "the set removes it"
                   : "left half-removed by a run that did not finish; the next "
                     "backup of the set removes it";
}

bool SameSet(const Generation& g, const std::string& name) {
  return name.empty() || SameSetName(g.name, name);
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

std::string HeldStripes(uint32_t stripes, uint32_t folders, uint32_t folder) {
  std::string out;
  for (uint32_t s = folder; s < stripes; s += folders)
    out += (out.empty() ? "" : " ") + std::to_string(s);
  return out;
}

std::string EncodeManifest(const Manifest& m) {
  std::string out = std::string(kMagic) + " " + std::to_string(m.version) + "\n";
  out += "id " + m.id + "\n";
  out += "backup_id " + Hex64(m.backup_id) + "\n";
  out += "created " + std::to_string(m.created) + "\n";
  out += "sequence " + std::to_string(m.sequence) + "\n";
  out += "name " + m.name + "\n";
  out += "stripes " + std::to_string(m.stripes) + "\n";
  if (m.folders > 1) {
    out += "folders " + std::to_string(m.folders) + "\n";
    out += "folder " + std::to_string(m.folder) + "\n";
    out += "folder_stripes " + HeldStripes(m.stripes, m.folders, m.folder) + "\n";
  }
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

namespace {

// A manifest as it is read, line by line.
struct ManifestReading {
  Manifest m;
  std::set<std::string> seen;   // the keys given
  std::set<std::string> files;  // the volumes listed
  uint64_t declared_volumes = 0;
  std::string held;  // folder_stripes, as given
  bool ended = false;
};

// The first line: the magic and a version this orvhost reads.
bool ParseFirstLine(const std::string& key, const std::string& value, std::string* why) {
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
  return true;
}

// "volume NAMEi.N SIZE": a volume of this set's stripes, listed once,
// within the count announced.
bool ParseVolumeLine(ManifestReading* r, const std::string& value, const std::string& where,
                     std::string* why) {
  const size_t sp = value.find(' ');
  ManifestVolume v;
  std::string n;
  int stripe = 0, volume = 0;
  v.file = value.substr(0, sp);
  if (sp == std::string::npos || !ParseU64(value.substr(sp + 1), &v.size) ||
      v.size > static_cast<uint64_t>(INT64_MAX)) {
    *why = where + ": a volume needs a name and a size";
    return false;
  }
  const Manifest& m = r->m;
  if (!ParseVolumeFileName(v.file, &n, &stripe, &volume) || !SameSetName(n, m.name) ||
      m.name.empty() ||
      stripe < 0 || static_cast<uint32_t>(stripe) >= m.stripes || volume < 1 ||
      volume > ORV_MAX_VOLUME) {
    *why = where + ": " + v.file + " is no volume of this set";
    return false;
  }
  if (!r->files.insert(v.file).second) {
    *why = where + ": " + v.file + " is listed twice";
    return false;
  }
  if (m.volumes.size() >= r->declared_volumes) {
    *why = where + ": more volumes than the " + std::to_string(r->declared_volumes) +
           " announced";
    return false;
  }
  r->m.volumes.push_back(v);
  return true;
}

// The value of one key, in range; keys of later minor additions pass.
bool ParseValue(ManifestReading* r, const std::string& key, const std::string& value) {
  Manifest& m = r->m;
  uint64_t n = 0;
  if (key == "id") {
    m.id = value;
    return IsGenerationId(value);
  }
  if (key == "backup_id") return ParseHex64(value, &m.backup_id);
  if (key == "created") return ParseU64(value, &m.created) && !IsoTime(m.created).empty();
  if (key == "sequence") return ParseU64(value, &m.sequence);
  if (key == "name") {
    std::string ignored;
    m.name = value;
    return CheckBaseName(value, &ignored);
  }
  if (key == "stripes") {
    const bool ok =
        ParseU64(value, &n) && n >= 1 && n <= static_cast<uint64_t>(kMaxStripes);
    m.stripes = static_cast<uint32_t>(n);
    return ok;
  }
  if (key == "folders") {
    const bool ok =
        ParseU64(value, &n) && n >= 1 && n <= static_cast<uint64_t>(kMaxStripes);
    m.folders = static_cast<uint32_t>(n);
    return ok;
  }
  if (key == "folder") {
    const bool ok = ParseU64(value, &n) && n < static_cast<uint64_t>(kMaxStripes);
    m.folder = static_cast<uint32_t>(n);
    return ok;
  }
  if (key == "folder_stripes") {
    r->held = value;
    return true;
  }
  if (key == "record_size") {
    const bool ok = ParseU64(value, &n) && n >= kMinRecordSize && n <= kMaxRecordSize;
    m.record_size = static_cast<uint32_t>(n);
    return ok;
  }
  if (key == "input_size") {
    m.input_size_known = value != "unknown";
    return !m.input_size_known || ParseU64(value, &m.input_size);
  }
  if (key == "bytes") return ParseU64(value, &m.bytes);
  if (key == "records") return ParseU64(value, &m.records);
  if (key == "digest") {
    m.digest = value;
    return IsLowerHex(value, 32);
  }
  if (key == "volumes")
    return ParseU64(value, &r->declared_volumes) &&
           r->declared_volumes <= static_cast<uint64_t>(kMaxStripes) * ORV_MAX_VOLUME;
  return true;
}

// A "key value" line: given once, well formed, and the set's shape before
// its volumes.
bool ParseField(ManifestReading* r, const std::string& key, const std::string& value,
                const std::string& where, std::string* why) {
  if (!r->seen.insert(key).second) {
    *why = where + ": " + key + " is given twice";
    return false;
  }
  if (!ParseValue(r, key, value)) {
    *why = where + ": " + key + " '" + inspect::Printable(value.substr(0, 80)) +
           "' is out of range or malformed";
    return false;
  }
  if ((key == "stripes" || key == "name" || key == "folders" || key == "folder") &&
      !r->m.volumes.empty()) {
    *why = where + ": " + key + " comes after the volumes";
    return false;
  }
  return true;
}

// A manifest of one folder of several: the folder within the count, no
// more folders than stripes, and its stripes spelled as they must be.
bool CheckFolderShare(const ManifestReading& r, std::string* why) {
  const Manifest& m = r.m;
  const int given = static_cast<int>(r.seen.count("folders")) +
                    static_cast<int>(r.seen.count("folder")) +
                    static_cast<int>(r.seen.count("folder_stripes"));
  if (given == 0) return true;
  if (given != 3) {
    *why = "it gives only some of folders, folder and folder_stripes";
    return false;
  }
  if (m.folders > m.stripes || m.folder >= m.folders) {
    *why = "it is folder " + std::to_string(m.folder) + " of " + std::to_string(m.folders) +
           " of a set of " + std::to_string(m.stripes) + " stripes";
    return false;
  }
  if (r.held != HeldStripes(m.stripes, m.folders, m.folder)) {
    *why = "its folder_stripes '" + inspect::Printable(r.held.substr(0, 80)) +
           "' are not those of folder " + std::to_string(m.folder) + " of " +
           std::to_string(m.folders);
    return false;
  }
  return true;
}

// Every stripe this folder holds has its first volume, and no volume is
// another folder's.
bool CheckFirstVolumes(const Manifest& m, std::string* why) {
  std::set<uint32_t> stripes;
  for (const ManifestVolume& v : m.volumes) {
    std::string n;
    int s = 0, vol = 0;
    ParseVolumeFileName(v.file, &n, &s, &vol);
    if (static_cast<uint32_t>(s) % m.folders != m.folder) {
      *why = v.file + " is a volume of another folder of the set";
      return false;
    }
    if (vol == 1) stripes.insert(static_cast<uint32_t>(s));
  }
  const size_t held = (m.stripes - m.folder + m.folders - 1) / m.folders;
  if (stripes.size() != held) {
    *why = "it lists the first volume of " + std::to_string(stripes.size()) +
           " stripes of " + std::to_string(held);
    return false;
  }
  return true;
}

// What only the whole manifest shows: every key there, the volumes
// announced all listed, the id its time and backup id, a first volume for
// every stripe.
bool CheckWhole(const ManifestReading& r, std::string* why) {
  const Manifest& m = r.m;
  for (const char* key : {"id", "backup_id", "created", "sequence", "name", "stripes",
                          "record_size", "input_size", "bytes", "records", "digest",
                          "volumes"})
    if (!r.seen.count(key)) {
      *why = std::string("it lacks ") + key;
      return false;
    }
  if (m.volumes.size() != r.declared_volumes) {
    *why = "it lists " + std::to_string(m.volumes.size()) + " volumes of the " +
           std::to_string(r.declared_volumes) + " announced";
    return false;
  }
  if (GenerationId(m.created, m.backup_id) != m.id) {
    *why = "its id " + m.id + " is not its time and backup id";
    return false;
  }
  return CheckFolderShare(r, why) && CheckFirstVolumes(m, why);
}

}  // namespace

bool ParseManifest(const std::string& text, Manifest* out, std::string* why) {
  if (text.size() > kMaxManifestBytes) {
    *why = "it is larger than any manifest";
    return false;
  }
  ManifestReading r;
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
    if (r.ended) {
      *why = where + " follows the end";
      return false;
    }
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    bool ok = true;
    if (line_no == 1)
      ok = ParseFirstLine(key, value, why);
    else if (key == "end" && sp == std::string::npos)
      r.ended = true;
    else if (key == "volume")
      ok = ParseVolumeLine(&r, value, where, why);
    else
      ok = ParseField(&r, key, value, where, why);
    if (!ok) return false;
  }
  if (line_no == 0) {
    *why = "it is empty";
    return false;
  }
  if (!r.ended) {
    *why = "it is cut short (no end line)";
    return false;
  }
  if (!CheckWhole(r, why)) return false;
  *out = r.m;
  return true;
}

namespace {

// The generations and leftovers of one folder as its entries are read.
struct FolderScan {
  std::vector<Generation> committed, leftovers;
  std::set<std::string> legacy_names;
};

// Files one entry of the set's folder under what it is: the first volume
// of a set in today's layout, a generation, a leftover, or nothing of ours.
void ClassifyEntry(const std::string& dir, const FolderEntry& e, FolderScan* scan) {
  std::string n;
  int s = 0, v = 0;
  if (ParseVolumeFileName(e.name, &n, &s, &v)) {
    // A name that would change a device string is no set's.
    if (s == 0 && v == 1 && IsRegularEntry(dir, e) && SetNameProblem(n).empty())
      scan->legacy_names.insert(n);
    return;
  }
  Generation g;
  if (!SplitEntry(e.name, &g.kind, &g.id)) return;
  const bool folder = e.type == FileStat::kFolder;
  if (!folder && g.kind == Generation::kCommitted) return;
  g.entry = e.name;
  g.folder = Join(dir, e.name);
  if (!folder) {
    // Named as a leftover but a link or another kind of file: not
    // orvhost's, never followed, and shown so that the operator can see
    // to it.
    g.problem = "not a folder of orvhost's (a link or another kind of file); left alone";
    scan->leftovers.push_back(std::move(g));
  } else if (g.kind == Generation::kCommitted) {
    CheckCommitted(&g);
    scan->committed.push_back(std::move(g));
  } else {
    CheckLeftover(&g);
    scan->leftovers.push_back(std::move(g));
  }
}

// Legacy sets first, then the committed generations by sequence, then the
// leftovers by name.
void Arrange(const std::string& dir, FolderScan* scan, std::vector<Generation>* out) {
  std::stable_sort(scan->committed.begin(), scan->committed.end(),
                   [](const Generation& a, const Generation& b) {
                     const uint64_t sa = a.has_manifest ? a.manifest.sequence : 0;
                     const uint64_t sb = b.has_manifest ? b.manifest.sequence : 0;
                     return sa != sb ? sa < sb : a.id < b.id;
                   });
  std::sort(scan->leftovers.begin(), scan->leftovers.end(),
            [](const Generation& a, const Generation& b) { return a.entry < b.entry; });
  for (const std::string& n : scan->legacy_names) {
    Generation g;
    g.kind = Generation::kLegacy;
    g.id = LegacyId(n);
    g.folder = dir;
    g.name = n;
    CheckLegacy(&g);
    out->push_back(std::move(g));
  }
  for (auto& g : scan->committed) out->push_back(std::move(g));
  for (auto& g : scan->leftovers) out->push_back(std::move(g));
}

bool IsLeftover(const Generation& g) {
  return g.kind == Generation::kPartial || g.kind == Generation::kRemoving;
}

bool IsOfSet(const Generation& g, const std::string& name) {
  return (g.kind == Generation::kCommitted || g.kind == Generation::kLegacy) &&
         g.name == name;
}

}  // namespace

bool ScanGenerations(const std::string& dir, std::vector<Generation>* out,
                     std::string* why) {
  out->clear();
  const FileStat st = StatOf(dir, true);
  if (st.type != FileStat::kFolder) {
    *why = dir + (st.type != FileStat::kMissing ? " is not a directory"
                                                : " does not exist");
    return false;
  }
  std::vector<FolderEntry> entries;
  std::string reason;
  if (!CurrentHostOs()->ListFolder(dir, &entries, &reason)) {
    *why = "cannot read the folder " + dir + ": " + reason;
    return false;
  }
  FolderScan scan;
  for (const FolderEntry& e : entries) ClassifyEntry(dir, e, &scan);
  Arrange(dir, &scan, out);
  return true;
}

bool ScanForBackup(const std::string& dir, const std::string& name,
                   std::vector<Generation>* scan, std::vector<std::string>* notes,
                   std::string* why) {
  if (!ScanGenerations(dir, scan, why)) return false;
  RemoveLeftovers(dir, name, scan, notes);
  return true;
}

uint64_t NewestCompleteSize(const std::vector<Generation>& scan, const std::string& name) {
  uint64_t size = 0;
  for (const Generation& g : scan)
    if (g.complete && g.name == name) size = g.size;
  return size;
}

namespace {

// The generation named `id` among `all`, of the set `name` when one is given.
bool ChooseById(const std::string& dir, const std::string& name, const std::string& id,
                const std::vector<Generation>& all, Generation* out,
                std::vector<std::string>* notes, std::string* why) {
  const Generation* found = nullptr;
  for (const Generation& g : all) {
    if (IsLeftover(g) || g.id != id) continue;
    found = &g;
    break;
  }
  if (!found) {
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
  if (!SameSet(*found, name)) {
    *why = "generation " + id + " holds the set " + found->name + ", not " + name;
    return false;
  }
  if (!found->complete)
    notes->push_back("warning: generation " + id + " is incomplete: " + found->problem);
  *out = *found;
  return true;
}

// The newest complete generation of the set `name` (any name, when the
// folder holds one set only), or the newest when none is complete.
bool ChooseNewest(const std::string& dir, const std::string& name,
                  const std::vector<Generation>& all, Generation* out,
                  std::vector<std::string>* notes, std::string* why) {
  std::vector<const Generation*> candidates;
  std::set<std::string> names;
  for (const Generation& g : all)
    if (!IsLeftover(g) && SameSet(g, name)) {
      candidates.push_back(&g);
      names.insert(g.name);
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

}  // namespace

namespace {

// Read as one folder, a generation spread over several is one part of a
// set: incomplete, and said so.
void MarkSpreadParts(std::vector<Generation>* all) {
  for (Generation& g : *all) {
    if (!g.has_manifest || g.manifest.folders < 2) continue;
    g.complete = false;
    g.problem = "it is folder " + std::to_string(g.manifest.folder) + " of " +
                std::to_string(g.manifest.folders) +
                " of a set spread over several folders: give them all, DIR1,DIR2,...";
  }
}

}  // namespace

bool ChooseGeneration(const std::string& dir, const std::string& name,
                      const std::string& id, Generation* out,
                      std::vector<std::string>* notes, std::string* why) {
  // A generation's folder named itself reads as the set in it.
  if (StatOf(Join(dir, kManifestFile), true).type != FileStat::kMissing) {
    Generation g;
    g.kind = Generation::kCommitted;
    g.folder = dir;
    g.entry = LeafOf(dir);
    g.id = g.entry;
    g.complete = true;
    *out = g;
    return true;
  }
  std::vector<Generation> all;
  if (!ScanGenerations(dir, &all, why)) return false;
  MarkSpreadParts(&all);
  for (const Generation& g : all)
    if (IsLeftover(g) && (g.name.empty() || SameSet(g, name)))
      notes->push_back(LeftoverNote(dir, g));
  return id.empty() ? ChooseNewest(dir, name, all, out, notes, why)
                    : ChooseById(dir, name, id, all, out, notes, why);
}

GenerationWriter::GenerationWriter(std::string dir, std::string name)
    : dirs_{std::move(dir)}, name_(std::move(name)), partials_(1) {}

GenerationWriter::GenerationWriter(std::vector<std::string> dirs, std::string name)
    : dirs_(std::move(dirs)), name_(std::move(name)), partials_(dirs_.size()) {}

GenerationWriter::~GenerationWriter() {
  if (prepared_ && !committed_) Abandon();
}

bool GenerationWriter::Prepare(uint64_t backup_id, uint64_t created,
                               std::vector<std::string>* notes, std::string* why) {
  std::vector<Generation> scan;
  const bool read = dirs_.size() == 1 ? ScanForBackup(dirs_[0], name_, &scan, notes, why)
                                      : ScanForBackup(dirs_, name_, &scan, notes, why);
  return read && Prepare(scan, backup_id, created, why);
}

bool EachFolder(size_t n, const std::function<bool(size_t, std::string*)>& step,
                std::string* why) {
  if (n == 1) return step(0, why);
  std::vector<std::string> reasons(n);
  std::vector<char> ok(n, 0), ran(n, 0);
  auto run = [&](size_t k) {
    try {
      ok[k] = step(k, &reasons[k]);
    } catch (const std::bad_alloc&) {
      reasons[k] = "out of memory";
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    try {
      threads.emplace_back(run, k);
      ran[k] = 1;
    } catch (const std::system_error&) {
    }
  }
  for (std::thread& t : threads) t.join();
  for (size_t k = 0; k < n; ++k)
    if (!ran[k]) run(k);
  for (size_t k = 0; k < n; ++k)
    if (!ok[k]) {
      *why = reasons[k];
      return false;
    }
  return true;
}

bool GenerationWriter::Prepare(const std::vector<Generation>& scan, uint64_t backup_id,
                               uint64_t created, std::string* why) {
  for (const Generation& g : scan) {
    if (g.has_manifest) sequence_ = std::max(sequence_, g.manifest.sequence + 1);
    if (IsOfSet(g, name_)) ++earlier_;
  }
  id_ = GenerationId(created, backup_id);
  for (size_t k = 0; k < dirs_.size(); ++k) partials_[k] = PartialFolderOf(dirs_[k], id_);
  // Each folder's step touches its own entry of partials_ only: one that
  // could not be made is forgotten, so that Abandon leaves the name alone.
  const bool made = EachFolder(dirs_.size(), [this](size_t k, std::string* reason) {
    if (!CreatePrivateFolder(partials_[k], reason)) {
      *reason = "cannot create " + partials_[k] + ": " + *reason;
      partials_[k].clear();
      return false;
    }
    if (!WriteNewFile(Join(partials_[k], kOwnerFile), name_ + "\n", reason)) {
      *reason = "cannot write " + Join(partials_[k], kOwnerFile) + ": " + *reason;
      return false;
    }
    return true;
  }, why);
  prepared_ = true;
  if (!made) Abandon();
  return made;
}

bool GenerationWriter::CheckListing(size_t k, const std::vector<WrittenVolume>& wrote,
                                    std::string* why) const {
  // The folder's listing must hold exactly what the backup wrote: a file
  // system that lists less (or more) is not trusted with the commit.
  const std::string& partial = partials_[k];
  std::vector<FolderEntry> entries;
  std::string reason;
  if (!CurrentHostOs()->ListFolder(partial, &entries, &reason)) {
    *why = "cannot list " + partial + ": " + reason;
    return false;
  }
  std::map<std::string, uint64_t> listed;
  for (const FolderEntry& e : entries) {
    // The run's own trace file may be there beside the volumes.
    if (e.name == kOwnerFile || EndsWith(e.name, ".trace")) continue;
    uint64_t size = 0;
    listed[e.name] = SizeOfEntry(partial, e, &size) ? size : UINT64_MAX;
  }
  for (const WrittenVolume& v : wrote) {
    auto found = listed.find(v.file);
    if (found == listed.end()) {
      *why = "the listing of " + partial + " lacks " + v.file +
             ", which this backup wrote; nothing was committed";
      return false;
    }
    if (found->second != v.size) {
      *why = Join(partial, v.file) + " holds " +
             (found->second == UINT64_MAX ? std::string("no readable size")
                                          : std::to_string(found->second) + " bytes") +
             ", this backup wrote " + std::to_string(v.size) + "; nothing was committed";
      return false;
    }
    listed.erase(found);
  }
  if (!listed.empty()) {
    *why = partial + " holds " + listed.begin()->first +
           ", which this backup did not write; nothing was committed";
    return false;
  }
  return true;
}

namespace {

// Whether the volume file NAMEi.N is one of folder k's of n.
bool InFolder(const std::string& file, size_t k, size_t n) {
  std::string name;
  int stripe = 0, volume = 0;
  return ParseVolumeFileName(file, &name, &stripe, &volume) &&
         static_cast<size_t>(FolderOfStripe(stripe, static_cast<int>(n))) == k;
}

}  // namespace

bool GenerationWriter::StageFolder(size_t k, const Manifest& whole,
                                   const std::vector<WrittenVolume>& wrote,
                                   std::string* why) {
  const size_t n = dirs_.size();
  Manifest m = whole;
  std::vector<WrittenVolume> mine;
  if (n > 1) {
    m.folders = static_cast<uint32_t>(n);
    m.folder = static_cast<uint32_t>(k);
    m.volumes.clear();
    for (const ManifestVolume& v : whole.volumes)
      if (InFolder(v.file, k, n)) m.volumes.push_back(v);
    for (const WrittenVolume& v : wrote)
      if (InFolder(v.file, k, n)) mine.push_back(v);
  }
  if (!CheckListing(k, n > 1 ? mine : wrote, why)) return false;
  const std::string& partial = partials_[k];
  const std::string manifest = Join(partial, kManifestFile);
  if (!WriteNewFile(manifest, EncodeManifest(m), why)) {
    *why = "cannot write the manifest " + manifest + ": " + *why;
    return false;
  }
  if (!SyncFolder(partial, why)) {
    *why = "cannot sync " + partial + ": " + *why;
    return false;
  }
  return true;
}

bool GenerationWriter::RenameAll(std::string* why) {
  for (size_t k = 0; k < dirs_.size(); ++k) {
    const std::string final_name = Join(dirs_[k], id_);
    if (RenameFolder(partials_[k], final_name, why)) continue;
    *why = "cannot rename " + partials_[k] + " to " + final_name + ": " + *why;
    // The folders already renamed go back, so that no folder holds a
    // generation the others lack. One that cannot leaves the generation
    // incomplete, with its .partial folders kept as the trace by which
    // the next backup knows it for its own and removes it.
    for (size_t j = 0; j < k; ++j) {
      std::string reason;
      if (!RenameFolder(Join(dirs_[j], id_), partials_[j], &reason)) {
        *why += "; generation " + id_ + " stays committed in " + dirs_[j] +
                " only, incomplete, and the next backup removes it (" + reason + ")";
        committed_ = true;
        return false;
      }
    }
    return false;
  }
  return true;
}

bool GenerationWriter::Commit(const Manifest& m, const std::vector<WrittenVolume>& wrote,
                              std::string* why) {
  if (!EachFolder(dirs_.size(), [&](size_t k, std::string* reason) {
        return StageFolder(k, m, wrote, reason);
      }, why))
    return false;
  if (!RenameAll(why)) return false;
  // From here the generation is in place, whatever follows.
  committed_ = true;
  return EachFolder(dirs_.size(), [this](size_t k, std::string* reason) {
    if (SyncFolder(dirs_[k], reason)) return true;
    *reason = "generation " + id_ + " is in place, but " + dirs_[k] +
              " could not be synced, so the rename may not survive a power cut: " + *reason;
    return false;
  }, why);
}

void GenerationWriter::Abandon() {
  for (const std::string& partial : partials_) {
    std::string why;
    if (!partial.empty() && StatOf(partial, true).type != FileStat::kMissing &&
        !EmptyAndRemove(partial, &why))
      ConsoleLine("warning: " + why);
  }
  prepared_ = false;
}

namespace {

// Moves a generation out of the set's view, to DIR/.ID.removing: a
// folder by one rename, a set in today's layout by moving its volumes
// into a new folder of that name.
bool Retire(const std::string& dir, const std::string& name, const Generation& g,
            const std::string& removing, std::string* why) {
  if (g.kind == Generation::kLegacy) {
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
    return true;
  }
  if (!IsOwnFolder(g.folder)) {
    *why = g.folder + " is not a folder of this user's; it is left in place";
    return false;
  }
  if (!RenameFolder(g.folder, removing, why)) {
    *why = "cannot rename " + g.folder + " for removal: " + *why;
    return false;
  }
  return true;
}

bool SyncSetFolder(const std::string& dir, std::string* why) {
  if (SyncFolder(dir, why)) return true;
  *why = "cannot sync " + dir + ": " + *why;
  return false;
}

}  // namespace

std::vector<size_t> ChooseRemovals(const std::vector<const Generation*>& oldest_first,
                                   const Retention& r) {
  std::vector<size_t> out;
  const size_t n = oldest_first.size();
  if ((r.keep < 1 && r.within == 0) || n < 2) return out;
  const size_t beyond_keep = r.keep < 1 ? n : (n > static_cast<size_t>(r.keep)
                                                   ? n - static_cast<size_t>(r.keep)
                                                   : 0);
  bool complete_kept = false;
  for (size_t i = 0; i + 1 < n; ++i) {
    const Generation& g = *oldest_first[i];
    const bool by_count = i < beyond_keep;
    const bool by_age = r.within == 0 ||
                        (g.created != 0 && g.created <= r.now && r.now - g.created >= r.within);
    if (by_count && by_age)
      out.push_back(i);
    else
      complete_kept = complete_kept || g.complete;
  }
  complete_kept = complete_kept || oldest_first[n - 1]->complete;
  if (!complete_kept) {
    // Every complete one would go: the newest of them stays.
    for (size_t k = out.size(); k-- > 0;)
      if (oldest_first[out[k]]->complete) {
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
  }
  return out;
}

std::string DurationText(uint64_t seconds) {
  struct Unit {
    uint64_t seconds;
    const char* name;
  };
  static const Unit kUnits[] = {{365 * 86400, "year"}, {30 * 86400, "month"},
                                {7 * 86400, "week"},   {86400, "day"},
                                {3600, "hour"},        {60, "minute"}};
  for (const Unit& u : kUnits)
    if (seconds >= 2 * u.seconds) return std::to_string(seconds / u.seconds) + " " + u.name + "s";
  if (seconds >= 60) return "1 minute";
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

namespace {

std::string RetentionReason(const Retention& r) {
  std::string out;
  if (r.keep > 0) out = "--keep " + std::to_string(r.keep);
  if (r.within > 0) {
    const uint64_t week = 7 * 86400, day = 86400, hour = 3600;
    const uint64_t unit = r.within % week == 0 ? week : r.within % day == 0 ? day : hour;
    const uint64_t n = r.within / unit;
    const char* name = unit == week ? " week" : unit == day ? " day" : " hour";
    out += (out.empty() ? "" : ", ") + std::string("older than ") + std::to_string(n) + name +
           (n == 1 ? "" : "s");
  }
  return out;
}

}  // namespace

bool RemoveOldGenerations(const std::string& dir, const std::string& name,
                          const Retention& r, std::vector<std::string>* notes,
                          std::string* why) {
  std::vector<Generation> all;
  if (!ScanGenerations(dir, &all, why)) return false;
  // Only what has a place in the order counts: a generation whose
  // manifest cannot be read (damaged, or the read failed) might be the
  // newest, so it is neither counted nor removed.
  std::vector<const Generation*> mine;
  for (const Generation& g : all)
    if (IsOfSet(g, name) && (g.kind == Generation::kLegacy || g.has_manifest))
      mine.push_back(&g);
  for (size_t i : ChooseRemovals(mine, r)) {
    const Generation& g = *mine[i];
    const std::string removing = Join(dir, "." + g.id + kRemovingSuffix);
    // Renamed and synced before it is emptied: a kill on the way leaves a
    // leftover, never a generation half there.
    if (!Retire(dir, name, g, removing, why) || !SyncSetFolder(dir, why) ||
        !EmptyAndRemove(removing, why) || !SyncSetFolder(dir, why))
      return false;
    notes->push_back("removed generation " + g.id + " (" + RetentionReason(r) + ")");
  }
  return true;
}

bool RemoveOldGenerations(const std::string& dir, const std::string& name, int keep,
                          std::vector<std::string>* notes, std::string* why) {
  Retention r;
  r.keep = keep;
  return RemoveOldGenerations(dir, name, r, notes, why);
}

namespace {

// A leftover no set can claim: empty, or holding only an owner file that
// names no set (a run killed as it made the folder).
bool Unclaimed(const std::string& folder) {
  std::vector<FolderEntry> entries;
  std::string why;
  if (!CurrentHostOs()->ListFolder(folder, &entries, &why)) return false;
  for (const FolderEntry& e : entries)
    if (e.name != kOwnerFile || !OwnerOf(folder).empty()) return false;
  return true;
}

// Removes one leftover when it is this set's (or no set's); true when it
// is gone.
bool RemoveOneLeftover(const std::string& dir, const std::string& name, const Generation& g,
                       std::vector<std::string>* notes) {
  if (!IsOwnFolder(g.folder)) {
    // Never read as ours nor removed; said, so that the operator can.
    notes->push_back("warning: left " + Join(dir, g.entry) +
                     " in place: it is not a folder of this user's (a link, or "
                     "another user's)");
    return false;
  }
  if (g.name != name && !Unclaimed(g.folder)) return false;
  std::string why;
  if (!FinishRemoving(dir, g, name, &why)) {
    ConsoleLine("warning: " + why);
    return false;
  }
  notes->push_back("removed " + Join(dir, g.entry) + ", left by a run that did not finish");
  return true;
}

}  // namespace

void RemoveLeftovers(const std::string& dir, const std::string& name,
                     std::vector<Generation>* scan, std::vector<std::string>* notes) {
  bool removed = false;
  std::vector<Generation> kept;
  for (Generation& g : *scan) {
    if (IsLeftover(g) && RemoveOneLeftover(dir, name, g, notes)) {
      removed = true;
      continue;
    }
    kept.push_back(std::move(g));
  }
  scan->swap(kept);
  std::string why;
  if (removed && !SyncFolder(dir, &why))
    ConsoleLine("warning: cannot sync " + dir + ": " + why);
}

void RemoveLeftovers(const std::string& dir, const std::string& name,
                     std::vector<std::string>* notes) {
  std::vector<Generation> all;
  std::string why;
  if (ScanGenerations(dir, &all, &why)) RemoveLeftovers(dir, name, &all, notes);
}

namespace {

std::string JoinList(const std::vector<std::string>& dirs) {
  std::string out;
  for (const std::string& d : dirs) out += (out.empty() ? "" : ",") + d;
  return out;
}

// One committed generation as the folders of a set hold it: its copy in
// each folder, null where there is none.
using Copies = std::vector<const Generation*>;

// Why a generation held as `copies` in `dirs` is not complete; "" when it is.
std::string MergedProblem(const std::vector<std::string>& dirs, const Copies& copies) {
  const size_t n = dirs.size();
  const Generation* first = nullptr;
  for (const Generation* c : copies) first = first ? first : c;
  std::string lacking;
  for (size_t k = 0; k < n; ++k)
    if (!copies[k]) lacking += (lacking.empty() ? "" : ", ") + dirs[k];
  if (!lacking.empty())
    return "it is not committed in " + lacking +
           " (a run stopped between its folders, or a folder of another set)";
  for (size_t k = 0; k < n; ++k) {
    const Generation& c = *copies[k];
    if (!c.complete) return "in " + dirs[k] + ": " + c.problem;
    const Manifest& m = c.manifest;
    if (m.folders != n || m.folder != k)
      return "its manifest in " + dirs[k] + " is of folder " + std::to_string(m.folder) +
             " of " + std::to_string(m.folders) + ", not of folder " + std::to_string(k) +
             " of " + std::to_string(n);
    const Manifest& f = first->manifest;
    if (m.backup_id != f.backup_id || m.name != f.name || m.stripes != f.stripes ||
        m.digest != f.digest || m.bytes != f.bytes || m.record_size != f.record_size)
      return "its manifests in " + dirs[0] + " and " + dirs[k] + " disagree";
  }
  return std::string();
}

// The generation that `copies` make together: complete only when every
// folder's copy is and all agree.
Generation Merge(const std::vector<std::string>& dirs, const Copies& copies) {
  const Generation* first = nullptr;
  for (const Generation* c : copies) first = first ? first : c;
  Generation g = *first;
  g.size = 0;
  g.volumes = 0;
  g.folders.assign(dirs.size(), std::string());
  g.manifest.volumes.clear();
  for (size_t k = 0; k < dirs.size(); ++k) {
    const Generation* c = copies[k];
    if (!c) continue;
    g.folders[k] = c->folder;
    g.size += c->size;
    g.volumes += c->volumes;
    g.has_manifest = g.has_manifest && c->has_manifest;
    if (!c->has_manifest) continue;
    g.manifest.sequence = std::max(g.manifest.sequence, c->manifest.sequence);
    for (const ManifestVolume& v : c->manifest.volumes) g.manifest.volumes.push_back(v);
  }
  g.problem = MergedProblem(dirs, copies);
  g.complete = g.problem.empty();
  return g;
}

// The committed generations of every folder, by id.
std::map<std::string, Copies> CopiesById(const std::vector<std::vector<Generation>>& per) {
  std::map<std::string, Copies> by_id;
  for (size_t k = 0; k < per.size(); ++k)
    for (const Generation& g : per[k]) {
      if (g.kind != Generation::kCommitted) continue;
      Copies& c = by_id[g.id];
      c.resize(per.size(), nullptr);
      c[k] = &g;
    }
  return by_id;
}

void MergeScans(const std::vector<std::string>& dirs,
                const std::vector<std::vector<Generation>>& per,
                std::vector<Generation>* out) {
  out->clear();
  std::vector<Generation> committed;
  for (const auto& entry : CopiesById(per)) committed.push_back(Merge(dirs, entry.second));
  std::stable_sort(committed.begin(), committed.end(),
                   [](const Generation& a, const Generation& b) {
                     const uint64_t sa = a.has_manifest ? a.manifest.sequence : 0;
                     const uint64_t sb = b.has_manifest ? b.manifest.sequence : 0;
                     return sa != sb ? sa < sb : a.id < b.id;
                   });
  // A set in today's layout is one folder's alone: shown, never read as
  // this set.
  for (size_t k = 0; k < per.size(); ++k)
    for (const Generation& g : per[k])
      if (g.kind == Generation::kLegacy) {
        out->push_back(g);
        out->back().complete = false;
        out->back().problem = "volumes directly in " + dirs[k] + ", a set of that folder alone";
      }
  for (Generation& g : committed) out->push_back(std::move(g));
  for (const auto& scan : per)
    for (const Generation& g : scan)
      if (IsLeftover(g)) out->push_back(g);
}

bool ScanEach(const std::vector<std::string>& dirs, std::vector<std::vector<Generation>>* per,
              std::string* why) {
  per->assign(dirs.size(), {});
  for (size_t k = 0; k < dirs.size(); ++k)
    if (!ScanGenerations(dirs[k], &(*per)[k], why)) return false;
  return true;
}

// Whether folder k holds generation `id`'s .partial or .removing folder of
// the set `name`: the trace a run of this set leaves when it stops
// between its folders.
bool HasTrace(const std::vector<Generation>& scan, const std::string& id,
              const std::string& name) {
  for (const Generation& g : scan)
    if (IsLeftover(g) && g.id == id && g.name == name && IsOwnFolder(g.folder)) return true;
  return false;
}

// Renames each copy to .ID.removing (syncing each folder) before any is
// emptied, so that a kill on the way leaves leftovers and copies that are
// incomplete, never one that reads as whole.
bool RetireCopies(const std::vector<std::string>& dirs, const std::string& name,
                  const Copies& copies, std::string* why) {
  std::vector<std::string> removing(dirs.size());
  for (size_t k = 0; k < dirs.size(); ++k) {
    if (!copies[k]) continue;
    removing[k] = Join(dirs[k], "." + copies[k]->id + kRemovingSuffix);
    if (!Retire(dirs[k], name, *copies[k], removing[k], why) ||
        !SyncSetFolder(dirs[k], why))
      return false;
  }
  for (size_t k = 0; k < dirs.size(); ++k)
    if (!removing[k].empty() &&
        (!EmptyAndRemove(removing[k], why) || !SyncSetFolder(dirs[k], why)))
      return false;
  return true;
}

// A generation of this set committed in some folders only, each copy a
// folder of ours whose manifest places it where it is, and the others
// holding its leftover: a run of this set that stopped between folders.
bool HalfCommittedOfOurs(const std::vector<std::string>& dirs, const std::string& name,
                         const std::vector<std::vector<Generation>>& per, const std::string& id,
                         const Copies& copies) {
  bool lacking = false;
  for (size_t k = 0; k < dirs.size(); ++k) {
    const Generation* c = copies[k];
    if (!c) {
      lacking = true;
      if (!HasTrace(per[k], id, name)) return false;
    } else if (!c->has_manifest || c->manifest.name != name ||
               c->manifest.folders != dirs.size() || c->manifest.folder != k ||
               !IsOwnFolder(c->folder)) {
      return false;
    }
  }
  return lacking;
}

void RemoveHalfCommitted(const std::vector<std::string>& dirs, const std::string& name,
                         const std::vector<std::vector<Generation>>& per,
                         std::vector<std::string>* notes) {
  for (const auto& entry : CopiesById(per)) {
    if (!HalfCommittedOfOurs(dirs, name, per, entry.first, entry.second)) continue;
    std::string why;
    if (RetireCopies(dirs, name, entry.second, &why))
      notes->push_back("removed generation " + entry.first + ", committed in only some of " +
                       JoinList(dirs) + " by a run that did not finish");
    else
      ConsoleLine("warning: " + why);
  }
}

}  // namespace

bool ScanFolders(const std::vector<std::string>& dirs, std::vector<Generation>* out,
                 std::string* why) {
  if (dirs.size() == 1) {
    if (!ScanGenerations(dirs[0], out, why)) return false;
    MarkSpreadParts(out);
    return true;
  }
  std::vector<std::vector<Generation>> per;
  if (!ScanEach(dirs, &per, why)) return false;
  MergeScans(dirs, per, out);
  return true;
}

bool ScanForBackup(const std::vector<std::string>& dirs, const std::string& name,
                   std::vector<Generation>* scan, std::vector<std::string>* notes,
                   std::string* why) {
  if (dirs.size() == 1) return ScanForBackup(dirs[0], name, scan, notes, why);
  std::vector<std::vector<Generation>> per;
  if (!ScanEach(dirs, &per, why)) return false;
  RemoveHalfCommitted(dirs, name, per, notes);
  for (size_t k = 0; k < dirs.size(); ++k)
    if (!ScanForBackup(dirs[k], name, &per[k], notes, why)) return false;
  MergeScans(dirs, per, scan);
  return true;
}

bool ChooseGeneration(const std::vector<std::string>& dirs, const std::string& name,
                      const std::string& id, Generation* out,
                      std::vector<std::string>* notes, std::string* why) {
  if (dirs.size() == 1) return ChooseGeneration(dirs[0], name, id, out, notes, why);
  std::vector<Generation> all;
  if (!ScanFolders(dirs, &all, why)) return false;
  for (const Generation& g : all)
    if (IsLeftover(g) && (g.name.empty() || SameSet(g, name)))
      notes->push_back("note: " + g.folder + " is " + g.problem);
  // Only generations committed in these folders are candidates.
  std::vector<Generation> mine;
  for (const Generation& g : all)
    if (g.kind == Generation::kCommitted) mine.push_back(g);
  const std::string label = JoinList(dirs);
  return id.empty() ? ChooseNewest(label, name, mine, out, notes, why)
                    : ChooseById(label, name, id, mine, out, notes, why);
}

bool RemoveOldGenerations(const std::vector<std::string>& dirs, const std::string& name,
                          const Retention& r, std::vector<std::string>* notes,
                          std::string* why) {
  if (dirs.size() == 1) return RemoveOldGenerations(dirs[0], name, r, notes, why);
  std::vector<std::vector<Generation>> per;
  if (!ScanEach(dirs, &per, why)) return false;
  const std::map<std::string, Copies> by_id = CopiesById(per);
  std::vector<Generation> all;
  MergeScans(dirs, per, &all);
  // As in one folder, only what has a place in the order counts.
  std::vector<const Generation*> mine;
  for (const Generation& g : all)
    if (g.kind == Generation::kCommitted && g.name == name && g.has_manifest)
      mine.push_back(&g);
  const std::vector<size_t> drop = ChooseRemovals(mine, r);
  // A generation is complete only when every folder holds it: one of the
  // kept must be, or nothing goes.
  std::vector<bool> goes(mine.size(), false);
  for (size_t i : drop) goes[i] = true;
  bool kept_complete = false;
  for (size_t i = 0; i < mine.size(); ++i)
    kept_complete = kept_complete || (!goes[i] && mine[i]->complete);
  if (!drop.empty() && !kept_complete) {
    *why = "no generation kept is complete in every folder, so none older is removed";
    return false;
  }
  for (size_t i : drop) {
    const Generation& g = *mine[i];
    if (!RetireCopies(dirs, name, by_id.at(g.id), why)) return false;
    notes->push_back("removed generation " + g.id + " from " + JoinList(dirs) + " (" +
                     RetentionReason(r) + ")");
  }
  return true;
}

namespace {

std::string J(const std::string& s) { return JsonString(s); }
std::string JOpt(bool have, const std::string& s) { return have ? J(s) : "null"; }

std::string StateOf(const Generation& g) {
  if (g.kind == Generation::kPartial) return "partial";
  if (g.kind == Generation::kRemoving) return "removing";
  return g.complete ? "complete" : "incomplete";
}

// A .partial whose set is locked is a backup that is running: said so.
void MarkRunning(std::vector<Generation>* all) {
  for (Generation& g : *all) {
    if (g.kind != Generation::kPartial || g.name.empty()) continue;
    FileLock probe;
    std::string holder, reason;
    if (probe.Take(Join(ParentOf(g.folder), g.name + ".lock"), "orvhost pid " +
                       std::to_string(ProcessId()) + ", list", &holder, &reason) ==
        FileLock::kBusy)
      g.problem = "being written by " + (holder.empty() ? std::string("another orvhost")
                                                        : holder);
  }
}

// A generation's age in words: "2 days ago", or "in the future" for a
// time past the clock's.
std::string AgeWords(uint64_t created, uint64_t now) {
  if (created > now) return "in the future";
  return DurationText(now - created) + " ago";
}

// Seconds since `created`, negative for a time past the clock's.
std::string AgeSeconds(uint64_t created, uint64_t now) {
  return created > now ? "-" + std::to_string(created - now) : std::to_string(now - created);
}

std::string ListEntryJson(const Generation& g, uint64_t now) {
  const std::string created = IsoTime(g.created);
  return "{\"id\":" + J(g.id) + ",\"kind\":" + J(KindName(g.kind)) +
         ",\"state\":" + J(StateOf(g)) +
         ",\"complete\":" + (g.complete ? "true" : "false") +
         ",\"leftover\":" + (IsLeftover(g) ? "true" : "false") +
         ",\"path\":" + J(g.folder) +
         ",\"name\":" + JOpt(!g.name.empty(), g.name) +
         ",\"created\":" + JOpt(g.created && !created.empty(), created) +
         ",\"created_unix\":" + (g.created ? std::to_string(g.created) : "null") +
         ",\"age_seconds\":" + (g.created ? AgeSeconds(g.created, now) : "null") +
         ",\"age\":" + JOpt(g.created != 0, AgeWords(g.created, now)) +
         ",\"size\":" + std::to_string(g.size) +
         ",\"stripes\":" + (g.stripes ? std::to_string(g.stripes) : "null") +
         ",\"volumes\":" + std::to_string(g.volumes) +
         ",\"bytes\":" + (g.bytes_known ? std::to_string(g.bytes) : "null") +
         ",\"digest\":" + JOpt(!g.digest.empty(), g.digest) + ",\"backup_id\":" +
         JOpt(g.has_manifest, g.has_manifest ? Hex64(g.manifest.backup_id) : "") +
         ",\"sequence\":" +
         (g.has_manifest ? std::to_string(g.manifest.sequence) : "null") +
         ",\"problem\":" + JOpt(!g.problem.empty(), g.problem) + "}";
}

std::string ListJson(const std::string& dir, const std::vector<const Generation*>& order,
                     bool ok, const std::string& why, uint64_t now) {
  std::string out = "{\"version\":1,\"dir\":" + J(dir) +
                    ",\"ok\":" + (ok ? "true" : "false") +
                    ",\"error\":" + JOpt(!ok, why) + ",\"generations\":[";
  for (size_t i = 0; i < order.size(); ++i)
    out += std::string(i ? "," : "") + ListEntryJson(*order[i], now);
  return out + "]}\n";
}

std::string ListEntryText(const Generation& g, uint64_t now) {
  const std::string created = IsoTime(g.created);
  std::string line =
      (g.entry.empty() || g.kind == Generation::kCommitted ? g.id : g.entry) + "  " +
      StateOf(g);
  if (g.created) line += "  " + created + " (" + AgeWords(g.created, now) + ")";
  if (!g.name.empty()) line += "  set " + inspect::Printable(g.name);
  if (g.kind == Generation::kLegacy) line += " (volumes directly in the folder)";
  if (g.stripes)
    line += ", " + std::to_string(g.stripes) + (g.stripes == 1 ? " stripe" : " stripes");
  line += ", " + std::to_string(g.volumes) + (g.volumes == 1 ? " volume" : " volumes") +
          " of " + std::to_string(g.size) + " bytes";
  if (g.bytes_known)
    line += ", " + std::to_string(g.bytes) + " bytes of data (" + HumanBytes(g.bytes) + ")";
  if (!g.digest.empty()) line += ", stream digest " + g.digest;
  line += "\n";
  if (!g.problem.empty()) line += "  " + inspect::Printable(g.problem) + "\n";
  return line;
}

// The order both listings show: generations newest first (the scan has
// them oldest first), then what unfinished runs left.
std::vector<const Generation*> ListOrder(const std::vector<Generation>& all) {
  std::vector<const Generation*> order;
  for (size_t i = all.size(); i-- > 0;)
    if (!IsLeftover(all[i])) order.push_back(&all[i]);
  for (const Generation& g : all)
    if (IsLeftover(g)) order.push_back(&g);
  return order;
}

std::string ListText(const std::string& dir, const std::vector<const Generation*>& order,
                     uint64_t now) {
  std::string out = order.empty() ? "no generations in " + dir + "\n"
                                  : "generations in " + dir + ", newest first:\n";
  for (const Generation* g : order) out += ListEntryText(*g, now);
  return out;
}

uint64_t WallSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

int RunList(const std::string& dir, bool json) {
  std::vector<Generation> all;
  std::string why;
  const std::vector<std::string> dirs = SplitFolders(dir);
  const bool ok = CheckFolders(dirs, &why) && ScanFolders(dirs, &all, &why);
  MarkRunning(&all);
  const std::vector<const Generation*> order = ListOrder(all);
  const uint64_t now = WallSeconds();
  std::string out;
  if (json)
    out = ListJson(dir, order, ok, why, now);
  else if (ok)
    out = ListText(dir, order, now);
  if (!ok) ConsoleLine(why);
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kExitFatal;
  return ok ? kExitOk : kExitFatal;
}

bool RemoveOldGenerations(const std::vector<std::string>& dirs, const std::string& name,
                          int keep, std::vector<std::string>* notes, std::string* why) {
  Retention r;
  r.keep = keep;
  return RemoveOldGenerations(dirs, name, r, notes, why);
}

}  // namespace orvhost
