// orvhost backup: deals the input out over the stripes and writes each
// stripe through the library on its own thread.
#ifndef ORVHOST_BACKUP_H
#define ORVHOST_BACKUP_H

#include <cstdint>
#include <string>
#include <vector>

#include "job.h"
#include "platform.h"
#include "stream_format.h"

namespace orvhost {

struct BackupOptions {
  std::string lib;
  std::string to = "orv-backup";
  std::string name = "stripe";
  int stripes = 0;             // 0: one, or one per --device
  long long capacity_kb = -1;  // -1: the library's default
  uint32_t record = 0;  // 0: kDefaultRecordSize, halved to fit small volumes
  bool unattended = false;
  std::vector<std::string> devices;
  std::string input;
  std::string trace;  // --trace; empty: the default
};

// Returns the exit status.
int RunBackup(const BackupOptions& opt);

// The data path of a backup, on a started job whose devices are set: reads
// `src` (of input_size bytes, or kUnknownSize) and writes the stripes.
// Returns the exit status, with the closing line in *summary on success.
int BackupStream(Job* job, const BackupOptions& opt, uint64_t input_size,
                 DataSource* src, std::string* summary);

}  // namespace orvhost

#endif
