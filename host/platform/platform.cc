// The platform.h calls that go through the host OS seam, and the path
// spellings, which need no system call but the working folder.
#include "platform/platform.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace orvhost {

void InstallInterruptHandler(void (*on_interrupt)(const char* name)) {
  CurrentHostOs()->InstallInterruptHandler(on_interrupt);
}

bool InterruptArrived() { return CurrentHostOs()->InterruptArrived(); }

bool StdinIsTerminal() { return CurrentHostOs()->IsTerminal(0); }
bool StdoutIsTerminal() { return CurrentHostOs()->IsTerminal(1); }
bool StderrIsTerminal() { return CurrentHostOs()->IsTerminal(2); }

std::unique_ptr<DataSource> StdinSource() { return CurrentHostOs()->StdinSource(); }

std::unique_ptr<DataSource> OpenFileSource(const std::string& path, std::string* why) {
  return CurrentHostOs()->OpenSource(path, why);
}

std::unique_ptr<DataSink> CreateNewFile(const std::string& path, std::string* why) {
  return CurrentHostOs()->CreateNewFile(path, why);
}

std::unique_ptr<DataSink> TakeStdoutForData() {
  return CurrentHostOs()->TakeStdoutForData();
}

bool SendStdoutToNew(const std::string& path, std::string* why) {
  return CurrentHostOs()->SendStdoutToNew(path, why);
}

bool SendStdoutTo(const std::string& path, const std::vector<std::string>& keep,
                  std::string* why, bool* refused) {
  return CurrentHostOs()->SendStdoutTo(path, keep, why, refused);
}

bool IsPrivateFolder(const std::string& dir, std::string* why) {
  return CurrentHostOs()->IsPrivateFolder(dir, why);
}

bool RenameFile(const std::string& from, const std::string& to, bool replace,
                std::string* why) {
  return CurrentHostOs()->RenameFile(from, to, replace, why);
}

bool SyncFile(const std::string& path, std::string* why) {
  return CurrentHostOs()->SyncFile(path, why);
}

bool SyncFolder(const std::string& path, std::string* why) {
  return CurrentHostOs()->SyncFolder(path, why);
}

bool RenameFolder(const std::string& from, const std::string& to, std::string* why) {
  return CurrentHostOs()->RenameFolder(from, to, why);
}

bool CreatePrivateFolder(const std::string& path, std::string* why) {
  return CurrentHostOs()->CreatePrivateFolder(path, why);
}

bool IsOwnFolder(const std::string& path) {
  FileStat st;
  std::string why;
  // The order matters: st is read only after Stat has succeeded. A failed Stat counts as not
  // owned, and its reason is dropped.
  return CurrentHostOs()->Stat(path, false, &st, &why) && st.type == FileStat::kFolder &&
         st.mine;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // An absolute name replaces dir instead of being added to it: "/a" and "/b" give "/b".
  return (std::filesystem::path(dir) / name).string();
}

std::string AbsoluteDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overload reports a missing working folder through ec instead of throwing.
  // Normalising keeps a final separator: from /home/u, "sets/../out/" becomes "/home/u/out/",
  // which the loop below cuts to "/home/u/out".
  std::string abs = fs::absolute(fs::path(dir), ec).lexically_normal().string();
  if (ec) abs = dir;
  // Stopping at one character keeps the root "/" from becoming empty.
  while (abs.size() > 1 && (abs.back() == '/' || abs.back() == '\\'))
    abs.pop_back();
  return abs;
}

std::string ParentOf(const std::string& path) {
  // A trailing separator counts as an empty last name, so "/a/b/" gives "/a/b", not "/a".
  return std::filesystem::path(path).parent_path().string();
}

std::string LeafOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

bool EndsWith(const std::string& name, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap for a tail longer than
  // the name. For "x.trace" and ".trace" the comparison starts at 7 - 6 = 1; an empty tail matches
  // every name.
  return name.size() >= tail.size() &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// Call this straight after the failure, since a later library call may change errno.
std::string LastErrorText() { return ErrnoText(errno); }

std::string UtcTimeText(uint64_t seconds, bool compact) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  // The Windows call takes its arguments in the opposite order to gmtime_r and returns an error
  // code, not a pointer.
  if (gmtime_s(&tm, &t) != 0) return "?";
#else
  if (!gmtime_r(&t, &tm)) return "?";
#endif
  char text[32];
  const size_t n =
      std::strftime(text, sizeof text, compact ? "%Y%m%dT%H%M%SZ" : "%Y-%m-%dT%H:%M:%SZ", &tm);
  // strftime returns 0 when the text does not fit, and the buffer's contents are then unspecified.
  // With a four-digit year the longer form takes 20 characters plus the terminator, within the 32.
  return n ? std::string(text, n) : std::string("?");
}

uint64_t UtcNowSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace orvhost
