// What inspect finds, as the checks of set_report.cc leave it for the
// text and JSON printers of set_report_output.cc.
#ifndef ORVHOST_SET_REPORT_MODEL_H
#define ORVHOST_SET_REPORT_MODEL_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "format/stream_format.h"
#include "set/diagnose.h"
#include "set/volume_file.h"

namespace orvhost {
namespace inspect {

inline const char* StatusName(Severity s) {
  return s == kFine ? "complete" : s == kMissing ? "incomplete" : "damaged";
}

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
  uint64_t records = 0;      // data records on its volumes
};

struct SetReport {
  std::string dir;
  std::string base;
  std::vector<const StripeReport*> stripes;
  const StreamHeader* header = nullptr;  // of its lowest stripe that has one
  int expected = 0;                      // stripes, from the stream header
  Problems problems;
  Severity status = kFine;
  std::string reason;  // the first of its worst problems
};

struct Report {
  std::vector<VolumeFile> files;
  std::vector<StripeReport> stripes;
  std::vector<SetReport> sets;
  std::vector<const VolumeFile*> others;  // files that belong to no stripe
  std::vector<std::string> errors;        // paths that could not be looked at
  // The folders that are generations of a set's folder, by path: their
  // names there (ID, .ID.partial, .ID.removing); leftovers of runs that
  // did not finish do not count towards the status.
  std::map<std::string, std::string> generation;
  std::set<std::string> leftover;
  Severity status = kFine;
  std::string reason;  // when there is nothing to report on
  bool ok = false;
};

void PrintText(const Report& r, std::string* out);
// One JSON document, ending in a line end.
void PrintJson(const Report& r, std::string* out);

}  // namespace inspect
}  // namespace orvhost

#endif
