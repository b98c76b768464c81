#include "run/trace_route.h"

#include "platform/platform.h"
#include "set/volume_file.h"

namespace orvhost {
namespace {

// Why the trace must not go to `path`, or "" when it may: a file of the run
// (under any name: links, other spellings) or a volume of some set.
std::string KeptFile(const std::string& path, const std::vector<std::string>& keep) {
  HostOs* os = CurrentHostOs();
  FileStat st;
  std::string ignored;
  if (!os->Stat(path, true, &st, &ignored) || st.type != FileStat::kRegular) return "";
  for (const std::string& k : keep)
    if (!k.empty() && os->SameFile(path, k)) return "it is " + k + ", which this run uses";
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
  std::string reason;
  bool refused = false;
  if (!option.empty()) {
    // The look by name above only gives an early answer; what holds is
    // the check SendStdoutTo makes on the file it opened.
    if (!TraceMayGoTo(option, keep, why)) return false;
    if (!SendStdoutTo(option, keep, &reason, &refused)) {
      *why = (refused ? "refusing to write the trace over " : "cannot create the trace file ") +
             option + ": " + (refused ? "it " : "") + reason;
      return false;
    }
    if (option != "-") *file = option;
    return true;
  }
  if (!stdout_carries_data && !StdoutIsTerminal()) return true;
  const std::string leaf = (name.empty() ? std::string("orvhost") : name) +
                           ".trace";
  // Beside the set only where no one else can put a file in its place;
  // otherwise in the user's own folder.
  const std::string dir = set_dir.empty() ? std::string(".") : set_dir;
  std::string path;
  std::string folder_why;
  if (IsPrivateFolder(dir, &folder_why)) {
    path = JoinPath(dir, leaf);
    if (SendStdoutTo(path, keep, &reason, &refused)) {
      *file = path;
      return true;
    }
    if (refused) {
      *why = "refusing to write the trace over " + path + ": it " + reason;
      return false;
    }
  }
  const std::string own = PrivateStateFolder(&reason);
  if (!own.empty()) {
    path = JoinPath(own, leaf);
    if (SendStdoutTo(path, keep, &reason, &refused)) {
      *file = path;
      return true;
    }
    if (refused) {
      *why = "refusing to write the trace over " + path + ": it " + reason;
      return false;
    }
  }
  // Nowhere to write it: better lost than in the way.
  SendStdoutTo("-", keep, &reason, &refused);
  return true;
}

}  // namespace orvhost
