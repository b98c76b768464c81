/*
 * Inspects the volume files of striped tape backups and tells, as text or as one JSON document,
 * whether their sets are complete, incomplete or damaged. RunInspect has the paths read and sorted
 * into a Report, which Analyse then groups into stripes and the stripes into sets. A stripe is
 * checked first for its volumes and then for the stream inside them, and a set is checked only
 * once all stripes are done. Faults do not stop the run: they are gathered as problems with a
 * severity, and the worst one gives the verdict. The parts of a Report point into one another, so
 * the order of these steps matters.
 */
#include "set_report.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "console.h"
#include "devices.h"
#include "job.h"
#include "progress.h"
#include "volume_file.h"

namespace fs = std::filesystem;

namespace orvhost {

static_assert(kMaxStreamStripes == static_cast<uint32_t>(kMaxStripes),
              "a stream header may hold as many stripes as a backup makes");

namespace {

// The version of the JSON document; raised when a field changes meaning.
constexpr int kReportVersion = 1;

// What a problem does to a set: something is missing (the set is
// incomplete, as an interrupted backup leaves it) or something present is
// wrong (damaged). Damage weighs more.
enum Severity { kFine = 0, kMissing = 1, kDamaged = 2 };

const char* StatusName(Severity s) {
  return s == kFine ? "complete" : s == kMissing ? "incomplete" : "damaged";
}

struct Problem {
  Severity severity;
  std::string text;
};
using Problems = std::vector<Problem>;

// Relies on the order of the Severity values: the larger one weighs more. An empty list gives
// kFine.
Severity Worst(const Problems& p) {
  Severity w = kFine;
  for (const Problem& x : p) w = std::max(w, x.severity);
  return w;
}

// "volume 3 is missing", "volumes 3 to 7 are missing": one line however
// many numbers a gap spans (a file name may claim volume 300000000).
std::string Gap(const char* what, long long from, long long to) {
  // Callers pass from <= to; a reversed range would be printed as it stands.
  if (from == to)
    return std::string(what) + " " + std::to_string(from) + " is missing";
  return std::string(what) + "s " + std::to_string(from) + " to " +
         std::to_string(to) + " are missing";
}

// One stripe of one set. The pointers lead into Report::files, so they hold only while that vector
// is neither grown nor sorted. They do not point into the report itself, which may therefore be
// moved.
struct StripeReport {
  std::string dir;
  std::string base;  // NAME, or empty for files not named NAMEi.N
  int stripe = -1;
  std::vector<const VolumeFile*> volumes;  // in volume order
  Problems problems;
  const StreamHeader* header = nullptr;  // from its first volume
  bool ended = false;                    // its end record is there and sound
  StreamEnd end;
  bool interrupted = false;  // whole, but no end record
  bool counted = false;      // every volume whole: `records` is exact
  // The end record is not counted. The number means something only while `counted` is true.
  uint64_t records = 0;      // data records on its volumes
};

// The stripes of one folder that share a base name. `stripes` points into Report::stripes and may
// be filled only when that vector has its final size.
struct SetReport {
  std::string dir;
  std::string base;
  std::vector<const StripeReport*> stripes;
  const StreamHeader* header = nullptr;  // of its lowest stripe that has one
  // Stays 0 when no stripe has a readable stream header; the text output then leaves out the "of
  // N".
  int expected = 0;                      // stripes, from the stream header
  Problems problems;
  Severity status = kFine;
  std::string reason;  // the first of its worst problems
};

// The number in the file name goes before the one in the label, so a renamed file is judged by the
// place its name claims, and CheckVolumes then finds that its label disagrees.
int Number(const VolumeFile& v) { return v.named ? v.name_volume : v.volume; }

// The serial the library writes for a stripe and volume: "%.2d%.4d" cut
// to six characters.
std::string Serial(int stripe, int volume) {
  // Stripe 3, volume 12 gives "030012". Stripe 100, volume 1 gives "1000001", cut to "100000". The
  // two fields make at least six characters, so the cut never reads past the text.
  char text[32];
  std::snprintf(text, sizeof text, "%.2d%.4d", stripe, volume);
  return std::string(text, 6);
}

// Labels, order and trailers; `whole` gets, per volume, whether it stands
// in an unbroken run of sound volumes from volume 1.
void CheckVolumes(StripeReport* s, std::vector<bool>* whole) {
  Problems& p = s->problems;
  // The next volume number due. It is wider than int because a file name may claim the largest
  // int, and one more than that must still fit.
  long long expect = 1;
  // Once false it stays false, so a gap or an unsound volume also takes away the standing of the
  // volumes behind it.
  bool run = true;
  const VolumeFile* prev = nullptr;
  for (const VolumeFile* v : s->volumes) {
    const int n = Number(*v);
    const bool last = v == s->volumes.back();
    bool sound = true;
    // Comparing with the one before is enough, as the files come sorted by number. Only the second
    // of the pair is marked unsound.
    if (prev && Number(*prev) == n) {
      p.push_back({kDamaged, prev->file + " and " + v->file +
                                 " both stand as volume " + std::to_string(n)});
      sound = false;
    } else if (n < 1) {
      p.push_back({kDamaged, v->file + " carries volume number " +
                                 std::to_string(n) + ", which no volume has"});
      sound = false;
    } else if (n > expect) {
      p.push_back({kMissing, Gap("volume", expect, n - 1)});
      // The volume after a gap may be sound itself; only the run is broken, because the number of
      // records before it is unknown.
      run = false;
    }
    // A repeated or too low number must not move the expectation back. After volumes 1, 2, 2 the
    // next one due is still 3.
    if (n >= expect) expect = static_cast<long long>(n) + 1;
    prev = v;
    if (!v->readable) {
      p.push_back({kDamaged, v->file + " " + v->unreadable});
      sound = false;
    } else if (!v->is_volume) {
      p.push_back({kDamaged, v->file + ": not a volume file"});
      sound = false;
    } else {
      if (!v->labels_ok) {
        p.push_back({kDamaged, v->file + ": " + v->label_problem});
        sound = false;
      }
      // Compared as text, not as numbers: the cut serial of stripe 100, volume 1 is "100000",
      // which no longer holds both numbers, yet it is the right label for that place.
      if (v->serial_ok && v->serial != Serial(s->stripe, n)) {
        p.push_back({kDamaged, v->file + " carries stripe " +
                                   std::to_string(v->stripe) + " volume " +
                                   std::to_string(v->volume) +
                                   ": out of order"});
        sound = false;
      }
      // At most one trailer problem is reported per volume. The later cases rest on the earlier
      // ones: whether EOF or EOV fits the place is asked only of a trailer that is there and
      // undamaged.
      if (v->trailer == VolumeFile::kMissing) {
        p.push_back({kDamaged, v->file + " has no trailer: cut short"});
        sound = false;
      } else if (!v->trailer_ok) {
        p.push_back({kDamaged, v->file + ": " + TrailerName(v->trailer) +
                                   " trailer damaged"});
        sound = false;
      } else if (v->trailer == VolumeFile::kEof && !last) {
        p.push_back({kDamaged, v->file + " ends the stripe (EOF) before its "
                                         "last volume"});
        sound = false;
      } else if (v->trailer == VolumeFile::kEov && last) {
        // EOV promises another volume. If volume 2 is the last one found and ends so, volume 3 is
        // reported missing. The volume itself remains sound, since nothing in it is wrong.
        p.push_back({kMissing, Gap("volume", static_cast<long long>(n) + 1,
                                   static_cast<long long>(n) + 1) +
                                   " (" + v->file + " ends with EOV)"});
      }
    }
    run = run && sound;
    // Exactly one entry per volume, in the same order, because CheckStream looks it up by the
    // volume's index.
    whole->push_back(run);
  }
}

// The stream inside the volumes: the header on volume 1, the first record
// of every volume (which tells a volume of another backup), whole records
// only, and the end record at the end of the last volume.
void CheckStream(StripeReport* s, const std::vector<bool>& whole) {
  Problems& p = s->problems;
  // A stripe is created together with its first volume, so the list is not empty here.
  const VolumeFile* first = s->volumes.front();
  // Without a usable volume 1 there is no backup id or record size to check against. Nothing is
  // added here, as CheckVolumes has already reported the cause.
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
  // Points into the VolumeFile, not into a copy. It is set even if the stripe number below
  // disagrees, so that the set can still be compared.
  s->header = &h;
  if (h.stripe != static_cast<uint32_t>(s->stripe))
    p.push_back({kDamaged, first->file + " holds stripe " +
                               std::to_string(h.stripe) + " of its backup, not " +
                               std::to_string(s->stripe)});
  const uint64_t rs = h.record_size;
  uint64_t j = 0;  // records before the current volume, while counted
  // True while j is exact. Once lost it does not come back: the sequence check and the totals are
  // then left out, while the other checks go on.
  bool counting = true;
  for (size_t i = 0; i < s->volumes.size(); ++i) {
    const VolumeFile* v = s->volumes[i];
    // `counting` needs no change here: such a volume is already not whole, and neither is any
    // volume after it.
    if (!v->readable || !v->is_volume) continue;
    // The data of volume 1 starts with the stream header, which is no record and must not enter
    // the division below.
    const uint64_t head = v == first ? kHeaderSize : 0;
    if (v != first && v->has_stream_header) {
      p.push_back({kDamaged, v->file + " begins a stripe (it holds a stream "
                                       "header) but stands as volume " +
                                       std::to_string(Number(*v))});
      counting = false;
      continue;
    }
    counting = counting && whole[i];
    DataRecord d;
    if (v->has_first_record) {
      RecordKind kind = PeekKind(v->first_record);
      // The order of these cases matters: d is looked at only after the header has matched this
      // backup, and the sequence number only after the stripe is right. An end record passes all
      // of them, as it may be the first record on the last volume.
      if (kind == RecordKind::kData &&
          !DataRecordHeaderMatches(v->first_record, h.backup_id, &d)) {
        p.push_back({kDamaged, v->file + " belongs to another backup: its "
                                         "first record was not written by "
                                         "this one"});
        counting = false;
      } else if (kind == RecordKind::kData &&
                 d.stripe != static_cast<uint32_t>(s->stripe)) {
        p.push_back({kDamaged, v->file + " holds records of stripe " +
                                   std::to_string(d.stripe)});
        counting = false;
      } else if (kind == RecordKind::kData && counting &&
                 d.seq != static_cast<uint64_t>(s->stripe) + j * h.stripes) {
        // Records are dealt to the stripes in turn, so record j of a stripe has stream number
        // stripe + j * stripes. With 3 stripes, if volume 1 of stripe 1 holds 4 records (1, 4, 7,
        // 10), volume 2 must begin with 1 + 4 * 3 = 13.
        p.push_back({kDamaged,
                     v->file + " begins with stream record " +
                         std::to_string(d.seq) + " where record " +
                         std::to_string(static_cast<uint64_t>(s->stripe) +
                                        j * h.stripes) +
                         " belongs"});
        counting = false;
      } else if (kind == RecordKind::kOther) {
        p.push_back({kDamaged, v->file + ": its data does not begin with a "
                                         "record of this backup"});
        counting = false;
      }
    }
    // A file cut short has already been reported, and a partial record at its end is to be
    // expected, so the remainder is not checked.
    if (v->trailer == VolumeFile::kMissing) {
      counting = false;
      continue;
    }
    const uint64_t bytes = v->data_bytes - head;
    if (bytes % rs != 0) {
      p.push_back({kDamaged, v->file + " holds " + std::to_string(bytes % rs) +
                                 " bytes beyond whole records of " +
                                 std::to_string(rs)});
      counting = false;
    }
    // Counts the end record as well, which is taken off again below.
    j += bytes / rs;
  }

  const VolumeFile* last = s->volumes.back();
  // Only a stripe closed by a sound EOF trailer can be asked for its end record. In the other
  // cases CheckVolumes has already said what is wrong with the last volume.
  if (!last->readable || !last->is_volume ||
      last->trailer != VolumeFile::kEof || !last->trailer_ok)
    return;
  const uint64_t head = last == first ? kHeaderSize : 0;
  std::vector<uint8_t> rec;
  std::string why;
  DataRecord tail;
  // Not even one whole record on the last volume: the stream stopped before an end record was
  // written, and there is nothing to read.
  if (last->data_bytes < head + rs) {
    s->interrupted = true;
  } else if (!ReadLastRecord(*last, h.record_size, &rec, &why)) {
    p.push_back({kDamaged, last->file + " " + why});
    return;
  } else if (PeekKind(rec.data()) == RecordKind::kEnd) {
    if (!DecodeEnd(rec.data(), h.record_size, &s->end, &why)) {
      p.push_back({kDamaged, last->file + ": " + why});
    } else if (s->end.backup_id != h.backup_id ||
               s->end.stripe != static_cast<uint32_t>(s->stripe)) {
      p.push_back({kDamaged, last->file + ": its end record belongs to "
                                          "another backup or stripe"});
    } else {
      s->ended = true;
      s->counted = counting;
      // One less than j for the end record itself: volumes holding 5 records in all carry 4 data
      // records.
      s->records = j - 1;
      if (counting && s->end.stripe_records != j - 1)
        p.push_back({kDamaged, last->file + ": the end record counts " +
                                   std::to_string(s->end.stripe_records) +
                                   " records on this stripe, its volumes hold " +
                                   std::to_string(j - 1)});
    }
  } else if (DataRecordHeaderMatches(rec.data(), h.backup_id, &tail)) {
    // The volumes were closed properly, but the last record is ordinary data of this backup. What
    // is there is good and the rest is missing, hence no damage.
    s->interrupted = true;
  } else {
    p.push_back({kDamaged, last->file + ": its last record is no record of "
                                        "this backup"});
  }
  if (s->interrupted)
    p.push_back({kMissing, "no end record: the backup was interrupted before "
                           "this stripe ended"});
}


// What holds the stripes of a set together: one backup, all its stripes,
// end records that agree with each other and with the header.
void CheckSet(SetReport* set) {
  Problems& p = set->problems;
  std::set<int> present;
  int top = -1;
  for (const StripeReport* s : set->stripes) {
    present.insert(s->stripe);
    top = std::max(top, s->stripe);
    // The stripes come in rising order, so this is the header of the lowest stripe that has one.
    // The others are measured against it, which means "another backup" is relative to that stripe.
    if (s->header && !set->header) set->header = s->header;
  }
  const StreamHeader* h = set->header;
  if (h) set->expected = static_cast<int>(h->stripes);
  // Reaches as far as the header's count or the highest stripe found, whichever is more, so gaps
  // below that stripe are found even without a header.
  long long upper = std::max<long long>(set->expected, top + 1LL);
  long long gap = -1;
  // Runs one step past the last stripe, where nothing counts as absent, to close a gap that lasts
  // to the end. With 4 stripes expected and only 0 and 1 there, the gap opens at 2 and is reported
  // at 4 as "stripes 2 to 3".
  for (long long i = 0; i <= upper; ++i) {
    bool absent = i < upper && !present.count(static_cast<int>(i));
    if (absent && gap < 0) gap = i;
    if (!absent && gap >= 0) {
      p.push_back({kMissing, Gap("stripe", gap, i - 1)});
      gap = -1;
    }
  }
  // Everything below compares with the header. Without one, the gaps are all that can be told.
  if (!h) return;
  std::vector<int> interrupted;
  const StripeReport* ref = nullptr;  // the first stripe with its end record
  for (const StripeReport* s : set->stripes) {
    const std::string who = "stripe " + std::to_string(s->stripe);
    if (s->stripe >= set->expected)
      p.push_back({kDamaged, who + " does not belong: the backup has " +
                                 std::to_string(set->expected) + " stripes"});
    if (s->header && s->header->backup_id != h->backup_id)
      p.push_back({kDamaged, who + " comes from another backup: its stripes "
                                   "come from different backups"});
    else if (s->header && (s->header->record_size != h->record_size ||
                           s->header->stripes != h->stripes))
      p.push_back({kDamaged, who + ": its stream header disagrees with the "
                                   "other stripes'"});
    // Gathered so that the set gets one line naming all of these stripes; each stripe also has a
    // problem of its own.
    if (s->interrupted) interrupted.push_back(s->stripe);
    if (!s->ended) continue;
    if (!ref) {
      // The end records carry totals of the whole stream, so all stripes must name the same ones.
      // The first one found serves as the measure.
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
  // With no end record at all, the length of the stream is unknown and no share can be worked out.
  if (!ref) return;
  const uint64_t total = ref->end.total_records;
  const uint64_t n = h->stripes;
  for (const StripeReport* s : set->stripes) {
    // A stripe without an exact count is left out: its volumes have already been reported, and a
    // wrong count would only add a misleading problem.
    if (!s->ended || !s->counted || s->stripe < 0) continue;
    const uint64_t i = static_cast<uint64_t>(s->stripe);
    // The remainder goes to the lowest stripes. 10 records on 3 stripes make 4, 3 and 3, as 10 / 3
    // is 3 and only stripe 0 is below the remainder 1.
    const uint64_t want = total / n + (i < total % n ? 1 : 0);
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

// Must run after CheckSet, whose problems it weighs together with those of the stripes. Among
// problems of the same weight the set's own are named first, but a damaged stripe goes before a
// set that merely lacks something.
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

// The length of the valid UTF-8 sequence at p (n bytes left), 0 when the
// bytes there are none.
size_t Utf8Sequence(const unsigned char* p, size_t n) {
  // Needs at least one byte. Escape calls it only while i is inside the string.
  const unsigned char c = p[0];
  size_t len;
  unsigned min;
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and bytes from F5 on would exceed 10FFFF; neither
  // begins a sequence.
  if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
  else return 0;
  if (len > n) return 0;
  // Keeps the payload bits of the lead byte: five for a length of 2, four for 3 and three for 4.
  unsigned cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms, values past the end of Unicode and surrogates. E0 82 80, for example,
  // decodes to 0x80, which is below the 0x800 that three bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Control characters and bytes outside valid UTF-8 as \xNN; with `json`,
// in JSON's own escapes.
std::string Escape(const std::string& s, bool json) {
  std::string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    size_t len = Utf8Sequence(p + i, s.size() - i);
    char buf[8];
    if (len == 0 || p[i] < 0x20 || p[i] == 0x7F) {
      if (json && len == 1)
        std::snprintf(buf, sizeof buf, "\\u%04x", p[i]);
      else
        std::snprintf(buf, sizeof buf, json ? "\\\\x%02x" : "\\x%02x", p[i]);
      out += buf;
      // Moves on by one byte only, so that a valid character right after a bad byte is still
      // recognised.
      ++i;
      continue;
    }
    // In plain text a backslash is not doubled, so a name that really contains \x1b looks the same
    // as an escaped byte.
    if (json && (p[i] == '"' || p[i] == '\\')) out += '\\';
    out.append(s, i, len);
    i += len;
  }
  return out;
}

std::string Text(const std::string& s) { return Escape(s, false); }

std::string Hex64(uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Seconds since 1970 as an ISO 8601 UTC time; empty past the year 9999.
std::string IsoTime(uint64_t t) {
  if (t >= 253402300800ull) return std::string();
  long long days = static_cast<long long>(t / 86400);
  unsigned secs = static_cast<unsigned>(t % 86400);
  // Civil date from a day count (the proleptic Gregorian calendar).
  days += 719468;
  // Counts in eras of 400 years from 1 March of year 0, which puts the leap day at the end of the
  // year. The time is unsigned, so the day count is not negative and plain division is right.
  long long era = days / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365, so that the last day of a leap year does not
  // fall into the next year.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For time 0 the day of the year is 306 and mp is 10, which makes
  // 1 January.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so one is added: time 0
  // gives 369 + 4 * 400 + 1 = 1970.
  long long year = static_cast<long long>(yoe) + era * 400 + (month <= 2);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", year,
                month, day, secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

// Owns everything the output is made from. `stripes` and `others` point into `files`, and `sets`
// points into `stripes`, so each vector must be complete before anything points into it.
struct Report {
  std::vector<VolumeFile> files;
  std::vector<StripeReport> stripes;
  std::vector<SetReport> sets;
  std::vector<const VolumeFile*> others;  // files that belong to no stripe
  std::vector<std::string> errors;        // paths that could not be looked at
  Severity status = kFine;
  std::string reason;  // when there is nothing to report on
  bool ok = false;
};

std::string Plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Stops at the first fact that makes the rest meaningless: an unreadable file has no labels to
// describe. The stripe and volume shown come from the serial, not from the file name.
std::string VolumeLine(const VolumeFile& v) {
  std::string out = Text(v.file) + ": ";
  if (!v.readable) return out + v.unreadable;
  if (!v.is_volume) return out + "not a volume file";
  if (v.serial_ok)
    out += "stripe " + std::to_string(v.stripe) + " volume " +
           std::to_string(v.volume) + ", ";
  out += std::string("labels ") + (v.labels_ok ? "ok" : v.label_problem) +
         ", " + std::to_string(v.data_bytes) + " data bytes, trailer " +
         TrailerName(v.trailer);
  if (v.trailer != VolumeFile::kMissing && !v.trailer_ok) out += " (damaged)";
  if (v.has_stream_header)
    out += ", stream header: stripe " + std::to_string(v.stream.stripe) +
           " of " + std::to_string(v.stream.stripes) + ", backup " +
           Hex64(v.stream.backup_id);
  return out;
}

std::string HeaderLine(const StreamHeader& h) {
  // A time too late for IsoTime comes back empty, and the plain count of seconds is shown instead.
  std::string created = IsoTime(h.created);
  return "backup " + Hex64(h.backup_id) + ", created " +
         (created.empty() ? std::to_string(h.created) : created) + ", " +
         (h.input_size == kUnknownSize
              ? std::string("input size unknown (standard input)")
              : std::to_string(h.input_size) + " bytes of input") +
         ", records of " + std::to_string(h.record_size) + " bytes, " +
         Plural(h.stripes, "stripe") + ", volumes of " +
         std::to_string(h.capacity) + " bytes";
}

std::string SetName(const SetReport& set) {
  return set.base.empty() ? std::string("of unnamed volume files")
                          : Text(set.base);
}

void PrintText(const Report& r, std::string* out) {
  if (!r.reason.empty()) *out += r.reason + "\n";
  for (const VolumeFile& v : r.files) *out += VolumeLine(v) + "\n";
  for (const StripeReport& s : r.stripes) {
    *out += "stripe " + std::to_string(s.stripe) +
            (s.base.empty() ? "" : " of " + Text(s.base)) + ": " +
            Plural(s.volumes.size(), "volume") + ", " +
            (s.problems.empty() ? "complete and in order"
                                : StatusName(Worst(s.problems))) +
            "\n";
    for (const Problem& p : s.problems) *out += "  " + Text(p.text) + "\n";
  }
  for (const SetReport& set : r.sets) {
    *out += "set " + SetName(set) + ": " +
            Plural(set.stripes.size(), "stripe") +
            (set.expected ? " of " + std::to_string(set.expected) : "") +
            ", " + StatusName(set.status) +
            (set.reason.empty() ? "" : ": " + Text(set.reason)) + "\n";
    if (set.header) *out += "  " + HeaderLine(*set.header) + "\n";
    // The set's line above has already given the reason; the full list follows all the same, so
    // that one text may appear twice.
    for (const Problem& p : set.problems) *out += "  " + Text(p.text) + "\n";
  }
  for (const VolumeFile* v : r.others)
    *out += Text(v->file) + ": " +
            (!v->readable ? v->unreadable
             : !v->is_volume ? std::string("not a volume file")
                             : "its VOL1 serial does not say which stripe it "
                               "belongs to") +
            "\n";
}

std::string J(const std::string& s) { return JsonString(s); }
// A bool given to J would choose the overload for numbers and come out as 0 or 1, hence a function
// of its own.
std::string JBool(bool b) { return b ? "true" : "false"; }
std::string J(uint64_t n) { return std::to_string(n); }

// Readers of the document see "missing" and "damage" here, not the "incomplete" and "damaged" of
// StatusName.
std::string JsonProblems(const Problems& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); ++i)
    out += (i ? "," : "") + std::string("{\"severity\":") +
           J(std::string(ps[i].severity == kMissing ? "missing" : "damage")) +
           ",\"text\":" + J(ps[i].text) + "}";
  return out + "]";
}

// What is unknown becomes null instead of a made-up number. `created_unix` keeps the time even
// when it is too late for `created`.
std::string JsonHeader(const StreamHeader& h) {
  std::string created = IsoTime(h.created);
  return "{\"backup_id\":" + J(Hex64(h.backup_id)) +
         ",\"created\":" + (created.empty() ? "null" : J(created)) +
         ",\"created_unix\":" + J(h.created) + ",\"input_size\":" +
         (h.input_size == kUnknownSize ? std::string("null") : J(h.input_size)) +
         ",\"record_size\":" + J(uint64_t{h.record_size}) +
         ",\"stripes\":" + J(uint64_t{h.stripes}) +
         ",\"capacity\":" + J(h.capacity) +
         ",\"blocksize\":" + J(uint64_t{h.blocksize}) + "}";
}

// A path that could not be looked at turns the top status into "error", whatever the sets say,
// because the verdict on them may rest on only some of the files. The sets are still written out
// with their own status.
void PrintJson(const Report& r, std::string* out) {
  // "ok" first: a reader that wants only the verdict finds it at once.
  *out += "{\"ok\":" + JBool(r.ok) + ",\"version\":" + std::to_string(kReportVersion) +
          ",\"status\":" +
          J(std::string(r.errors.empty() ? StatusName(r.status) : "error"));
  if (!r.errors.empty()) {
    *out += ",\"error\":" + J(r.errors.front()) + ",\"errors\":[";
    for (size_t i = 0; i < r.errors.size(); ++i)
      *out += (i ? "," : "") + J(r.errors[i]);
    *out += "]";
  }
  *out += ",\"reason\":" + (r.reason.empty() ? "null" : J(r.reason));
  *out += ",\"sets\":[";
  for (size_t i = 0; i < r.sets.size(); ++i) {
    const SetReport& set = r.sets[i];
    *out += std::string(i ? "," : "") + "{\"name\":" + J(set.base) +
            ",\"dir\":" + J(set.dir) +
            ",\"stripes\":" + J(uint64_t{set.stripes.size()}) +
            ",\"expected_stripes\":" + std::to_string(set.expected) +
            ",\"complete\":" + JBool(set.status == kFine) +
            ",\"status\":" + J(std::string(StatusName(set.status))) +
            ",\"reason\":" + (set.reason.empty() ? "null" : J(set.reason)) +
            ",\"stream\":" + (set.header ? JsonHeader(*set.header) : "null") +
            ",\"problems\":" + JsonProblems(set.problems) + "}";
  }
  *out += "],\"stripes\":[";
  // A stripe counts as complete only with no problem of its own. What is wrong across stripes
  // stands with the set, so all stripes may be complete while the set is not.
  for (size_t i = 0; i < r.stripes.size(); ++i) {
    const StripeReport& s = r.stripes[i];
    *out += std::string(i ? "," : "") + "{\"name\":" + J(s.base) +
            ",\"dir\":" + J(s.dir) + ",\"stripe\":" + std::to_string(s.stripe) +
            ",\"volumes\":[";
    for (size_t k = 0; k < s.volumes.size(); ++k)
      *out += (k ? "," : "") + J(s.volumes[k]->file);
    *out += "],\"complete\":" + JBool(s.problems.empty()) + ",\"status\":" +
            J(std::string(StatusName(Worst(s.problems)))) +
            ",\"end_record\":" + JBool(s.ended) +
            ",\"problems\":" + JsonProblems(s.problems) + "}";
  }
  *out += "],\"volumes\":[";
  for (size_t i = 0; i < r.files.size(); ++i) {
    // `problem` gives only the first obstacle: unreadable, no volume file, or bad labels. Trouble
    // with trailers and the stream is found under the stripe.
    const VolumeFile& v = r.files[i];
    *out += std::string(i ? "," : "") + "{\"file\":" + J(v.file) +
            ",\"path\":" + J(v.path.u8string()) +
            ",\"readable\":" + JBool(v.readable) +
            ",\"volume_file\":" + JBool(v.is_volume) +
            ",\"problem\":" +
            (!v.readable ? J(v.unreadable)
             : !v.is_volume ? J(std::string("not a volume file"))
             : v.labels_ok ? std::string("null") : J(v.label_problem)) +
            ",\"stripe\":" + (v.serial_ok ? std::to_string(v.stripe) : "null") +
            ",\"volume\":" + (v.serial_ok ? std::to_string(v.volume) : "null") +
            ",\"size\":" + J(v.size) + ",\"data_bytes\":" + J(v.data_bytes) +
            ",\"trailer\":" + J(std::string(TrailerName(v.trailer))) +
            ",\"trailer_ok\":" + JBool(v.trailer_ok) + ",\"stream\":" +
            (v.has_stream_header ? JsonHeader(v.stream) : "null") + "}";
  }
  *out += "],\"other_files\":[";
  for (size_t i = 0; i < r.others.size(); ++i)
    *out += (i ? "," : "") + J(r.others[i]->file);
  *out += "]}\n";
}

// CheckVolumes depends on this order: within a stripe the numbers rise and equal ones stand side
// by side. Named files come before unnamed ones, and the file name settles ties, so that the
// output does not depend on how the folder was listed.
bool Before(const VolumeFile& a, const VolumeFile& b) {
  std::string da = a.path.parent_path().u8string();
  std::string db = b.path.parent_path().u8string();
  return std::make_tuple(da, !a.named, a.base, a.named ? a.name_stripe : a.stripe,
                         Number(a), a.file) <
         std::make_tuple(db, !b.named, b.base, b.named ? b.name_stripe : b.stripe,
                         Number(b), b.file);
}

// Looks at the paths; what cannot be looked at goes into r->errors.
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
    // A file given by its own path is taken whatever its name. From a folder only names of the
    // volume pattern are taken, and folders inside it are not searched.
    if (!fs::is_directory(st)) {
      found.push_back(path);
      continue;
    }
    fs::directory_iterator it(path, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string base;
      int s = 0, v = 0;
      if (ParseVolumeFileName(it->path().filename().u8string(), &base, &s, &v))
        found.push_back(it->path());
    }
    // An error ends the listing early; the files found up to then are still read and reported.
    if (ec) r->errors.push_back(p + ": cannot read the folder: " + ec.message());
  }
  // A file given twice, say by its folder and by its own path, would otherwise look like two files
  // claiming one volume. Paths are compared as text after tidying, so d/a and d/./a are one, but a
  // link and its target remain two.
  std::set<std::string> seen;
  for (const fs::path& p : found)
    if (seen.insert(p.lexically_normal().u8string()).second)
      r->files.push_back(ReadVolumeFile(p));
  std::sort(r->files.begin(), r->files.end(), Before);
}

void Analyse(Report* r) {
  // The map keeps the stripes sorted by folder, base name and number, which CheckSet relies on to
  // find the lowest one first.
  std::map<std::tuple<std::string, std::string, int>, StripeReport> by_stripe;
  for (const VolumeFile& v : r->files) {
    // Only an unnamed file can end up here. A named one keeps its place even when unreadable, so
    // that its stripe shows the fault and not a gap.
    if (!v.named && (!v.readable || !v.is_volume || !v.serial_ok)) {
      r->others.push_back(&v);
      continue;
    }
    std::string dir = v.path.parent_path().u8string();
    // Unnamed files are placed by their serial under an empty base name, so all of them in one
    // folder form a single set.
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
    // Must come first: CheckStream trusts its record count only as far as `whole` reaches.
    CheckVolumes(&s, &whole);
    CheckStream(&s, whole);
    r->stripes.push_back(std::move(s));
  }
  std::map<std::pair<std::string, std::string>, SetReport> by_set;
  // A separate pass, because push_back may move the stripes to new memory and leave the pointers
  // taken below dangling.
  for (const StripeReport& s : r->stripes) {
    SetReport& set = by_set[{s.dir, s.base}];
    set.dir = s.dir;
    set.base = s.base;
    set.stripes.push_back(&s);
  }
  // A file that cannot be placed might be part of any set, so it spoils the overall verdict even
  // if all the sets are fine.
  r->status = r->others.empty() ? kFine : kDamaged;
  for (auto& [key, set] : by_set) {
    CheckSet(&set);
    Summarise(&set);
    r->status = std::max(r->status, set.status);
    r->sets.push_back(std::move(set));
  }
  // Finding nothing must not pass for success, as it would with no set to raise the status. If
  // there were errors, they explain the empty result already.
  if (r->sets.empty() && r->others.empty() && r->errors.empty()) {
    r->status = kMissing;
    r->reason = "no volume files found";
  }
  r->ok = r->errors.empty() && r->status == kFine;
}

}  // namespace

// Adds the quotes as well. Bytes outside UTF-8 are escaped, so any file name gives a valid JSON
// string.
std::string JsonString(const std::string& s) { return "\"" + Escape(s, true) + "\""; }

int RunInspect(const std::vector<std::string>& paths, bool json) {
  Report r;
  Collect(paths, &r);
  const bool looked = r.errors.empty();
  for (const std::string& e : r.errors) ConsoleLine(Text(e));
  // Runs even after errors, so that the files that could be read are still reported.
  Analyse(&r);
  std::string out;
  if (json)
    PrintJson(r, &out);
  else
    PrintText(r, &out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // The output is flushed before the verdict is returned: a report that was not fully written, on
  // a full disk for instance, must not end with kExitOk.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kExitUsage;
  // Comes before the verdict: kExitFailure is kept for paths that were all looked at and found
  // wanting.
  if (!looked) return kExitUsage;
  return r.ok ? kExitOk : kExitFailure;
}

}  // namespace orvhost
