#include "trace_route.h"

#include <filesystem>
#include <system_error>

#include "platform.h"
#include "volume_file.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

// Why the trace must not go to `path`, or "" when it may: a file of the run
// (under any name: links, other spellings) or a volume of some set.
std::string KeptFile(const std::string& path, const std::vector<std::string>& keep) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return "";
  for (const std::string& k : keep)
    if (!k.empty() && fs::equivalent(path, k, ec)) return "it is " + k + ", which this run uses";
  return ReadVolumeFile(path).is_volume ? "it holds a volume" : "";
}

}  // namespace

bool TraceMayGoTo(const std::string& option, const std::vector<std::string>& keep,
                  std::string* why) {
  if (option.empty() || option == "-") return true;
  std::string reason = KeptFile(option, keep);
  if (reason.empty()) return true;
  *why = "refusing to write the trace over " + option + ": " + reason;
  return false;
}

bool RouteTrace(const std::string& option, const std::string& set_dir,
                const std::string& name, bool stdout_carries_data,
                const std::vector<std::string>& keep, std::string* file,
                std::string* why) {
  file->clear();
  if (!option.empty()) {
    if (!TraceMayGoTo(option, keep, why)) return false;
    std::string reason;
    if (!SendStdoutTo(option, &reason)) {
      *why = "cannot create the trace file " + option + ": " + reason;
      return false;
    }
    if (option != "-") *file = option;
    return true;
  }
  if (!stdout_carries_data && !StdoutIsTerminal()) return true;
  const std::string leaf = (name.empty() ? std::string("orvhost") : name) +
                           ".trace";
  std::string reason;
  std::string path = (fs::path(set_dir.empty() ? "." : set_dir) / leaf).string();
  if (!SendStdoutTo(path, &reason)) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    path = (tmp / ("orvhost-" + leaf)).string();
    if (ec || !SendStdoutTo(path, &reason)) {
      // Nowhere to write it: better lost than in the way.
      SendStdoutTo("-", &reason);
      return true;
    }
  }
  *file = path;
  return true;
}

}  // namespace orvhost
