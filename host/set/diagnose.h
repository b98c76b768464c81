// The one model of what is wrong with a set's volumes, and the words for
// it. inspect judges every volume file of a folder with it; restore and
// verify judge the file of a volume the library failed at, and the end of
// each stripe's last volume, with the same functions, so that a defect
// reads the same in all three.
#ifndef ORVHOST_DIAGNOSE_H
#define ORVHOST_DIAGNOSE_H

#include <cstdint>
#include <string>
#include <vector>

#include "set/naming.h"
#include "set/volume_file.h"

namespace orvhost {

// What a problem does to a set: something is missing (the set is
// incomplete, as an interrupted backup leaves it) or something present is
// wrong (damaged). Damage weighs more.
enum Severity { kFine = 0, kMissing = 1, kDamaged = 2 };

struct Problem {
  Severity severity;
  std::string text;
};
using Problems = std::vector<Problem>;

Severity Worst(const Problems& p);

// Where a volume stands in its stripe, as far as the caller knows: the
// last of the stripe's files, one before others, or not known (a single
// volume the library failed at).
enum class Position { kUnknown, kLast, kBeforeLast };

// Judges volume file `v` where volume `volume` of stripe `stripe` belongs:
// whether it could be read, is a volume file with sound labels, carries
// this place in its serial, and ends with the trailer its position needs.
// Appends what is wrong to *out; nothing when the file looks right.
void JudgeVolume(const VolumeFile& v, int stripe, int volume, Position at,
                 Problems* out);

// The words for the defects found outside one file's labels.
// The file name of a volume, NAMEi.N; "volume N" when the set has no name.
std::string VolumeName(const std::string& base, int stripe, long long volume);
// Volumes `from` to `to` of a stripe are not there.
std::string MissingText(const std::string& base, int stripe, long long from,
                        long long to);
std::string OtherBackupText(const std::string& file);
// `stray` follows `eof`, whose EOF trailer ends the stripe.
std::string PastEndText(const std::string& stray, const std::string& eof);

// On disk, whether the stripe's last volume ends as written: judged as a
// last volume, its EOF trailer right after the end record (which ends at
// `end_at`). Returns what is wrong, or "" (call once the library has
// closed the stripe: Windows holds an open volume file exclusively).
// *io_error, when given, tells whether the system failed to let the file
// be examined or read (an error of the run). A file numbered after the
// last volume is no part of the backup (a leftover or a copy): *stale,
// when given, says so, and it is not counted as wrong.
std::string LastVolumeEndProblem(const Device& dev, int stripe, int volume,
                                 uint64_t end_at, bool* io_error = nullptr,
                                 std::string* stale = nullptr);

// What the host found at a volume's file.
struct VolumeFinding {
  std::string text;  // what is wrong, the file named; empty: nothing found
  // The system failed to examine, open, read or close the file: the text
  // gives its reason, and nothing is known of the file itself. An error of
  // the run, never damage of the set.
  bool io_error = false;
};

// Examines volume `volume` of stripe `stripe` on a disk device after the
// library failed at it, and says what is wrong: missing, not a volume file,
// a volume of another stripe, out of order, of another backup (backup_id,
// when not 0), or cut short; or that the system could not let it be read.
// Nothing found when the file looks right or the device is a tape. The
// records are checked as stream format `version` has them.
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
