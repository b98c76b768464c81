// The naming of disk volume sets: the device strings of a set's stripes,
// the names of its volume files, the checks of every name that goes into
// a device string, and finding a set in a folder.
#ifndef ORVHOST_NAMING_H
#define ORVHOST_NAMING_H

#include <string>
#include <vector>

#include "binding/devices.h"

namespace orvhost {

// The base name of a new set's volume files when none is given: stripe i's
// volumes are backupi.N. Sets of any other name still read.
inline constexpr char kDefaultSetName[] = "backup";

// The decimal digits of n > 0.
constexpr long long DecimalDigits(long long n) { return n < 10 ? 1 : 1 + DecimalDigits(n / 10); }

// The longest base name of disk volume files: the library's longest
// volume file name less a dot and the digits of the highest volume.
constexpr long long kMaxDiskBaseChars =
    ORV_MAX_VOLUME_NAME_CHARS - 1 - DecimalDigits(ORV_MAX_VOLUME);

// The device string of a disk stripe whose volume files are base.1, ...
// capacity_kb < 0: leave the library's default.
std::string DiskArchdev(const std::string& base, long long capacity_kb,
                        bool attended);
// The device of that stripe, with the string DiskArchdev makes.
Device DiskDevice(const std::string& base, long long capacity_kb, bool attended);

// Stripe i's volume files of a set NAME are NAMEi.1, NAMEi.2, ...; when
// NAME ends in a digit a separator comes between it and the stripe number
// (db-7_0.1), so that the stripe number stays apart from the name.
inline constexpr char kStripeSeparator = '_';
// What comes before the stripe number: NAME, or NAME_ when NAME ends in a
// digit.
std::string VolumeStem(const std::string& name);
// Whether two names denote the same volume files ("x1" and "x1_" both
// name x1_0.1, ...).
bool SameSetName(const std::string& a, const std::string& b);

// Base name of stripe i's volume files in dir: dir/NAMEi (dir/NAME_i when
// NAME ends in a digit).
std::string StripeBase(const std::string& dir, const std::string& name,
                       int stripe);
// The file name of a volume: NAMEi.N, or NAME_i.N.
std::string VolumeFileName(const std::string& name, int stripe, long long volume);

// Builds the devices of a disk set (dir/NAMEi), or takes --device strings
// whole. On a usage problem returns false with *why: two strings naming
// the same devname, or (Linux) a devname that is a device file reached
// other than through the tape naming.
bool DevicesFor(const std::string& dir, const std::string& name, int stripes,
                long long capacity_kb, bool attended,
                const std::vector<std::string>& archdevs,
                std::vector<Device>* out, std::string* why);

// A set may be spread over several folders, given as one comma-separated
// list: stripe i of N folders lives in folder i mod N.
std::vector<std::string> SplitFolders(const std::string& list);
constexpr int FolderOfStripe(int stripe, int folders) { return stripe % folders; }
// The folders of a set: 1 to the most stripes, none empty, none twice.
// False with *why.
bool CheckFolders(const std::vector<std::string>& dirs, std::string* why);
// The devices of a disk set whose stripe i is dirs[i mod N]/NAMEi. False
// with *why when a name cannot go into a device string.
bool DiskDevicesFor(const std::vector<std::string>& dirs, const std::string& name,
                    int stripes, long long capacity_kb, bool attended,
                    std::vector<Device>* out, std::string* why);
// A device string whose capacity= is not a plain number of KB (as
// "4G", which the library reads as 4 KB): why, with the number to write
// instead where the unit is K, M, G or T; "" when it is plain or absent.
// A backup refuses such a string; a read takes it as it always did.
std::string CapacityUnitProblem(const std::string& archdev);

// A --name value: a plain base name (no folder part). False with the
// reason in *why.
bool CheckBaseName(const std::string& name, std::string* why);
// The name of a new set: CheckBaseName's, and not a digit and the
// separator at its end ("db7_"), whose volumes would be db7's: the name
// would read back without its separator. Sets of such a name written
// before still read, under either spelling.
bool CheckNewSetName(const std::string& name, std::string* why);

// A disk volume set: stripes 0..stripes-1 of dir/NAMEi.N.
struct VolumeSet {
  std::string dir;
  std::string name;
  int stripes = 0;
  // Set by DiscoverSet when the set `name` has volumes in dir but no
  // NAME0.1: the set is there, incomplete, not absent.
  bool first_missing = false;
};

// The one check of every name that goes into a device string as a disk
// set's, whether the operator gave it, a folder's files showed it or a
// set's own files named it. SetNameProblem judges a base name NAME: no
// folder in it, no ';' (it ends a value), no '=' (it would make a key).
// DiskBaseProblem judges the whole base handed to the library, folder and
// name: no ';', and no device prefix (\\.\ or //./, which name a drive,
// not a file). Each returns "" when the name may go, else why not, worded
// to follow "the name ...".
std::string SetNameProblem(const std::string& name);
std::string DiskBaseProblem(const std::string& base);

// The refusal of the first volume file of set `name` in `dir` that is a
// symbolic link ("NAME0.1 is a symbolic link: ..."); "" when none is.
std::string LinkedVolume(const std::string& dir, const std::string& name);

// The same for the volumes DEVNAME.1, DEVNAME.2, ... of a disk device
// string, up to the first number with no file.
std::string LinkedDeviceVolume(const std::string& devname);

// Finds the set in dir: with `name` empty, the one base name NAME for
// which NAME0.1 exists. Names that fail SetNameProblem are no set's: they
// are passed over, and named in *why when no set is found. False with
// *why when there is none or several.
bool DiscoverSet(const std::string& dir, const std::string& name,
                 VolumeSet* set, std::string* why);

// Volume files are read as regular files under their own name: a symbolic
// link at a volume's name is refused, never followed, by every reading of
// a set (inspect, verify, restore), with these words after the file name.
inline constexpr char kLinkRefused[] =
    "is a symbolic link: volume files are read only under their own name, "
    "never through a link (not read)";

// The one reading of a volume file's name, for every part that finds,
// lists or judges volumes: "NAMEi.N" or "NAME_i.N" (NAME ending in a
// digit) with i and N decimal, without leading zeros, N from 1. Any other
// name (bk0.02, bk00.1, bk0.0) is no volume's: a stray file. False when
// the file name is not one.
bool ParseVolumeFileName(const std::string& file, std::string* name,
                         int* stripe, int* volume);

// A file numbered as a volume is ("bk0.02", "bk00.1": digits, a dot and
// digits at its end) that ParseVolumeFileName refuses: a stray file, no
// volume of any set, named in a warning by every reading of a set.
bool IsStrayVolumeName(const std::string& file);
// The warning for such a file.
std::string StrayText(const std::string& file);
// The stray files of `dir` whose name begins as set `name`'s volumes do
// (NAMEi or NAME_i), as StrayText warnings.
std::vector<std::string> StrayWarnings(const std::string& dir, const std::string& name);

}  // namespace orvhost

#endif
