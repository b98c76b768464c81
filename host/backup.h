// orvhost backup: deals the input out over the stripes and writes each
// stripe through the library on its own thread.
#ifndef ORVHOST_BACKUP_H
#define ORVHOST_BACKUP_H

#include <cstdint>
#include <string>
#include <vector>

#include "stream_format.h"

namespace orvhost {

struct BackupOptions {
  std::string lib;
  std::string to = "orv-backup";
  std::string name = "stripe";
  int stripes = 0;             // 0: one, or one per --device
  long long capacity_kb = -1;  // -1: the library's default
  uint32_t record = kDefaultRecordSize;
  bool unattended = false;
  std::vector<std::string> devices;
  std::string input;
  std::string trace;  // --trace; empty: the default
};

// Returns the exit status.
int RunBackup(const BackupOptions& opt);

}  // namespace orvhost

#endif
