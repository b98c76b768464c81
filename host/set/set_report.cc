#include "set/set_report.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "console/console.h"
#include "console/escape.h"
#include "binding/devices.h"
#include "set/generation_id.h"
#include "binding/job.h"
#include "console/progress.h"
#include "set/set_report_model.h"
#include "set/volume_file.h"
#include "set/naming.h"

namespace fs = std::filesystem;

namespace orvhost {
using namespace inspect;

static_assert(kMaxStreamStripes == static_cast<uint32_t>(kMaxStripes),
              "a stream header may hold as many stripes as a backup makes");

namespace {

// "stripe 3 is missing", "stripes 3 to 7 are missing": one line however
// many numbers a gap spans.
std::string StripeGap(long long from, long long to) {
  if (from == to) return "stripe " + std::to_string(from) + " is missing";
  return "stripes " + std::to_string(from) + " to " + std::to_string(to) +
         " are missing";
}

int Number(const VolumeFile& v) { return v.named ? v.name_volume : v.volume; }

// The numbering of the stripe's volume `v`, after `prev`: a number that
// stands twice or that no volume has (false: `v` cannot stand there), or
// a gap before it (*run ends). *expect is the number that comes next.
bool CheckNumber(StripeReport* s, const VolumeFile* prev, const VolumeFile& v,
                 long long* expect, bool* run) {
  Problems& p = s->problems;
  const int n = Number(v);
  bool sound = true;
  // A file name may claim volume 300000000: a gap is one line.
  if (prev && Number(*prev) == n) {
    p.push_back({kDamaged, prev->file + " and " + v.file +
                               " both stand as volume " + std::to_string(n)});
    sound = false;
  } else if (n < 1) {
    p.push_back({kDamaged, v.file + " carries volume number " +
                               std::to_string(n) + ", which no volume has"});
    sound = false;
  } else if (n > *expect) {
    p.push_back({kMissing, MissingText(s->base, s->stripe, *expect, n - 1)});
    *run = false;
  }
  if (n >= *expect) *expect = static_cast<long long>(n) + 1;
  return sound;
}

// A stripe ends at its first sound volume that ends with EOF, as the
// library reads it: files numbered after it are stale (a copy, or what an
// earlier, longer backup left), warned of and no part of the stripe.
void SplitStale(StripeReport* s) {
  for (size_t i = 0; i + 1 < s->volumes.size(); ++i) {
    const VolumeFile& v = *s->volumes[i];
    Problems p;
    JudgeVolume(v, s->stripe, Number(v), Position::kLast, &p);
    if (!p.empty() || v.trailer != VolumeFile::kEof) continue;
    s->stale.assign(s->volumes.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    s->volumes.end());
    s->volumes.resize(i + 1);
    for (const VolumeFile* x : s->stale)
      s->warnings.push_back(PastEndText(x->file, v.file) + " (no part of the backup)");
    return;
  }
}

// Numbering, labels, places and trailers; `whole` gets, per volume,
// whether it stands in an unbroken run of sound volumes from volume 1.
void CheckVolumes(StripeReport* s, std::vector<bool>* whole) {
  Problems& p = s->problems;
  long long expect = 1;
  bool run = true;
  const size_t count = s->volumes.size();
  for (size_t i = 0; i < count; ++i) {
    const VolumeFile& v = *s->volumes[i];
    const bool last = i + 1 == count;
    bool sound = CheckNumber(s, i ? s->volumes[i - 1] : nullptr, v, &expect, &run);
    const size_t before = p.size();
    JudgeVolume(v, s->stripe, Number(v),
                last ? Position::kLast : Position::kBeforeLast, &p);
    for (size_t k = before; k < p.size(); ++k)
      sound = sound && p[k].severity != kDamaged;
    if (!v.fill_note.empty())
      s->warnings.push_back(v.file + ": " + v.fill_note + " (the library reads past it)");
    if (!sound) s->bad.insert(&v);
    run = run && sound;
    whole->push_back(run);
  }
}

// Whether the `records` whole records of volume `v` are where `plan` (the
// stripe's header's capacity, a read's view) places them: all on it.
bool PlacedAsWritten(VolumePlanner* plan, const VolumeFile& v, uint64_t records,
                     uint32_t rs) {
  for (uint64_t k = 0; k < records; ++k)
    if (plan->Place(rs) != Number(v)) return false;
  return true;
}

// The first record of every volume after the first (which tells a volume
// of another backup) and whole records only; *records gets the data
// records of the stripe, exact when *counted stays true.
void CheckRecords(StripeReport* s, const std::vector<bool>& whole,
                  uint64_t* records, bool* counted) {
  const VolumeFile* v = nullptr;
  auto damage = [&](std::string text) {
    s->problems.push_back({kDamaged, std::move(text)});
    s->bad.insert(v);
  };
  const VolumeFile* first = s->volumes.front();
  const StreamHeader& h = *s->header;
  const uint64_t rs = h.record_size;
  uint64_t j = 0;  // records before the current volume, while counted
  bool counting = true;
  // Where the header's capacity puts each record, as a read plans it.
  VolumePlanner plan(h.capacity, false, 0);
  plan.Place(kHeaderSize);
  for (size_t i = 0; i < s->volumes.size(); ++i) {
    v = s->volumes[i];
    if (!v->readable || !v->is_volume) continue;
    const uint64_t head = v == first ? kHeaderSize : 0;
    if (v != first && v->has_stream_header) {
      damage(v->file + " begins a stripe (it holds a stream "
                                       "header) but stands as volume " +
                                       std::to_string(Number(*v)));
      counting = false;
      continue;
    }
    counting = counting && whole[i];
    DataRecord d;
    if (v->has_first_record) {
      RecordKind kind = PeekKind(v->first_record);
      if (kind == RecordKind::kData &&
          !DataRecordHeaderMatches(v->first_record, h.backup_id, &d)) {
        damage(OtherBackupText(v->file));
        counting = false;
      } else if (kind == RecordKind::kData &&
                 d.stripe != static_cast<uint32_t>(s->stripe)) {
        damage(v->file + " holds records of stripe " +
                                   std::to_string(d.stripe));
        counting = false;
      } else if (kind == RecordKind::kData && counting &&
                 d.seq != static_cast<uint64_t>(s->stripe) + j * h.stripes) {
        damage(v->file + " begins with stream record " +
                         std::to_string(d.seq) + " where record " +
                         std::to_string(static_cast<uint64_t>(s->stripe) +
                                        j * h.stripes) +
                         " belongs");
        counting = false;
      } else if (kind == RecordKind::kOther) {
        damage(v->file + ": its data does not begin with a "
                                         "record of this backup");
        counting = false;
      }
    }
    if (v->trailer == VolumeFile::kMissing) {
      counting = false;
      continue;
    }
    const uint64_t bytes = v->data_bytes - head;
    if (h.flags & kStreamCompact) {
      // Records of many lengths: the volumes' bytes do not count them.
      counting = false;
      continue;
    }
    if (counting && !PlacedAsWritten(&plan, *v, bytes / rs, static_cast<uint32_t>(rs))) {
      damage(v->file + " holds " + std::to_string(bytes / rs) + " records of " +
             std::to_string(rs) + " bytes, which do not fill volumes of " +
             std::to_string(h.capacity) + " bytes as the stream header's capacity says");
      counting = false;
    }
    if (bytes % rs != 0) {
      damage(v->file + " holds " + std::to_string(bytes % rs) +
                                 " bytes beyond whole records of " +
                                 std::to_string(rs));
      counting = false;
    }
    j += bytes / rs;
  }

  *records = j;
  *counted = counting;
}

// The end record at the end of the last volume, against the `j` records
// the volumes hold (exact when `counting`).
void CheckEnd(StripeReport* s, uint64_t j, bool counting) {
  Problems& p = s->problems;
  auto damage = [&](std::string text) {
    p.push_back({kDamaged, std::move(text)});
    s->bad.insert(s->volumes.back());
  };
  const VolumeFile* first = s->volumes.front();
  const StreamHeader& h = *s->header;
  const uint64_t rs = h.record_size;
  const VolumeFile* last = s->volumes.back();
  if (!last->readable || !last->is_volume ||
      last->trailer != VolumeFile::kEof || !last->trailer_ok)
    return;
  const uint64_t head = last == first ? kHeaderSize : 0;
  std::vector<uint8_t> rec;
  std::string why;
  DataRecord tail;
  if (last->data_bytes < head + rs) {
    s->interrupted = true;
  } else if (!ReadLastRecord(*last, h.record_size, &rec, &why)) {
    damage(last->file + " " + why);
    return;
  } else if (PeekKind(rec.data()) == RecordKind::kEnd) {
    if (!DecodeEnd(rec.data(), h.record_size, &s->end, &why)) {
      damage(last->file + ": " + why);
    } else if (s->end.backup_id != h.backup_id ||
               s->end.stripe != static_cast<uint32_t>(s->stripe)) {
      damage(last->file + ": its end record belongs to "
                                          "another backup or stripe");
    } else {
      s->ended = true;
      s->counted = counting;
      s->records = (h.flags & kStreamCompact) ? s->end.stripe_records : j - 1;
      if (counting && s->end.stripe_records != j - 1)
        damage(last->file + ": the end record counts " +
                                   std::to_string(s->end.stripe_records) +
                                   " records on this stripe, its volumes hold " +
                                   std::to_string(j - 1));
    }
  } else if (DataRecordHeaderMatches(rec.data(), h.backup_id, &tail)) {
    s->interrupted = true;
  } else {
    damage(last->file + ": its last record is no record of "
                                        "this backup");
  }
  if (s->interrupted)
    p.push_back({kMissing, "no end record: the backup was interrupted before "
                           "this stripe ended"});
}

// The stream inside the volumes: the header on volume 1, the first record
// of every volume (which tells a volume of another backup), whole records
// only, and the end record at the end of the last volume.
void CheckStream(StripeReport* s, const std::vector<bool>& whole) {
  Problems& p = s->problems;
  const VolumeFile* first = s->volumes.front();
  if (Number(*first) != 1 || !first->readable || !first->is_volume) return;
  if (!first->has_stream_header) {
    p.push_back({kDamaged, first->file + ": " +
                               (first->stream_problem.empty()
                                    ? "its data does not begin with an orvhost "
                                      "stream header (not an orvhost backup)"
                                    : first->stream_problem)});
    return;
  }
  const StreamHeader& h = first->stream;
  s->header = &h;
  if (h.stripe != static_cast<uint32_t>(s->stripe))
    p.push_back({kDamaged, first->file + " holds stripe " +
                               std::to_string(h.stripe) + " of its backup, not " +
                               std::to_string(s->stripe)});
  uint64_t j = 0;
  bool counting = true;
  CheckRecords(s, whole, &j, &counting);
  CheckEnd(s, j, counting);
}

// What holds the stripes of a set together: one backup, all its stripes,
// end records that agree with each other and with the header.
// The stripes the set lacks, from 0 to the count its header announces
// (or the highest found), as runs of missing stripes.
void CheckStripeCount(SetReport* set) {
  std::set<int> present;
  int top = -1;
  for (const StripeReport* s : set->stripes) {
    present.insert(s->stripe);
    top = std::max(top, s->stripe);
    if (s->header && !set->header) set->header = s->header;
  }
  if (set->header) set->expected = static_cast<int>(set->header->stripes);
  long long upper = std::max<long long>(set->expected, top + 1LL);
  long long gap = -1;
  for (long long i = 0; i <= upper; ++i) {
    bool absent = i < upper && !present.count(static_cast<int>(i));
    if (absent && gap < 0) gap = i;
    if (!absent && gap >= 0) {
      set->problems.push_back({kMissing, StripeGap(gap, i - 1)});
      gap = -1;
    }
  }
}

// Each stripe against the set's header and the first end record; returns
// that stripe (null when no stripe has its end record).
const StripeReport* CheckStripesAgree(SetReport* set) {
  Problems& p = set->problems;
  const StreamHeader* h = set->header;
  std::vector<int> interrupted;
  const StripeReport* ref = nullptr;
  for (const StripeReport* s : set->stripes) {
    const std::string who = "stripe " + std::to_string(s->stripe);
    if (s->stripe >= set->expected)
      p.push_back({kDamaged, who + " does not belong: the backup has " +
                                 std::to_string(set->expected) + " stripes"});
    if (s->header && s->header->backup_id != h->backup_id)
      p.push_back({kDamaged, who + " comes from another backup: its stripes "
                                   "come from different backups"});
    else if (s->header && (s->header->record_size != h->record_size ||
                           s->header->stripes != h->stripes ||
                           s->header->version != h->version))
      p.push_back({kDamaged, who + ": its stream header disagrees with the "
                                   "other stripes'"});
    if (s->interrupted) interrupted.push_back(s->stripe);
    if (!s->ended) continue;
    if (!ref) {
      ref = s;
    } else if (s->end.total_bytes != ref->end.total_bytes ||
               s->end.total_records != ref->end.total_records ||
               !std::equal(s->end.hash, s->end.hash + 16, ref->end.hash)) {
      p.push_back({kDamaged, who + ": its end record disagrees with stripe " +
                                 std::to_string(ref->stripe) + "'s"});
    }
  }
  if (!interrupted.empty()) {
    std::string list;
    for (int i : interrupted) list += (list.empty() ? "" : ", ") + std::to_string(i);
    p.push_back({kMissing, "the backup was interrupted: no end record on "
                           "stripe" + std::string(interrupted.size() > 1 ? "s " : " ") +
                           list});
  }
  return ref;
}

// The records of each stripe and the stream's bytes against what the end
// record `ref` and the header say.
void CheckTotals(SetReport* set, const StripeReport* ref) {
  Problems& p = set->problems;
  const StreamHeader* h = set->header;
  const uint64_t total = ref->end.total_records;
  const uint64_t n = h->stripes;
  for (const StripeReport* s : set->stripes) {
    if (!s->ended || !s->counted || s->stripe < 0) continue;
    const uint64_t i = static_cast<uint64_t>(s->stripe);
    const uint64_t want = StripeRecords(total, n, i);
    if (s->records != want)
      p.push_back({kDamaged, "stripe " + std::to_string(i) + " holds " +
                                 std::to_string(s->records) +
                                 " records, where a stream of " +
                                 std::to_string(total) + " puts " +
                                 std::to_string(want)});
  }
  if (h->input_size != kUnknownSize && ref->end.total_bytes != h->input_size)
    p.push_back({kDamaged, "the stream holds " +
                               std::to_string(ref->end.total_bytes) +
                               " bytes, its header announced " +
                               std::to_string(h->input_size)});
}

void CheckSet(SetReport* set) {
  CheckStripeCount(set);
  if (!set->header) return;
  const StripeReport* ref = CheckStripesAgree(set);
  if (!ref) return;
  set->end = &ref->end;
  CheckTotals(set, ref);
}

void Summarise(SetReport* set) {
  set->status = Worst(set->problems);
  for (const StripeReport* s : set->stripes)
    set->status = std::max(set->status, Worst(s->problems));
  if (set->status == kFine) return;
  for (const Problem& x : set->problems)
    if (x.severity == set->status) {
      set->reason = x.text;
      return;
    }
  for (const StripeReport* s : set->stripes)
    for (const Problem& x : s->problems)
      if (x.severity == set->status) {
        set->reason = "stripe " + std::to_string(s->stripe) + ": " + x.text;
        return;
      }
}

bool Before(const VolumeFile& a, const VolumeFile& b) {
  std::string da = a.path.parent_path().u8string();
  std::string db = b.path.parent_path().u8string();
  return std::make_tuple(da, !a.named, a.base, a.named ? a.name_stripe : a.stripe,
                         Number(a), a.file) <
         std::make_tuple(db, !b.named, b.base, b.named ? b.name_stripe : b.stripe,
                         Number(b), b.file);
}

// The volume files in a folder; false with the reason in *why when it
// cannot be read.
bool VolumesIn(const fs::path& dir, std::vector<fs::path>* found,
               std::vector<fs::path>* generations, std::vector<std::string>* strays,
               std::string* why) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string leaf = it->path().filename().u8string();
    std::string base;
    int s = 0, v = 0;
    if (ParseVolumeFileName(leaf, &base, &s, &v)) {
      found->push_back(it->path());
      continue;
    }
    if (strays && IsStrayVolumeName(leaf)) {
      strays->push_back(StrayText(leaf));
      continue;
    }
    std::error_code st;
    if (!generations || it->is_symlink(st) || !it->is_directory(st)) continue;
    std::string inner = leaf;
    if (inner.size() > 1 && inner[0] == '.') {
      for (const char* tail : {".partial", ".removing"}) {
        const size_t n = std::char_traits<char>::length(tail);
        if (inner.size() > n + 1 && inner.compare(inner.size() - n, n, tail) == 0)
          inner = inner.substr(1, inner.size() - n - 1);
      }
    }
    if (IsGenerationId(inner) || (leaf != inner && inner.rfind("legacy-", 0) == 0))
      generations->push_back(it->path());
  }
  if (ec) *why = ec.message();
  return !ec;
}

