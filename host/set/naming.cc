/*
 * Maps between a set's name, the files its volumes are kept in and the device strings given to the
 * library. VolumeStem is the one rule for where the name ends and the stripe number begins; the
 * builders write by it and ParseVolumeFileName undoes it. DiscoverSet and the link and stray
 * checks read a folder through that parser, while DevicesFor and DiskDevicesFor go the other way
 * and build one Device per stripe. Nothing is escaped in a device string, so names are checked
 * before they are put into one. Functions with a why argument return false and put the refusal
 * there.
 */
#include "set/naming.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "binding/catalogue.h"
#include "binding/job.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

// An empty string is no number, so "bk0." has no volume number. The cast is needed because isdigit
// is undefined for negative char values.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Base /b/db, 2048 KB and unattended give "devname=/b/db;dbtype=KTXn;capacity=2048;attended=0". A
// capacity of 0 is still written; only a negative one is left out. The base goes in as it is, so
// the caller must have refused a ';' first.
std::string DiskArchdev(const std::string& base, long long capacity_kb,
                        bool attended) {
  std::string s = "devname=" + base + ";dbtype=KTXn";
  if (capacity_kb >= 0) s += ";capacity=" + std::to_string(capacity_kb);
  s += attended ? ";attended=1" : ";attended=0";
  return s;
}

Device DiskDevice(const std::string& base, long long capacity_kb, bool attended) {
  Device d;
  d.archdev = DiskArchdev(base, capacity_kb, attended);
  d.devname = base;
  d.dir = FolderOf(base);
  d.capacity_kb = capacity_kb;
  if (capacity_kb >= 0) d.capacity = CapacityBytes(capacity_kb);
  return d;
}

// "db" stays "db" and "db7" becomes "db7_"; "db7_" does not end in a digit and stays as it is.
// Without the separator, stripe 0 of "x1" and stripe 10 of "x" would both be x10. The test for
// empty must come first, as back() needs a character.
std::string VolumeStem(const std::string& name) {
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back())))
    return name + kStripeSeparator;
  return name;
}

bool SameSetName(const std::string& a, const std::string& b) {
  return VolumeStem(a) == VolumeStem(b);
}

std::string StripeBase(const std::string& dir, const std::string& name,
                       int stripe) {
  std::string base = dir;
  // An empty dir gets no separator: the base stays relative instead of starting at the root.
  if (!base.empty() && base.back() != '/' && base.back() != '\\')
    base += PathSeparator();
  return base + VolumeStem(name) + std::to_string(stripe);
}

std::string VolumeFileName(const std::string& name, int stripe, long long volume) {
  return VolumeStem(name) + std::to_string(stripe) + "." + std::to_string(volume);
}

// Reads from the right, since the name itself may hold dots and digits. "db7_0.12" splits at the
// last dot into volume 12 and "db7_0"; the digits before the dot give stripe 0, and "db7_" loses
// its separator to give "db7". The outputs are written only on success.
bool ParseVolumeFileName(const std::string& file, std::string* name,
                         int* stripe, int* volume) {
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string vol = file.substr(dot + 1);
  // The library names volumes 1, 2, ... in decimal: "bk0.02" or "bk0.0"
  // is no file it ever opens. More than nine digits would not fit an int.
  if (!AllDigits(vol) || vol[0] == '0' || vol.size() > 9) return false;
  // Steps back over the whole run of digits before the dot, so d ends at the first digit of the
  // stripe number. If it has not moved, there is no stripe number.
  size_t d = dot;
  while (d > 0 && std::isdigit(static_cast<unsigned char>(file[d - 1]))) --d;
  if (d == dot) return false;
  const std::string digits = file.substr(d, dot - d);
  // "stripe10" is stripe 10 of "stripe", never stripe 0 of "stripe1".
  if ((digits.size() > 1 && digits[0] == '0') || digits.size() > 9) return false;
  // The separator is dropped only after a digit: "x_0.1" belongs to the set "x_", because
  // VolumeStem adds none to a name like "x".
  std::string stem = file.substr(0, d);
  // NAME_i: the separator follows a name that ends in a digit.
  if (stem.size() >= 2 && stem.back() == kStripeSeparator &&
      std::isdigit(static_cast<unsigned char>(stem[stem.size() - 2])))
    stem.pop_back();
  // "0.1" has numbers but no name, so it is no volume.
  if (stem.empty()) return false;
  *name = stem;
  *stripe = std::atoi(digits.c_str());
  *volume = std::atoi(vol.c_str());
  return true;
}

