// orvhost backup: deals the input out over the stripes and writes each
// stripe through the library on its own thread.
#ifndef ORVHOST_BACKUP_H
#define ORVHOST_BACKUP_H

#include <cstdint>
#include <string>
#include <vector>

#include "binding/job.h"
#include "platform/platform.h"
#include "pipeline/record_pool.h"
#include "format/stream_format.h"
#include "set/naming.h"

namespace orvhost {

struct BackupOptions {
  std::string lib;
  std::string to = "orv-backup";
  std::string name = kDefaultSetName;
  int stripes = 0;             // 0: one, or one per --device
  long long capacity_kb = -1;  // -1: the library's default
  uint32_t record = 0;  // 0: DefaultRecordFor the volumes
  bool unattended = false;
  std::vector<std::string> devices;
  std::string input;
  std::string trace;  // --trace; empty: the default
  int keep = 0;       // --keep: the generations to keep; 0 keeps all
  bool allow_empty = false;  // --allow-empty: an empty input is a backup
  uint64_t keep_within = 0;  // --keep-within, in seconds; 0 keeps all
  bool json = false;  // --json: a summary document on standard output
  int compress = 0;   // --compress: the zstd level; 0 stores records as they are
  bool encrypt = false;  // --encrypt: every record sealed with the key of
  std::string key_file;  // --key-file
};

// What a backup wrote, for its generation's manifest.
struct BackupOutcome {
  std::string summary;  // the closing line, on success
  uint64_t bytes = 0;
  uint64_t records = 0;
  uint8_t hash[16] = {};
  // Per stripe: the bytes placed on each disk volume, and its last volume.
  std::vector<std::vector<uint64_t>> placed;
  std::vector<int> last_volume;
};

// The record memory a backup of `stripes` stripes of `record`-byte records
// takes.
MemoryPlan BackupMemoryPlan(int stripes, uint32_t record, int level);

uint64_t NewBackupId();
uint64_t NowSeconds();

// Returns the exit status.
int RunBackup(const BackupOptions& opt, RunState* run);

// The data path of a backup, on a started job whose devices are set: reads
// `src` (of input_size bytes, or kUnknownSize) and writes the stripes.
// Returns the exit status, with the closing line in *summary on success.
int BackupStream(Job* job, const BackupOptions& opt, uint64_t input_size,
                 DataSource* src, std::string* summary);
// The same with the backup's id and time given, and what it wrote in *out.
int BackupStream(Job* job, const BackupOptions& opt, uint64_t input_size,
                 DataSource* src, uint64_t backup_id, uint64_t created,
                 BackupOutcome* out);

}  // namespace orvhost

#endif
