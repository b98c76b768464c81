#include "run/trace_route.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "console/console.h"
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

// A new trace file in `folder`; *path names it. The name taken by an
// earlier run of the same second gets a number, never its file.
bool NewTraceIn(const std::string& folder, const std::string& stem, std::string* path,
                std::string* why) {
  const std::string base = stem + "-" + UtcTimeText(UtcNowSeconds(), true);
  const std::string taken = ErrnoText(EEXIST);
  for (int n = 1; n <= 100; ++n) {
    *path = JoinPath(folder, base + (n == 1 ? "" : "-" + std::to_string(n)) + ".trace");
    if (SendStdoutToNew(*path, why)) return true;
    if (*why != taken) return false;
  }
  return false;
}

// The time a trace's name carries (STEM-YYYYMMDDTHHMMSSZ[-N].trace), as
// "YYYYMMDDTHHMMSS" followed by its number, so that names order by time;
// "" for a name orvhost did not give.
std::string TraceTimeKey(const std::string& name) {
  const std::string tail = ".trace";
  if (name.rfind("orvhost-", 0) != 0 || !EndsWith(name, tail)) return "";
  const std::string body = name.substr(0, name.size() - tail.size());
  for (size_t at = body.rfind('-'); at != std::string::npos && at > 0;
       at = body.rfind('-', at - 1)) {
    const std::string t = body.substr(at + 1, 16);
    bool stamp = t.size() == 16 && t[8] == 'T' && t[15] == 'Z';
    for (size_t i = 0; stamp && i < 15; ++i)
      if (i != 8 && (t[i] < '0' || t[i] > '9')) stamp = false;
    if (!stamp) continue;
    const std::string rest = body.substr(at + 1 + 16);  // "" or "-N"
    const std::string n = rest.empty() ? "1" : rest.substr(1);
    if (!rest.empty() && (rest[0] != '-' || n.empty() ||
                          n.find_first_not_of("0123456789") != std::string::npos))
      return "";
    return t.substr(0, 15) + std::string(8 - std::min<size_t>(8, n.size()), '0') + n;
  }
  return "";
}

// The user's private folder keeps the newest kKeptTraces traces of restores
// and verifies; older ones orvhost named are removed, nothing else is.
void PruneTraces(const std::string& folder) {
  HostOs* os = CurrentHostOs();
  std::vector<FolderEntry> entries;
  std::string why;
  if (!os->ListFolder(folder, &entries, &why)) return;
  std::vector<std::pair<std::string, std::string>> traces;  // key, name
  for (const FolderEntry& e : entries) {
    if (e.type != FileStat::kRegular) continue;
    const std::string key = TraceTimeKey(e.name);
    if (!key.empty()) traces.emplace_back(key, e.name);
  }
  if (traces.size() <= kKeptTraces) return;
  std::sort(traces.begin(), traces.end());
  for (size_t i = 0; i + kKeptTraces < traces.size(); ++i)
    os->RemoveFile(JoinPath(folder, traces[i].second), &why);
}

}  // namespace

bool TraceMayGoTo(const std::string& option, bool stdout_carries_data,
                  const std::vector<std::string>& keep, std::string* why) {
  if (option == "-" && stdout_carries_data) {
    *why = "--trace - would mix the library's trace into the restored data on "
           "standard output: give --trace FILE, or leave it out";
    return false;
  }
  if (option.empty() || option == "-") return true;
  std::string reason = KeptFile(option, keep);
  if (reason.empty()) return true;
  *why = "refusing to write the trace over " + option + ": " + reason;
  return false;
}

bool RouteTrace(const std::string& option, const std::string& dir,
                const std::string& stem, bool stdout_carries_data,
                const std::vector<std::string>& keep, std::string* file,
                std::string* why) {
  file->clear();
  if (!TraceMayGoTo(option, stdout_carries_data, keep, why)) return false;
  if (option == "-") return true;  // standard output is the library's already
  std::string reason;
  if (!option.empty()) {
    // The look by name above only gives an early answer; what holds is
    // the check SendStdoutTo makes on the file it opened.
    bool refused = false;
    if (!SendStdoutTo(option, keep, &reason, &refused)) {
      *why = (refused ? "refusing to write the trace over " : "cannot create the trace file ") +
             option + ": " + (refused ? "it " : "") + reason;
      return false;
    }
    *file = option;
    return true;
  }
  // Beside the set only where no one else can put a file in its place;
  // otherwise in the user's own folder.
  std::string path;
  std::string lost;
  std::string folder_why;
  if (!dir.empty() && IsPrivateFolder(dir, &folder_why)) {
    if (NewTraceIn(dir, stem, &path, &reason)) {
      *file = path;
      return true;
    }
    lost = path + ": " + reason;
  }
  const std::string own = PrivateStateFolder(&reason);
  if (!own.empty() && NewTraceIn(own, stem, &path, &reason)) {
    *file = path;
    PruneTraces(own);
    return true;
  }
  lost += (lost.empty() ? "" : "; ") + (own.empty() ? reason : path + ": " + reason);
  // Nowhere to write it: better lost than in the way.
  SendStdoutToNew("", &reason);
  ConsoleLine("warning: the library's trace is not kept: " + lost);
  return true;
}

bool MoveTraceInto(const std::string& trace, const std::string& folder, std::string* moved,
                   std::string* why) {
  std::string stem = LeafOf(trace);
  const std::string ext = ".trace";
  if (stem.size() > ext.size() && EndsWith(stem, ext)) stem.resize(stem.size() - ext.size());
  for (int n = 1; n <= 100; ++n) {
    *moved = JoinPath(folder, stem + (n == 1 ? "" : "-" + std::to_string(n)) + ext);
    FileStat st;
    if (!CurrentHostOs()->Stat(*moved, false, &st, why)) return false;
    if (st.type != FileStat::kMissing) continue;
    if (RenameFile(trace, *moved, false, why)) return true;
    // Taken between the look and the rename: the next name.
    if (!CurrentHostOs()->Stat(*moved, false, &st, why)) return false;
    if (st.type == FileStat::kMissing) return false;
  }
  *why = "every name of " + stem + "-N" + ext + " is taken";
  return false;
}

void EndTraceFile() {
  std::string ignored;
  SendStdoutToNew("", &ignored);
}

}  // namespace orvhost