// "bk0.02" has digits on both sides of its last dot and fails the parser, so it is stray. "bk0.1"
// parses and "notes.txt" has no number, so neither is. Testing dot == 0 first keeps file[dot - 1]
// inside the string.
bool IsStrayVolumeName(const std::string& file) {
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0 || !AllDigits(file.substr(dot + 1)) ||
      !std::isdigit(static_cast<unsigned char>(file[dot - 1])))
    return false;
  std::string name;
  int stripe = 0, volume = 0;
  return !ParseVolumeFileName(file, &name, &stripe, &volume);
}

std::string StrayText(const std::string& file) {
  return file + " is numbered as no volume is (volume files are NAMEi.N, " +
         "numbered from 1 without leading zeros): a stray file, not read";
}

std::vector<std::string> StrayWarnings(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  const std::string stem = VolumeStem(name);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    // The digit after the stem keeps out sets whose names merely begin alike: for "db", the file
    // "dbx0.02" is passed by. At most 16 warnings are kept, the first met in folder order, and
    // sorted afterwards.
    if (file.compare(0, stem.size(), stem) == 0 && file.size() > stem.size() &&
        std::isdigit(static_cast<unsigned char>(file[stem.size()])) &&
        IsStrayVolumeName(file) && out.size() < 16)
      out.push_back("warning: " + StrayText(file));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string SetNameProblem(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos)
    return "holds a folder";
  if (name.find(';') != std::string::npos)
    return "holds a ';', which ends a value in a device string";
  if (name.find('=') != std::string::npos)
    return "holds a '=', which would make a key in a device string";
  return std::string();
}

std::string DiskBaseProblem(const std::string& base) {
  if (base.find(';') != std::string::npos)
    return "holds a ';', which ends a value in a device string";
  // rfind with position 0 can match only at the start, so this is a plain prefix test.
  auto starts = [&](const char* prefix) { return base.rfind(prefix, 0) == 0; };
  if (starts("\\\\.\\") || starts("\\\\?\\") || starts("//./") || starts("//?/") ||
      IsTapeName(base))
    return "begins as a device's name does, not a file's";
  return std::string();
}

bool DiscoverSet(const std::string& dir, const std::string& name,
                 VolumeSet* set, std::string* why) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *why = dir + (fs::exists(dir, ec) ? " is not a directory" : " does not exist");
    return false;
  }
  std::set<std::string> names;
  std::string passed_over;
  bool of_name = false;  // some volume of the set `name` is there
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string n;
    int stripe = 0, volume = 0;
    if (!ParseVolumeFileName(entry.path().filename().string(), &n, &stripe,
                             &volume))
      continue;
    // Noted for any stripe and volume, while only NAME0.1 makes a candidate below. With just db0.2
    // and db1.1 in the folder, a search for "db" finds no candidate but knows the set is there,
    // which becomes first_missing.
    of_name = of_name || (!name.empty() && SameSetName(n, name));
    if (stripe == 0 && volume == 1 && (name.empty() || SameSetName(n, name))) {
      const std::string problem = SetNameProblem(n);
      if (problem.empty())
        names.insert(n);
      else if (passed_over.empty())
        passed_over = " (passed over: the name " + n + " " + problem + ")";
    }
  }
  // Must come before the tests on names: a folder that cannot be opened yields no entries and
  // would otherwise be reported as holding no set.
  if (ec) {
    *why = "cannot read the folder " + dir + ": " + ec.message();
    return false;
  }
  set->first_missing = names.empty() && of_name;
  if (set->first_missing) {
    set->dir = dir;
    set->name = name;
    *why = VolumeFileName(name, 0, 1) + " is missing: the set " + name + " in " + dir +
           " has other volumes, but not the first of stripe 0";
    return false;
  }
  if (names.empty()) {
    *why = "no volume set in " + dir + " (no file " +
           (name.empty() ? std::string("NAME0.1") : VolumeFileName(name, 0, 1)) + ")" +
           passed_over;
    return false;
  }
  // Only a search without a name can get here with several; the std::set lists them in sorted
  // order.
  if (names.size() > 1) {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    *why = "several volume sets in " + dir + " (" + list +
           "); choose one with --name";
    return false;
  }
  set->dir = dir;
  // The name as the files show it, not as asked: a search for "x1_" that finds x1_0.1 gives "x1".
  set->name = *names.begin();
  // A link counts as there: it is refused by name (LinkedVolume), not
  // taken for the end of the set.
  set->stripes = 0;
  // Counts up to the first gap: with first volumes for stripes 0, 1 and 3 the result is 2.
  while (fs::exists(fs::symlink_status(StripeBase(dir, set->name, set->stripes) + ".1", ec)))
    ++set->stripes;
  return true;
}

std::string LinkedVolume(const std::string& dir, const std::string& name) {
  std::error_code ec;
  std::vector<std::string> links;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string n;
    int stripe = 0, volume = 0;
    const std::string file = entry.path().filename().string();
    std::error_code st;
    if (ParseVolumeFileName(file, &n, &stripe, &volume) && SameSetName(n, name) &&
        entry.is_symlink(st))
      links.push_back(file);
  }
  if (links.empty()) return std::string();
  // Folder order is not fixed; sorting makes the link named the same on each run.
  std::sort(links.begin(), links.end());
  return links.front() + " " + kLinkRefused;
}

