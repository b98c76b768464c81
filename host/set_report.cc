#include "set_report.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "console.h"
#include "devices.h"
#include "volume_file.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

struct StripeReport {
  std::string base;  // NAME, or empty for files not named NAMEi.N
  int stripe = -1;
  std::vector<const VolumeFile*> volumes;  // in volume order
  std::vector<std::string> problems;
};

struct SetReport {
  std::string base;
  int found = 0;     // stripes present
  int expected = 0;  // from the stream header, 0 when unknown
  std::vector<std::string> problems;
};

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + Json(items[i]);
  return out + "]";
}

int VolumeNumber(const VolumeFile& v) { return v.named ? v.name_volume : v.volume; }

void CheckStripe(StripeReport* s) {
  std::sort(s->volumes.begin(), s->volumes.end(),
            [](const VolumeFile* a, const VolumeFile* b) {
              return VolumeNumber(*a) < VolumeNumber(*b);
            });
  int expect = 1;
  for (const VolumeFile* v : s->volumes) {
    const int n = VolumeNumber(*v);
    for (; expect < n; ++expect)
      s->problems.push_back("volume " + std::to_string(expect) + " is missing");
    expect = n + 1;
    const bool last = v == s->volumes.back();
    if (!v->labels_ok) s->problems.push_back(v->file + ": " + v->label_problem);
    if (v->serial_ok && (v->stripe != s->stripe || v->volume != n))
      s->problems.push_back(v->file + " carries stripe " +
                            std::to_string(v->stripe) + " volume " +
                            std::to_string(v->volume) + ": out of order");
    if (v->trailer == VolumeFile::kMissing)
      s->problems.push_back(v->file + " has no trailer: cut short");
    else if (!v->trailer_ok)
      s->problems.push_back(v->file + ": " + TrailerName(v->trailer) +
                            " trailer damaged");
    else if (v->trailer == VolumeFile::kEof && !last)
      s->problems.push_back(v->file + " ends the stripe (EOF) before its "
                            "last volume");
    else if (v->trailer == VolumeFile::kEov && last)
      s->problems.push_back("volume " + std::to_string(n + 1) +
                            " is missing (" + v->file + " ends with EOV)");
  }
}

void PrintText(const std::vector<VolumeFile>& files,
               const std::vector<StripeReport>& stripes,
               const std::vector<SetReport>& sets) {
  for (const VolumeFile& v : files) {
    std::printf("%s: ", v.file.c_str());
    if (v.serial_ok)
      std::printf("stripe %d volume %d, ", v.stripe, v.volume);
    std::printf("labels %s, %llu data bytes, trailer %s", 
                v.labels_ok ? "ok" : v.label_problem.c_str(),
                static_cast<unsigned long long>(v.data_bytes),
                TrailerName(v.trailer));
    if (v.trailer != VolumeFile::kMissing && !v.trailer_ok) std::printf(" (damaged)");
    if (v.has_stream_header)
      std::printf(", stream header: stripe %u of %u, backup %016llx",
                  v.stream.stripe, v.stream.stripes,
                  static_cast<unsigned long long>(v.stream.backup_id));
    std::printf("\n");
  }
  for (const StripeReport& s : stripes) {
    std::printf("stripe %d%s%s: %zu volume%s, %s\n", s.stripe,
                s.base.empty() ? "" : " of ", s.base.c_str(), s.volumes.size(),
                s.volumes.size() == 1 ? "" : "s",
                s.problems.empty() ? "complete and in order" : "NOT complete");
    for (const std::string& p : s.problems) std::printf("  %s\n", p.c_str());
  }
  for (const SetReport& set : sets) {
    std::printf("set %s: %d stripe%s", set.base.c_str(), set.found,
                set.found == 1 ? "" : "s");
    if (set.expected) std::printf(" of %d", set.expected);
    std::printf(", %s\n", set.problems.empty() ? "complete" : "NOT complete");
    for (const std::string& p : set.problems) std::printf("  %s\n", p.c_str());
  }
}

