// orvhost restore and verify: read every stripe back through the library
// on its own thread, check each record, and reassemble the input.
#ifndef ORVHOST_RESTORE_H
#define ORVHOST_RESTORE_H

#include <string>

#include <vector>

#include "binding/job.h"
#include "platform/platform.h"
#include "pipeline/record_pool.h"
#include "run/run_summary.h"

namespace orvhost {

class KeyFile;

struct RestoreOptions {
  std::string lib;
  std::string from = "orv-backup";
  std::string name;  // empty: the one set found in `from`
  std::string generation;  // empty: the newest complete one
  std::vector<std::string> devices;
  bool unattended = false;
  std::string output;  // "-": standard output; empty with verify_only
  bool force = false;  // replace an existing output file
  bool verify_only = false;
  std::string trace;  // --trace; empty: the default
  bool json = false;  // --json: a summary document on standard output
  std::string key_file;  // --key-file: an encrypted set's key
};

// The record memory a restore or verify of `stripes` stripes of
// `record`-byte records takes; `placers`: into a file, placed at offsets.
MemoryPlan RestoreMemoryPlan(int stripes, uint32_t record, bool placers);

// Returns the exit status.
int RunRestore(const RestoreOptions& opt, RunState* run);

// The data path of a restore (verb "restore") or verify ("verify", with
// no sink), on a started job whose devices are set. Returns the exit
// status, with the closing line in *summary on success, and its figures
// in *figures when given.
// `keys`: an encrypted set's key (null: none given).
int RestoreStream(Job* job, DataSink* sink, const std::string& sink_name,
                  const char* verb, std::string* summary,
                  RunSummary* figures = nullptr, KeyFile* keys = nullptr);

}  // namespace orvhost

#endif
