// inspect's report as text for the operator and as one JSON document.
#include <cstdio>
#include <string>

#include "set/generation_id.h"
#include "console/escape.h"
#include "console/progress.h"
#include "set/set_report.h"
#include "set/set_report_model.h"

namespace orvhost {
namespace inspect {
namespace {

// The version of the JSON document; raised when a field changes meaning.
constexpr int kReportVersion = 1;

std::string Text(const std::string& s) { return Escape(s, false); }

std::string Hex64(uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string Plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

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


std::string J(const std::string& s) { return JsonString(s); }
std::string JBool(bool b) { return b ? "true" : "false"; }
std::string J(uint64_t n) { return std::to_string(n); }

std::string JsonProblems(const Problems& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); ++i)
    out += (i ? "," : "") + std::string("{\"severity\":") +
           J(std::string(ps[i].severity == kMissing ? "missing" : "damage")) +
           ",\"text\":" + J(ps[i].text) + "}";
  return out + "]";
}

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


}  // namespace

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
    auto gen = r.generation.find(set.dir);
    if (gen != r.generation.end())
      *out += "  in " + Text(gen->second) +
              (r.leftover.count(set.dir) ? ", left by a run that did not finish"
                                         : ", a generation of the folder") + "\n";
    if (set.header) *out += "  " + HeaderLine(*set.header) + "\n";
    for (const Problem& p : set.problems) *out += "  " + Text(p.text) + "\n";
  }
}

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
            ",\"dir\":" + J(set.dir) + ",\"generation\":" +
            (r.generation.count(set.dir) ? J(r.generation.at(set.dir)) : "null") +
            ",\"leftover\":" + JBool(r.leftover.count(set.dir) > 0) +
            ",\"stripes\":" + J(uint64_t{set.stripes.size()}) +
            ",\"expected_stripes\":" + std::to_string(set.expected) +
            ",\"complete\":" + JBool(set.status == kFine) +
            ",\"status\":" + J(std::string(StatusName(set.status))) +
            ",\"reason\":" + (set.reason.empty() ? "null" : J(set.reason)) +
            ",\"stream\":" + (set.header ? JsonHeader(*set.header) : "null") +
            ",\"problems\":" + JsonProblems(set.problems) + "}";
  }
  *out += "],\"stripes\":[";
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

}  // namespace inspect

}  // namespace orvhost