void PrintJson(const std::vector<VolumeFile>& files,
               const std::vector<StripeReport>& stripes,
               const std::vector<SetReport>& sets, bool ok) {
  std::printf("{\"ok\":%s,\"volumes\":[", ok ? "true" : "false");
  for (size_t i = 0; i < files.size(); ++i) {
    const VolumeFile& v = files[i];
    std::printf("%s{\"file\":%s,\"path\":%s,\"stripe\":%d,\"volume\":%d,"
                "\"labels_ok\":%s,\"label_problem\":%s,\"data_bytes\":%llu,"
                "\"trailer\":%s,\"trailer_ok\":%s",
                i ? "," : "", Json(v.file).c_str(), Json(v.path).c_str(),
                v.stripe, v.volume, v.labels_ok ? "true" : "false",
                Json(v.label_problem).c_str(),
                static_cast<unsigned long long>(v.data_bytes),
                Json(TrailerName(v.trailer)).c_str(),
                v.trailer_ok ? "true" : "false");
    if (v.has_stream_header)
      std::printf(",\"stream\":{\"stripe\":%u,\"stripes\":%u,\"backup_id\":\"%016llx\","
                  "\"record_size\":%u}",
                  v.stream.stripe, v.stream.stripes,
                  static_cast<unsigned long long>(v.stream.backup_id),
                  v.stream.record_size);
    std::printf("}");
  }
  std::printf("],\"stripes\":[");
  for (size_t i = 0; i < stripes.size(); ++i) {
    const StripeReport& s = stripes[i];
    std::printf("%s{\"name\":%s,\"stripe\":%d,\"volumes\":%zu,\"complete\":%s,"
                "\"problems\":%s}",
                i ? "," : "", Json(s.base).c_str(), s.stripe, s.volumes.size(),
                s.problems.empty() ? "true" : "false",
                JsonList(s.problems).c_str());
  }
  std::printf("],\"sets\":[");
  for (size_t i = 0; i < sets.size(); ++i) {
    const SetReport& set = sets[i];
    std::printf("%s{\"name\":%s,\"stripes\":%d,\"expected_stripes\":%d,"
                "\"complete\":%s,\"problems\":%s}",
                i ? "," : "", Json(set.base).c_str(), set.found, set.expected,
                set.problems.empty() ? "true" : "false",
                JsonList(set.problems).c_str());
  }
  std::printf("]}\n");
}

}  // namespace

int RunInspect(const std::vector<std::string>& paths, bool json) {
  std::vector<VolumeFile> files;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(p, ec)) {
        std::string base;
        int s = 0, v = 0;
        if (e.is_regular_file(ec) &&
            ParseVolumeFileName(e.path().filename().string(), &base, &s, &v))
          names.push_back(e.path().string());
      }
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) files.push_back(ReadVolumeFile(n));
    } else if (fs::exists(p, ec)) {
      files.push_back(ReadVolumeFile(p));
    } else {
      ConsoleLine(p + ": no such file or directory");
      return 1;
    }
  }
  if (files.empty()) {
    ConsoleLine("no volume files found");
    return 1;
  }

  // Group by the stripe the file name says, else by the serial's stripe.
  std::map<std::pair<std::string, int>, StripeReport> by_stripe;
  for (const VolumeFile& v : files) {
    std::pair<std::string, int> key =
        v.named ? std::make_pair(v.base, v.name_stripe) : std::make_pair(std::string(), v.stripe);
    StripeReport& s = by_stripe[key];
    s.base = key.first;
    s.stripe = key.second;
    s.volumes.push_back(&v);
  }
  std::vector<StripeReport> stripes;
  std::map<std::string, SetReport> by_set;
  std::map<std::string, std::set<unsigned long long>> backup_ids;
  for (auto& [key, s] : by_stripe) {
    CheckStripe(&s);
    SetReport& set = by_set[s.base];
    set.base = s.base;
    ++set.found;
    for (const VolumeFile* v : s.volumes)
      if (v->has_stream_header) {
        set.expected = std::max(set.expected, static_cast<int>(v->stream.stripes));
        backup_ids[s.base].insert(v->stream.backup_id);
      }
    stripes.push_back(s);
  }
  std::vector<SetReport> sets;
  bool ok = true;
  for (auto& [base, set] : by_set) {
    for (int i = 0; i < std::max(set.expected, set.found); ++i)
      if (!by_stripe.count({base, i}))
        set.problems.push_back("stripe " + std::to_string(i) + " is missing");
    if (backup_ids[base].size() > 1)
      set.problems.push_back("its stripes come from different backups");
    ok = ok && set.problems.empty();
    sets.push_back(set);
  }
  for (const StripeReport& s : stripes) ok = ok && s.problems.empty();
  if (json)
    PrintJson(files, stripes, sets, ok);
  else
    PrintText(files, stripes, sets);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace orvhost