// The bytes of the regular files under `dir`, links not followed; what
// cannot be read counts nothing.
uint64_t BytesUnder(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (it->is_regular_file(st) && !it->is_symlink(st)) {
      const uintmax_t n = it->file_size(st);
      if (!st) total += n;
    }
  }
  return total;
}

// Looks at the paths; what cannot be looked at goes into r->errors. A
// folder's generations are looked at with it.
void Collect(const std::vector<std::string>& paths, Report* r) {
  std::vector<fs::path> found;
  for (const std::string& p : paths) {
    fs::path path(p);
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
      r->errors.push_back(p + ": " +
                          (ec ? ec.message() : std::string("no such file or directory")));
      continue;
    }
    if (!fs::is_directory(st)) {
      found.push_back(path);
      r->named.insert(path.lexically_normal().u8string());
      continue;
    }
    std::vector<fs::path> generations;
    std::string why;
    if (!VolumesIn(path, &found, &generations, &r->strays, &why))
      r->errors.push_back(p + ": cannot read the folder: " + why);
    std::sort(generations.begin(), generations.end());
    for (const fs::path& g : generations) {
      const std::string leaf = g.filename().u8string();
      r->generation[g.u8string()] = leaf;
      if (leaf[0] == '.') {
        r->leftover.insert(g.u8string());
        r->leftovers.push_back({g.u8string(), leaf, BytesUnder(g)});
      }
      if (!VolumesIn(g, &found, nullptr, &r->strays, &why))
        r->errors.push_back(g.u8string() + ": cannot read the folder: " + why);
    }
  }
  std::set<std::string> seen;
  for (const fs::path& p : found)
    if (seen.insert(p.lexically_normal().u8string()).second)
      r->files.push_back(ReadVolumeFile(p));
  std::sort(r->files.begin(), r->files.end(), Before);
}