std::string LinkedDeviceVolume(const std::string& devname) {
  std::error_code ec;
  for (long long v = 1; v <= ORV_MAX_VOLUME; ++v) {
    const fs::path path = devname + "." + std::to_string(v);
    const fs::file_status st = fs::symlink_status(path, ec);
    // symlink_status looks at the link itself, so a link whose target is gone still exists here
    // and is refused below, not taken for the end of the volumes.
    if (!fs::exists(st)) return std::string();
    if (fs::is_symlink(st)) return path.filename().string() + " " + kLinkRefused;
  }
  return std::string();
}

// Empty parts are kept, so that CheckFolders can refuse them: "a,,b" gives "a", "" and "b", and an
// empty list gives one empty string. Spaces are not trimmed.
std::vector<std::string> SplitFolders(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    out.push_back(list.substr(at, comma == std::string::npos ? std::string::npos
                                                              : comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

bool CheckFolders(const std::vector<std::string>& dirs, std::string* why) {
  if (dirs.empty() || static_cast<int>(dirs.size()) > kMaxStripes) {
    *why = "give 1 to " + std::to_string(kMaxStripes) + " folders";
    return false;
  }
  std::set<std::string> seen;
  for (const std::string& d : dirs) {
    if (d.empty()) {
      *why = "an empty folder name in the list of folders (folders are "
             "separated by commas)";
      return false;
    }
    // Compared in the form AbsoluteDir gives, so two spellings that it resolves to one folder
    // count as the same.
    if (!seen.insert(AbsoluteDir(d)).second) {
      *why = "the folder " + d + " is given twice; each folder holds its own stripes";
      return false;
    }
  }
  return true;
}

// With two folders and five stripes, the first folder gets stripes 0, 2 and 4 and the second 1 and
// 3. dirs must not be empty, as the stripe number is taken modulo its size. On failure *out keeps
// the devices built so far, so use it only after true.
bool DiskDevicesFor(const std::vector<std::string>& dirs, const std::string& name,
                    int stripes, long long capacity_kb, bool attended,
                    std::vector<Device>* out, std::string* why) {
  out->clear();
  for (int i = 0; i < stripes; ++i) {
    const std::string abs =
        AbsoluteDir(dirs[static_cast<size_t>(FolderOfStripe(i, static_cast<int>(dirs.size())))]);
    // The folder goes into a device string, where ';' ends the value.
    if (abs.find(';') != std::string::npos) {
      *why = "the folder " + abs + " holds a ';', which a device string "
             "cannot carry: use a folder without one";
      return false;
    }
    const std::string base = StripeBase(abs, name, i);
    const std::string problem = DiskBaseProblem(base);
    if (!problem.empty()) {
      *why = "the volume files " + base + ".N cannot be named in a device string: "
             "the name " + problem;
      return false;
    }
    // Tested for each stripe because the number is part of the base: db9 may just fit where db10
    // is one character too long.
    if (static_cast<long long>(base.size()) > kMaxDiskBaseChars) {
      const long long over = static_cast<long long>(base.size()) - kMaxDiskBaseChars;
      *why = "the volume files " + base + ".N would have names of up to " +
             std::to_string(base.size() + 5) + " characters; the library takes " +
             std::to_string(kMaxDiskBaseChars + 5) + ": give a folder (or --name) " +
             std::to_string(over) + (over == 1 ? " character" : " characters") +
             " shorter";
      return false;
    }
    out->push_back(DiskDevice(base, capacity_kb, attended));
  }
  return true;
}

namespace {

// The last capacity= value of a device string, as written; false when it
// has none.
bool CapacityValue(const std::string& archdev, std::string* value) {
  // Runs through every pair without stopping at a match, so a later capacity= replaces an earlier
  // one. Keys match in any case: "CAPACITY=1;capacity=4G" gives "4G".
  bool found = false;
  size_t pos = 0;
  while (pos < archdev.size()) {
    size_t end = archdev.find(';', pos);
    if (end == std::string::npos) end = archdev.size();
    const std::string pair = archdev.substr(pos, end - pos);
    const size_t eq = pair.find('=');
    std::string key = pair.substr(0, eq);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (eq != std::string::npos && key == "capacity") {
      *value = pair.substr(eq + 1);
      found = true;
    }
    pos = end + 1;
  }
  return found;
}

}  // namespace

std::string CapacityUnitProblem(const std::string& archdev) {
  std::string value;
  if (!CapacityValue(archdev, &value)) return "";
  size_t digits = 0;
  while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits])))
    ++digits;
  // All digits, or nothing after the '=', raises no complaint.
  if (digits == value.size()) return "";
  const std::string lead = value.substr(0, digits);
  std::string out = "capacity=" + value + " in '" + archdev +
                    "': a device string gives the capacity as a plain number of KB, "
                    "of which the library reads only the leading digits";
  if (digits > 0) out += " (" + lead + " KB here)";
  static const char kUnits[] = "KMGT";
  // A unit is recognised only as a single character after the digits: "4G" gets a suggestion,
  // "4GB" only the explanation.
  const char* unit = value.size() == digits + 1
                         ? std::strchr(kUnits, std::toupper(static_cast<unsigned char>(
                                                   value[digits])))
                         : nullptr;
  // strchr also finds the terminating zero of kUnits, so *unit rules out a zero character in the
  // value.
  if (digits > 0 && digits <= 12 && unit && *unit) {
    // The place in kUnits counts steps of 1024 from KB: G is at 2, so "4G" becomes 4 << 20, or
    // 4194304 KB.
    const unsigned long long kb = std::stoull(lead) << (10 * (unit - kUnits));
    out += "; write capacity=" + std::to_string(kb);
  }
  return out;
}

