#include "binding/devices.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "binding/catalogue.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

bool KeyIs(const std::string& key, const char* want) {
  size_t n = 0;
  for (; want[n]; ++n) {
    if (n >= key.size() ||
        std::tolower(static_cast<unsigned char>(key[n])) != want[n])
      return false;
  }
  return n == key.size();
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

uint64_t CapacityBytes(long long kb) {
  if (kb < ORV_MIN_CAPACITY_KB) kb = ORV_MIN_CAPACITY_KB;
  if (kb > kMaxCapacityKb) kb = kMaxCapacityKb;
  kb -= kb % ORV_CAPACITY_STEP_KB;
  return static_cast<uint64_t>(kb) * 1024u;
}

Device DescribeDevice(const std::string& archdev) {
  Device d;
  d.archdev = archdev;
  size_t pos = 0;
  while (pos < archdev.size()) {
    size_t eq = archdev.find('=', pos);
    if (eq == std::string::npos) break;
    size_t end = archdev.find(';', eq + 1);
    if (end == std::string::npos) end = archdev.size();
    std::string key = archdev.substr(pos, eq - pos);
    std::string value = archdev.substr(eq + 1, end - eq - 1);
    if (KeyIs(key, "devname")) d.devname = value;
    if (KeyIs(key, "capacity")) {
      d.capacity_kb = std::strtoll(value.c_str(), nullptr, 10);  // saturates
      d.capacity = CapacityBytes(d.capacity_kb);
    }
    if (KeyIs(key, "blocksize")) d.blocksize = static_cast<uint32_t>(std::atol(value.c_str()));
    pos = end + 1;
  }
  d.tape = IsTapeName(d.devname) || d.devname.rfind("\\\\\\\\.\\\\", 0) == 0;
  size_t cut = d.devname.find_last_of("/\\");
  d.dir = cut == std::string::npos ? std::string(".") : d.devname.substr(0, cut);
  return d;
}

std::string DiskArchdev(const std::string& base, long long capacity_kb,
                        bool attended) {
  std::string s = "devname=" + base + ";dbtype=KTXn";
  if (capacity_kb >= 0) s += ";capacity=" + std::to_string(capacity_kb);
  s += attended ? ";attended=1" : ";attended=0";
  return s;
}

std::string StripeBase(const std::string& dir, const std::string& name,
                       int stripe) {
  std::string base = dir;
  if (!base.empty() && base.back() != '/' && base.back() != '\\')
    base += PathSeparator();
  return base + name + std::to_string(stripe);
}

// The capacity comes from a stream header that anyone may have written:
// it is held below 2^62 bytes, so that no sum here can overflow (a write
// costs at most 2^32 + a block).
VolumePlanner::VolumePlanner(uint64_t capacity, bool tape, uint32_t blocksize)
    : capacity_(static_cast<long long>(
          capacity < (1ull << 62) ? capacity : (1ull << 62))),
      tape_(tape),
      blocksize_(blocksize ? blocksize : kDefaultBlockSize) {
  left_ = Empty();
}

uint64_t VolumePlanner::Cost(uint32_t n) const {
  if (!tape_) return n;
  uint64_t blocks = (uint64_t{n} + blocksize_ - 1) / blocksize_;
  return (blocks ? blocks : 1) * blocksize_;
}

long long VolumePlanner::Empty() const {
  return capacity_ - static_cast<long long>(Cost(80) + Cost(68) + Cost(80));
}

bool VolumePlanner::Fits(uint32_t n) const {
  return static_cast<long long>(n) <= Empty();
}

uint64_t VolumePlanner::VolumesFor(uint32_t first, uint32_t n, uint64_t count) const {
  const long long cost = static_cast<long long>(Cost(n));
  const long long size = static_cast<long long>(n);
  // How many writes of n go onto a volume with `left` bytes free: each one
  // that starts with n bytes left, however far its blocks then reach.
  auto fit = [&](long long left) -> uint64_t {
    return left >= size ? static_cast<uint64_t>((left - size) / cost) + 1 : 0;
  };
  const uint64_t on_first = fit(Empty() - static_cast<long long>(Cost(first)));
  if (count <= on_first) return 1;
  const uint64_t per = fit(Empty());
  if (per == 0) return UINT64_MAX;
  return 1 + (count - on_first + per - 1) / per;
}

int VolumePlanner::Place(uint32_t n) {
  if (left_ < static_cast<long long>(n) && Fits(n)) {
    ++volume_;
    left_ = Empty();
  }
  offset_ = static_cast<uint64_t>(capacity_ - left_);
  left_ -= static_cast<long long>(Cost(n));
  return volume_;
}

bool ParseVolumeFileName(const std::string& file, std::string* name,
                         int* stripe, int* volume) {
  size_t dot = file.rfind('.');
  if (dot == std::string::npos || !AllDigits(file.substr(dot + 1)))
    return false;
  size_t d = dot;
  while (d > 0 && std::isdigit(static_cast<unsigned char>(file[d - 1]))) --d;
  if (d == dot) return false;
  std::string digits = file.substr(d, dot - d);
  // "stripe10" is stripe 10 of "stripe", never stripe 0 of "stripe1".
  if (digits.size() > 1 && digits[0] == '0') return false;
  // Numbers of more than nine digits are no names the library writes, and
  // would not fit an int.
  if (digits.size() > 9 || file.size() - dot - 1 > 9) return false;
  *name = file.substr(0, d);
  *stripe = std::atoi(digits.c_str());
  *volume = std::atoi(file.c_str() + dot + 1);
  return true;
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
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string n;
    int stripe = 0, volume = 0;
    if (!ParseVolumeFileName(entry.path().filename().string(), &n, &stripe,
                             &volume))
      continue;
    if (stripe == 0 && volume == 1 && (name.empty() || n == name)) {
      const std::string problem = SetNameProblem(n);
      if (problem.empty())
        names.insert(n);
      else if (passed_over.empty())
        passed_over = " (passed over: the name " + n + " " + problem + ")";
    }
  }
  if (ec) {
    *why = "cannot read the folder " + dir + ": " + ec.message();
    return false;
  }
  if (names.empty()) {
    *why = "no volume set in " + dir + " (no file " +
           (name.empty() ? std::string("NAME") : name) + "0.1)" + passed_over;
    return false;
  }
  if (names.size() > 1) {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    *why = "several volume sets in " + dir + " (" + list +
           "); choose one with --name";
    return false;
  }
  set->dir = dir;
  set->name = *names.begin();
  set->stripes = 0;
  while (fs::exists(StripeBase(dir, set->name, set->stripes) + ".1", ec))
    ++set->stripes;
  return true;
}

}  // namespace orvhost