// Where the stripes of a folder `dir` form a set: the folder itself, or,
// for a set spread over several folders, the generation's name alone (the
// same in each folder), or "" for the folders themselves.
std::string SetPlace(const Report& r, const std::string& dir) {
  if (!r.spread) return dir;
  auto gen = r.generation.find(dir);
  return gen == r.generation.end() ? std::string() : gen->second;
}

void Analyse(Report* r) {
  std::map<std::tuple<std::string, std::string, int>, StripeReport> by_stripe;
  for (const VolumeFile& v : r->files) {
    if (!v.named && (!v.readable || !v.is_volume || !v.serial_ok)) {
      r->others.push_back(&v);
      continue;
    }
    std::string dir = v.path.parent_path().u8string();
    auto key = std::make_tuple(dir, v.named ? v.base : std::string(),
                               v.named ? v.name_stripe : v.stripe);
    StripeReport& s = by_stripe[key];
    s.dir = dir;
    s.base = std::get<1>(key);
    s.stripe = std::get<2>(key);
    s.volumes.push_back(&v);  // files are sorted: volume order
  }
  for (auto& [key, s] : by_stripe) {
    std::vector<bool> whole;
    SplitStale(&s);
    CheckVolumes(&s, &whole);
    CheckStream(&s, whole);
    r->stripes.push_back(std::move(s));
  }
  std::map<std::pair<std::string, std::string>, SetReport> by_set;
  for (const StripeReport& s : r->stripes) {
    SetReport& set = by_set[{SetPlace(*r, s.dir), s.base}];
    if (set.dir.empty()) set.dir = s.dir;
    set.base = s.base;
    set.stripes.push_back(&s);
    for (const auto* files : {&s.volumes, &s.stale})
      for (const VolumeFile* v : *files) {
        ++set.volumes;
        set.volume_bytes += v->size;
      }
  }
  r->status = r->others.empty() ? kFine : kDamaged;
  for (auto& [key, set] : by_set) {
    std::stable_sort(set.stripes.begin(), set.stripes.end(),
                     [](const StripeReport* a, const StripeReport* b) {
                       return a->stripe < b->stripe;
                     });
    CheckSet(&set);
    Summarise(&set);
    if (r->deep && set.status == kFine && set.header && set.end) {
      set.deep = true;
      std::string key_problem;
      set.deep_problem = ReadEveryRecord(set, r->keys, &key_problem);
      if (!key_problem.empty()) {
        set.deep = false;
        r->key_problems.push_back(set.dir + ": " + key_problem);
      }
      if (!set.deep_problem.empty()) {
        set.problems.push_back({kDamaged, set.deep_problem});
        Summarise(&set);
      }
    }
    if (!r->leftover.count(set.dir)) r->status = std::max(r->status, set.status);
    r->sets.push_back(std::move(set));
  }
  if (r->sets.empty() && r->others.empty() && r->errors.empty()) {
    r->status = kMissing;
    r->reason = "no volume files found";
  }
  r->ok = r->errors.empty() && r->status == kFine;
}

}  // namespace

