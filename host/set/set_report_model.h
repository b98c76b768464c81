// What inspect finds, as the checks of set_report.cc leave it for the
// text and JSON printers of set_report_output.cc.
#ifndef ORVHOST_SET_REPORT_MODEL_H
#define ORVHOST_SET_REPORT_MODEL_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "format/key_file.h"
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
  // Files numbered after the volume whose EOF trailer ends the stripe: no
  // part of the backup (the library stops at that volume), a warning.
  std::vector<const VolumeFile*> stale;
  std::set<const VolumeFile*> bad;  // the volumes a problem names
  Problems problems;
  std::vector<std::string> warnings;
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
  const StreamEnd* end = nullptr;  // of its first stripe with a sound one
  int volumes = 0;                 // its volume files, stale ones included
  uint64_t volume_bytes = 0;       // their sizes
  bool deep = false;               // every record was read and checked
  std::string deep_problem;        // what that reading found; empty: none
};

// What a run that did not finish left in a set's folder.
struct Leftover {
  std::string path;
  std::string name;  // .ID.partial or .ID.removing
  uint64_t bytes = 0;
};

struct Report {
  std::vector<VolumeFile> files;
  std::vector<StripeReport> stripes;
  std::vector<SetReport> sets;
  std::vector<const VolumeFile*> others;  // files that belong to no stripe
  std::vector<std::string> errors;        // paths that could not be looked at
  // Files numbered as volumes are but by no volume's rule (bk0.02): not
  // read, warned of.
  std::vector<std::string> strays;
  // The folders that are generations of a set's folder, by path: their
  // names there (ID, .ID.partial, .ID.removing); leftovers of runs that
  // did not finish do not count towards the status.
  std::map<std::string, std::string> generation;
  std::set<std::string> leftover;
  std::vector<Leftover> leftovers;
  std::set<std::string> named;  // files named on the command line
  bool volume_list = false;     // every volume on a line of its own
  bool deep = false;            // read every record of a complete set
  // The folders are those of one set spread over them: the stripes of a
  // generation (or of the folders themselves) in all of them form one set.
  bool spread = false;
  KeyFile* keys = nullptr;      // with deep: the key encrypted sets are opened with
  std::vector<std::string> key_problems;  // sets the key does not open
  Severity status = kFine;
  std::string reason;  // when there is nothing to report on
  bool ok = false;
};

// Reads every record of `set` (whole in structure: its header and end
// record are there) and checks it as a verify does; what is wrong, or "".
// An encrypted set's records are opened with `keys` when given, checked
// as stored when not; a key that is not the set's is told in *key_problem
// (nothing is read then).
std::string ReadEveryRecord(const SetReport& set, KeyFile* keys,
                            std::string* key_problem);

void PrintText(const Report& r, std::string* out);
// One JSON document, ending in a line end.
void PrintJson(const Report& r, std::string* out);

}  // namespace inspect
}  // namespace orvhost

#endif
