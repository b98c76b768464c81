// inspect's report as text for the operator and as one JSON document.
#include <algorithm>
#include <cstdio>
#include <string>

#include "set/generation_id.h"
#include "console/escape.h"
#include "console/progress.h"
#include "platform/platform.h"
#include "set/set_report.h"
#include "set/set_report_model.h"

namespace orvhost {
namespace inspect {
namespace {

// The version of the JSON document; raised when a field changes meaning.
constexpr int kReportVersion = 1;

// Set, file and folder names and the texts of problems and warnings pass through here on their way
// into the text report; the JSON printers hand the raw strings to J instead.
std::string Text(const std::string& s) { return Escape(s, false); }

// Zero-padded, so every id has 16 digits: 0x2a becomes 000000000000002a. In JSON it is quoted as a
// string, which keeps all 64 bits for readers that hold numbers as doubles.
std::string Hex64(uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Only 1 takes the bare word; 0 gives "0 stripes".
std::string Plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The early returns follow the order in which ReadVolumeFile learns things: of an unreadable file
// nothing more is told, and of one that is no volume neither labels nor trailer mean anything.
std::string VolumeLine(const VolumeFile& v) {
  std::string out = Text(v.file) + ": ";
  if (!v.readable) return out + v.unreadable;
  if (!v.is_volume) return out + "not a volume file";
  // Without a six-digit serial, stripe and volume are still -1, so they are left out.
  if (v.serial_ok)
    out += "stripe " + std::to_string(v.stripe) + " volume " +
           std::to_string(v.volume) + ", ";
  out += std::string("labels ") + (v.labels_ok ? "ok" : v.label_problem) +
         ", " + std::to_string(v.data_bytes) + " data bytes, trailer " +
         TrailerName(v.trailer);
  if (v.trailer != VolumeFile::kMissing && !v.trailer_ok) out += " (damaged)";
  // The header's own stripe number stands on the same line as the serial's, so the operator can
  // see whether the two agree.
  if (v.has_stream_header)
    out += ", stream header: stripe " + std::to_string(v.stream.stripe) +
           " of " + std::to_string(v.stream.stripes) + ", backup " +
           Hex64(v.stream.backup_id);
  return out;
}

// Two values have a stand-by wording: a creation time IsoTime gives no text for is printed as its
// raw number, and kUnknownSize is a marker that must be caught before it is printed as a byte
// count.
std::string HeaderLine(const StreamHeader& h) {
  std::string created = IsoTime(h.created);
  return "backup " + Hex64(h.backup_id) + ", created " +
         (created.empty() ? std::to_string(h.created) : created) + ", " +
         (h.input_size == kUnknownSize
              ? std::string("no input size (the input was no regular file)")
              : std::to_string(h.input_size) + " bytes of input") +
         ", records of " + std::to_string(h.record_size) + " bytes, " +
         Plural(h.stripes, "stripe") + ", volumes of " +
         std::to_string(h.capacity) + " bytes, " + StorageText(h);
}

std::string EndLine(const StreamEnd& e) {
  return "stream of " + std::to_string(e.total_bytes) + " bytes in " +
         Plural(e.total_records, "record") + ", digest " + HashHex(e.hash) +
         " (from its end records)";
}

// The strict size test wants an ID before the suffix: ".X.removing" was left by a removal, while
// ".X.partial", or a bare ".removing", counts as left by a backup.
std::string LeftBy(const std::string& leaf) {
  const std::string tail = ".removing";
  return leaf.size() > tail.size() && EndsWith(leaf, tail) ? "a removal" : "a backup";
}

// The number in the file name wins over the one in the serial. A file not named as a volume gives
// its serial's number, or -1 when the serial is not all digits.
int Number(const VolumeFile& v) { return v.named ? v.name_volume : v.volume; }

// "1-4, 6-11": the numbers of the stripe's volumes that no problem names,
// as runs.
std::string GoodRuns(const StripeReport& s) {
  // `from` and `to` bound the run being built, and a negative `from` means none is open. With
  // volumes 1 to 11 and 5 bad, 5 is skipped, then 6 is not 4 + 1, so "1-4" is written and a run
  // opens at 6; the last flush adds ", 6-11".
  std::string out;
  long long from = -1, to = -1;
  // Writes the open run, as a single number when it holds one volume. A volume numbered -1 leaves
  // `from` negative and so adds nothing.
  auto flush = [&] {
    if (from < 0) return;
    out += (out.empty() ? "" : ", ") + std::to_string(from) +
           (to > from ? "-" + std::to_string(to) : "");
  };
  for (const VolumeFile* v : s.volumes) {
    if (s.bad.count(v)) continue;
    const long long n = Number(*v);
    // Runs grow only by the next number, so s.volumes must be in volume order. A number that comes
    // twice opens a new run: 1, 2, 2, 3 gives "1-2, 2-3". In long long, to + 1 cannot overflow for
    // any int volume number.
    if (from >= 0 && n == to + 1) {
      to = n;
      continue;
    }
    flush();
    from = to = n;
  }
  // The loop writes a run only when a later volume breaks it, so the last one is still open here.
  flush();
  return out;
}

// One line of the stripe x volume grid, then each problem on its own.
void PrintStripe(const StripeReport& s, std::string* out) {
  // Empty when each volume is named by a problem or there are none; the line then says "none",
  // where the JSON report gives an empty string.
  const std::string good = GoodRuns(s);
  *out += "  stripe " + std::to_string(s.stripe) + ": " +
          Plural(s.volumes.size(), "volume") + " (good: " +
          (good.empty() ? std::string("none") : good) + "), " +
          (s.problems.empty() ? "complete and in order"
                              : StatusName(Worst(s.problems))) + "\n";
  // Only problems decide the state word above: a stripe with nothing but warnings still reads
  // "complete and in order".
  for (const Problem& p : s.problems) *out += "    " + Text(p.text) + "\n";
  for (const std::string& w : s.warnings)
    *out += "    warning: " + Text(w) + "\n";
}

// The base is empty for files not named NAMEi.N. The wording is for the text report alone; JsonSet
// gives the empty name as it is.
std::string SetName(const SetReport& set) {
  return set.base.empty() ? std::string("of unnamed volume files")
                          : Text(set.base);
}


std::string J(const std::string& s) { return JsonString(s); }
// Not an overload of J: a string literal converts to bool more readily than to std::string, so
// J("x") would then print true.
std::string JBool(bool b) { return b ? "true" : "false"; }
// For values that cannot be negative. A stripe number may still be -1 and would wrap to
// 18446744073709551615 here, so JsonStripe prints it with std::to_string.
std::string J(uint64_t n) { return std::to_string(n); }

// Each severity other than kMissing is called "damage". These words differ from StatusName's
// "incomplete" and "damaged", so a reader of the JSON must not compare the two fields.
std::string JsonProblems(const Problems& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); ++i)
    out += (i ? "," : "") + std::string("{\"severity\":") +
           J(std::string(ps[i].severity == kMissing ? "missing" : "damage")) +
           ",\"text\":" + J(ps[i].text) + "}";
  return out + "]";
}

std::string JsonStrings(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + J(v[i]);
  return out + "]";
}

// The warnings of a set's stripes, each naming its stripe.
std::vector<std::string> SetWarnings(const SetReport& set) {
  // A SetReport keeps no warnings of its own, so they are gathered from its stripes in their
  // order, each with a prefix such as "stripe 2: ".
  std::vector<std::string> out;
  for (const StripeReport* s : set.stripes)
    for (const std::string& w : s->warnings)
      out.push_back("stripe " + std::to_string(s->stripe) + ": " + w);
  return out;
}

// What is not known is null, never a marker value: the input size when it is kUnknownSize, and
// "created" when IsoTime gives no text, with created_unix still holding the number. "compression"
// is the level or null, so a level of 0 differs from no compression. The passphrase flag counts
// only when kStreamSealed is set.
std::string JsonHeader(const StreamHeader& h) {
  std::string created = IsoTime(h.created);
  return "{\"backup_id\":" + J(Hex64(h.backup_id)) +
         ",\"created\":" + (created.empty() ? "null" : J(created)) +
         ",\"created_unix\":" + J(h.created) + ",\"input_size\":" +
         (h.input_size == kUnknownSize ? std::string("null") : J(h.input_size)) +
         ",\"record_size\":" + J(uint64_t{h.record_size}) +
         ",\"stripes\":" + J(uint64_t{h.stripes}) +
         ",\"capacity\":" + J(h.capacity) +
         ",\"blocksize\":" + J(uint64_t{h.blocksize}) +
         ",\"compression\":" +
         ((h.flags & kStreamCompressed) ? J(uint64_t{h.level}) : std::string("null")) +
         ",\"encryption\":" +
         (!(h.flags & kStreamSealed) ? std::string("null")
          : (h.flags & kStreamPassphrase) ? J(std::string("passphrase"))
                                          : J(std::string("key file"))) + "}";
}


}  // namespace

void PrintText(const Report& r, std::string* out) {
  if (!r.reason.empty()) *out += r.reason + "\n";
  // A file gets its own line when all are asked for, when it was named on the command line, or
  // when it belongs to no stripe. The strings in r.named must be in the same lexically normal
  // form: "./a/../bk0.1" is looked up as "bk0.1". r.others is searched by address, so its pointers
  // must point into this very r.files; a copied Report would still point into the first one's.
  for (const VolumeFile& v : r.files)
    if (r.volume_list || r.named.count(v.path.lexically_normal().u8string()) ||
        std::find(r.others.begin(), r.others.end(), &v) != r.others.end())
      *out += VolumeLine(v) + "\n";
  for (const SetReport& set : r.sets) {
    *out += "set " + SetName(set) + ": " +
            Plural(set.stripes.size(), "stripe") +
            (set.expected ? " of " + std::to_string(set.expected) : "") +
            ", " + StatusName(set.status) +
            (set.reason.empty() ? "" : ": " + Text(set.reason)) + "\n";
    auto gen = r.generation.find(set.dir);
    // The leftover mark only changes the wording for a folder that is listed as a generation.
    if (gen != r.generation.end())
      *out += "  in " + Text(gen->second) +
              (r.leftover.count(set.dir) ? ", left by a run that did not finish"
                                         : ", a generation of the folder") + "\n";
    // Header and end record are found apart from each other, so a set may show either line without
    // the other.
    if (set.header) *out += "  " + HeaderLine(*set.header) + "\n";
    if (set.end) *out += "  " + EndLine(*set.end) + "\n";
    *out += "  " + Plural(static_cast<size_t>(set.volumes), "volume file") +
            ", " + std::to_string(set.volume_bytes) + " bytes\n";
    // A complete set also says how far that verdict reaches: the structure alone, or each record
    // as well. Other sets have their reason on the first line and their problems below.
    if (set.status == kFine)
      *out += set.deep ? "  every record read and checked\n"
                       : "  complete in structure: volumes, labels, header and "
                         "end records; the records were not read (--deep "
                         "reads them)\n";
    for (const StripeReport* s : set.stripes) PrintStripe(*s, out);
    for (const Problem& p : set.problems) *out += "  " + Text(p.text) + "\n";
  }
  // Strays and leftovers belong to no set, so they follow all of them.
  for (const std::string& stray : r.strays) *out += "warning: " + Text(stray) + "\n";
  for (const Leftover& l : r.leftovers)
    *out += "warning: " + Text(l.name) + " holds " + std::to_string(l.bytes) +
            " bytes, left by " + LeftBy(l.name) + " that did not finish\n";
}

namespace {

// The input bytes, record count and digest all come from the end record and are null together
// without one. expected_stripes is 0, not null, when no header told the number. "stripes" is a
// count only; what each stripe holds stands in the document's own "stripes" list.
std::string JsonSet(const Report& r, const SetReport& set) {
  return "{\"name\":" + J(set.base) + ",\"dir\":" + J(set.dir) +
         ",\"generation\":" +
         (r.generation.count(set.dir) ? J(r.generation.at(set.dir)) : "null") +
         ",\"leftover\":" + JBool(r.leftover.count(set.dir) > 0) +
         ",\"stripes\":" + J(uint64_t{set.stripes.size()}) +
         ",\"expected_stripes\":" + std::to_string(set.expected) +
         ",\"complete\":" + JBool(set.status == kFine) +
         ",\"status\":" + J(std::string(StatusName(set.status))) +
         ",\"reason\":" + (set.reason.empty() ? "null" : J(set.reason)) +
         ",\"stream\":" + (set.header ? JsonHeader(*set.header) : "null") +
         ",\"problems\":" + JsonProblems(set.problems) +
         ",\"warnings\":" + JsonStrings(SetWarnings(set)) +
         ",\"input_bytes\":" + (set.end ? J(set.end->total_bytes) : "null") +
         ",\"records\":" + (set.end ? J(set.end->total_records) : "null") +
         ",\"digest\":" + (set.end ? J(HashHex(set.end->hash)) : "null") +
         ",\"volume_files\":" + J(uint64_t(set.volumes)) +
         ",\"volume_bytes\":" + J(set.volume_bytes) +
         ",\"deep\":" + JBool(set.deep) + "}";
}

// The names of the files, as a JSON array.
template <typename Files>
std::string JsonFileNames(const Files& files) {
  // Takes lists of pointers to VolumeFile and gives the names without their folder; the paths are
  // in the "volumes" list.
  std::string out = "[";
  for (size_t k = 0; k < files.size(); ++k) out += (k ? "," : "") + J(files[k]->file);
  return out + "]";
}

// "good_volumes" is one string of runs such as "1-4, 6-11", not an array. "stale_volumes" are not
// among "volumes".
std::string JsonStripe(const StripeReport& s) {
  return "{\"name\":" + J(s.base) + ",\"dir\":" + J(s.dir) +
         ",\"stripe\":" + std::to_string(s.stripe) +
         ",\"volumes\":" + JsonFileNames(s.volumes) +
         ",\"complete\":" + JBool(s.problems.empty()) + ",\"status\":" +
         J(std::string(StatusName(Worst(s.problems)))) +
         ",\"end_record\":" + JBool(s.ended) +
         ",\"problems\":" + JsonProblems(s.problems) +
         ",\"good_volumes\":" + J(GoodRuns(s)) +
         ",\"stale_volumes\":" + JsonFileNames(s.stale) +
         ",\"warnings\":" + JsonStrings(s.warnings) + "}";
}

// "problem" is picked in the order of the checks, the most basic first, since the later fields say
// nothing about a file that could not be read. Stripe and volume come from the serial, not the
// file name, and are null when it is not six digits.
std::string JsonVolume(const VolumeFile& v) {
  return "{\"file\":" + J(v.file) + ",\"path\":" + J(v.path.u8string()) +
         ",\"readable\":" + JBool(v.readable) +
         ",\"volume_file\":" + JBool(v.is_volume) + ",\"problem\":" +
         (!v.readable     ? J(v.unreadable)
          : !v.is_volume  ? J(std::string("not a volume file"))
          : v.labels_ok   ? std::string("null")
                          : J(v.label_problem)) +
         ",\"stripe\":" + (v.serial_ok ? std::to_string(v.stripe) : "null") +
         ",\"volume\":" + (v.serial_ok ? std::to_string(v.volume) : "null") +
         ",\"size\":" + J(v.size) + ",\"data_bytes\":" + J(v.data_bytes) +
         ",\"trailer\":" + J(std::string(TrailerName(v.trailer))) +
         ",\"trailer_ok\":" + JBool(v.trailer_ok) + ",\"stream\":" +
         (v.has_stream_header ? JsonHeader(v.stream) : "null") + "}";
}

std::string JsonLeftover(const Leftover& l) {
  return "{\"name\":" + J(l.name) + ",\"path\":" + J(l.path) +
         ",\"bytes\":" + J(l.bytes) + ",\"left_by\":" + J(LeftBy(l.name)) + "}";
}

// The items of a list, each made by `one`, as a JSON array.
template <typename List, typename One>
std::string JsonArray(const List& list, One one) {
  // `one` must return finished JSON, as its result is joined unquoted. A comma goes before each
  // item but the first, so an empty list gives [].
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + one(list[i]);
  return out + "]";
}

}  // namespace

// Appends to *out a single line. Any error in r.errors makes "status" read "error", whatever
// r.status holds.
void PrintJson(const Report& r, std::string* out) {
  // "ok" first: a reader that wants only the verdict finds it at once.
  *out += "{\"ok\":" + JBool(r.ok) + ",\"version\":" + std::to_string(kReportVersion) +
          ",\"status\":" +
          J(std::string(r.errors.empty() ? StatusName(r.status) : "error"));
  // Both keys are there only when something failed; "error" repeats the first entry of "errors"
  // for readers that want one message.
  if (!r.errors.empty())
    *out += ",\"error\":" + J(r.errors.front()) +
            ",\"errors\":" + JsonArray(r.errors, [](const std::string& e) { return J(e); });
  *out += ",\"reason\":" + (r.reason.empty() ? "null" : J(r.reason));
  *out += ",\"sets\":" +
          JsonArray(r.sets, [&r](const SetReport& set) { return JsonSet(r, set); });
  *out += ",\"stripes\":" + JsonArray(r.stripes, JsonStripe);
  *out += ",\"volumes\":" + JsonArray(r.files, JsonVolume);
  *out += ",\"other_files\":" + JsonFileNames(r.others);
  *out += ",\"stray_files\":" + JsonStrings(r.strays);
  *out += ",\"leftovers\":" + JsonArray(r.leftovers, JsonLeftover);
  *out += ",\"deep\":" + JBool(r.deep) + "}\n";
}

}  // namespace inspect

}  // namespace orvhost
