// What a restore found where a stripe's volume should be, for the message
// of a failure at that volume, and the volumes of a disk set that are not
// there yet.
#ifndef ORVHOST_DIAGNOSE_H
#define ORVHOST_DIAGNOSE_H

#include <cstdint>
#include <string>
#include <vector>

#include "set/naming.h"

namespace orvhost {

// The library reads a stripe's data, not what follows its last record. On
// disk the host looks itself that the last volume ends as written: the EOF
// trailer right after the end record, which ends at `end_at`. Returns what
// is wrong, or "" (call once the library has closed the stripe: Windows
// holds an open volume file exclusively).
// *io_error, when given, tells whether the problem is that the system
// failed to let the file be examined or read (an error of the run).
std::string LastVolumeEndProblem(const Device& dev, int volume, uint64_t end_at,
                                 bool* io_error = nullptr);

// What the host found at a volume's file.
struct VolumeFinding {
  std::string text;  // what is wrong, the file named; empty: nothing found
  // The system failed to examine, open, read or close the file: the text
  // gives its reason, and nothing is known of the file itself. An error of
  // the run, never damage of the set.
  bool io_error = false;
};

// Examines volume `volume` of stripe `stripe` on a disk device and says
// what is wrong with it: missing, not a volume file, a volume of another
// stripe, out of order, of another backup (backup_id, when not 0), or cut
// short; or that the system could not let it be read. Nothing found when
// the file looks right or the device is a tape. The records are checked
// as stream format `version` has them.
VolumeFinding DiagnoseVolume(const Device& dev, int stripe, int volume,
                             uint64_t backup_id, uint32_t record_size,
                             uint32_t version);

struct MissingVolume {
  int stripe;
  int volume;
  std::string path;
};

// The volumes of a disk set that are not in its folder: gaps in each
// stripe's numbering, and the next one after a last volume that ends with
// an end-of-volume trailer (the stripe goes on).
std::vector<MissingVolume> MissingVolumes(const VolumeSet& set);

}  // namespace orvhost

#endif
