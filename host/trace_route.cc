#include "trace_route.h"

#include <filesystem>
#include <system_error>

#include "platform.h"

namespace fs = std::filesystem;

namespace orvhost {

bool RouteTrace(const std::string& option, const std::string& set_dir,
                const std::string& name, bool stdout_carries_data,
                std::string* file, std::string* why) {
  file->clear();
  if (!option.empty()) {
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