void InspectSetFolder(const std::string& dir, const std::string& name,
                      FolderVerdict* out) {
  Report r;
  std::vector<fs::path> found;
  std::string why;
  *out = FolderVerdict();
  if (!VolumesIn(dir, &found, nullptr, nullptr, &why)) {
    out->reason = "cannot read the folder: " + why;
    return;
  }
  for (const fs::path& p : found) {
    std::string base;
    int s = 0, v = 0;
    if (ParseVolumeFileName(p.filename().u8string(), &base, &s, &v) &&
        SameSetName(base, name))
      r.files.push_back(ReadVolumeFile(p));
  }
  std::sort(r.files.begin(), r.files.end(), Before);
  Analyse(&r);
  for (const VolumeFile& v : r.files) out->size += v.size;
  out->volumes = static_cast<int>(r.files.size());
  for (const SetReport& set : r.sets) {
    if (!SameSetName(set.base, name)) continue;
    out->complete = set.status == kFine && r.others.empty();
    out->reason = set.reason;
    if (set.header) {
      out->created = set.header->created;
      out->stripes = static_cast<int>(set.header->stripes);
    }
    for (const StripeReport* s : set.stripes)
      if (s->ended) {
        out->has_digest = true;
        out->digest = HashHex(s->end.hash);
        out->bytes = s->end.total_bytes;
        break;
      }
    return;
  }
  out->reason = "no volume files of " + name + " found";
}