// Given device strings replace the whole plan: name, capacity_kb and attended are then not used,
// and a stripes value of 0 or less leaves the count to the strings. Otherwise the set lies in the
// one folder dir.
bool DevicesFor(const std::string& dir, const std::string& name, int stripes,
                long long capacity_kb, bool attended,
                const std::vector<std::string>& archdevs,
                std::vector<Device>* out, std::string* why) {
  out->clear();
  if (!archdevs.empty()) {
    if (stripes > 0 && stripes != static_cast<int>(archdevs.size())) {
      *why = "--stripes disagrees with the number of --device strings";
      return false;
    }
    std::set<std::string> seen;
    for (const std::string& s : archdevs) {
      Device d = DescribeDevice(s);
      if (d.devname.empty()) {
        *why = "the device string '" + s + "' has no devname=";
        return false;
      }
      // A tape's devname is a device name, not a path, so it is compared as written.
      std::string key = d.tape ? d.devname : AbsoluteDir(d.devname);
      if (!seen.insert(key).second) {
        *why = "two --device strings name the same devname " + d.devname +
               "; each stripe needs its own";
        return false;
      }
      // The library reads capacity= as a 32-bit number: a larger one would
      // come out as some other capacity than the one planned here.
      if (d.capacity_kb > kMaxCapacityKb) {
        *why = "capacity= in '" + s + "' is above " + std::to_string(kMaxCapacityKb) +
               " KB, the most a device string can give";
        return false;
      }
      if (!d.tape && IsDeviceFile(d.devname)) {
        *why = "devname " + d.devname +
               " is a device file: name a tape drive as \\\\.\\TapeN or "
               "//./TapeN (the drive /dev/nstN), and disk volumes by a "
               "base name in a folder";
        return false;
      }
      out->push_back(d);
    }
  } else if (!DiskDevicesFor({dir}, name, stripes, capacity_kb, attended, out, why)) {
    return false;
  }
  // Checks both routes; a stripe count of 0 or less without device strings passes DiskDevicesFor
  // with an empty list and is refused here.
  if (out->empty() || static_cast<int>(out->size()) > kMaxStripes) {
    *why = "the stripe count must be 1 to " + std::to_string(kMaxStripes);
    return false;
  }
  return true;
}

bool CheckBaseName(const std::string& name, std::string* why) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string::npos) {
    *why = "--name must be a plain base name, without a folder (give the "
           "folder with --to or --from)";
    return false;
  }
  if (name.find(';') != std::string::npos) {
    *why = "--name must not hold a ';', which a device string cannot carry";
    return false;
  }
  // Empty names, folders and ';' were refused above in words that speak of --name, so of
  // SetNameProblem's tests only the '=' one can still fail here.
  const std::string problem = SetNameProblem(name);
  if (!problem.empty()) {
    *why = "--name " + name + " cannot name a set: the name " + problem;
    return false;
  }
  return true;
}

bool CheckNewSetName(const std::string& name, std::string* why) {
  if (!CheckBaseName(name, why)) return false;
  // "db7_" and "db7" have the same stem, so both would write db7_0.1. "db_" passes, as no digit
  // stands before its separator.
  if (name.size() >= 2 && name.back() == kStripeSeparator &&
      std::isdigit(static_cast<unsigned char>(name[name.size() - 2]))) {
    *why = "--name " + name + " would name the volumes of " +
           name.substr(0, name.size() - 1) + " (a name ending in a digit is followed by " +
           kStripeSeparator + " and the stripe number): give --name " +
           name.substr(0, name.size() - 1);
    return false;
  }
  return true;
}

}  // namespace orvhost
