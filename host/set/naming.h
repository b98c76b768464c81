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

// Base name of stripe i's volume files in dir: dir/NAMEi.
std::string StripeBase(const std::string& dir, const std::string& name,
                       int stripe);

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

// A --name value: a plain base name (no folder part) that does not end in
// a digit. False with the reason in *why.
bool CheckBaseName(const std::string& name, std::string* why);

// A disk volume set: stripes 0..stripes-1 of dir/NAMEi.N.
struct VolumeSet {
  std::string dir;
  std::string name;
  int stripes = 0;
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

// Finds the set in dir: with `name` empty, the one base name NAME for
// which NAME0.1 exists. Names that fail SetNameProblem are no set's: they
// are passed over, and named in *why when no set is found. False with
// *why when there is none or several.
bool DiscoverSet(const std::string& dir, const std::string& name,
                 VolumeSet* set, std::string* why);

// Splits "NAMEi.N" into its parts; false when the file name is not one.
bool ParseVolumeFileName(const std::string& file, std::string* name,
                         int* stripe, int* volume);

}  // namespace orvhost

#endif
