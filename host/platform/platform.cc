// The platform.h calls that go through the host OS seam, and the path
// spellings, which need no system call but the working folder.
#include "platform/platform.h"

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
  return CurrentHostOs()->Stat(path, false, &st, &why) && st.type == FileStat::kFolder &&
         st.mine;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

std::string AbsoluteDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string abs = fs::absolute(fs::path(dir), ec).lexically_normal().string();
  if (ec) abs = dir;
  while (abs.size() > 1 && (abs.back() == '/' || abs.back() == '\\'))
    abs.pop_back();
  return abs;
}

std::string ParentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::string LeafOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string LastErrorText() { return ErrnoText(errno); }

}  // namespace orvhost
