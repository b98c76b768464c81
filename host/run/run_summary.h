// The closing figures of a backup, restore or verify, and the one JSON
// document --json prints of them on standard output.
#ifndef ORVHOST_RUN_SUMMARY_H
#define ORVHOST_RUN_SUMMARY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_os.h"

namespace orvhost {

struct RunSummary {
  // backup, restore or verify; after a usage error, the subcommand named
  // ("" when none)
  std::string command;
  bool figures = false;  // the stream was read or written whole
  uint64_t bytes = 0;
  int stripes = 0;
  int volumes = 0;
  std::string digest;      // the stream digest in hex
  std::string generation;  // the generation written or read, "" when none
  std::string set;         // the set's folder, "" for --device strings
  std::string output;      // the restored file, or "-"
  std::string trace;       // the trace file, "" when none
  bool usage_error = false;  // the command line was wrong: nothing was run
};

// The document: what was done, its figures (null where the run did not
// get that far), the duration, the exit status with its meaning, the
// failures (the lines printed on standard error as such) and the warnings.
std::string SummaryJson(const RunSummary& s, double seconds, int status,
                        const std::vector<std::string>& failures,
                        const std::vector<std::string>& warnings);

// The original standard output, taken before the trace is routed, where
// the document goes at the end of the run.
class JsonReport {
 public:
  // Takes standard output when `wanted`; does nothing otherwise.
  explicit JsonReport(bool wanted);
  // Prints the document of `s` (the console's failures and warnings with
  // it) and returns `status`.
  int Finish(const RunSummary& s, double seconds, int status);

 private:
  std::unique_ptr<DataSink> out_;
};

}  // namespace orvhost

#endif