int RunInspect(const std::vector<std::string>& paths, const InspectOptions& opt) {
  Report r;
  r.volume_list = opt.volumes;
  r.deep = opt.deep;
  KeyFile keys;
  if (!opt.key_file.empty()) {
    std::string why;
    if (!keys.Load(opt.key_file, &why)) {
      ConsoleLine("inspect: key file " + Printable(opt.key_file) + " " + why);
      return kExitFatal;
    }
    r.keys = &keys;
  }
  std::vector<std::string> looked_at = paths;
  if (!opt.from.empty()) {
    looked_at = SplitFolders(opt.from);
    std::string why;
    if (!CheckFolders(looked_at, &why)) {
      ConsoleLine("--from " + Printable(opt.from) + ": " + why);
      return kExitFatal;
    }
    r.spread = looked_at.size() > 1;
  }
  Collect(looked_at, &r);
  const bool looked = r.errors.empty();
  for (const std::string& e : r.errors) ConsoleLine(Printable(e));
  Analyse(&r);
  std::string out;
  if (opt.json)
    PrintJson(r, &out);
  else
    PrintText(r, &out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kExitFatal;
  for (const std::string& k : r.key_problems) ConsoleLine("inspect: " + Printable(k));
  if (!looked || !r.key_problems.empty()) return kExitFatal;
  return r.ok ? kExitOk : kExitDiffers;
}

}  // namespace orvhost
