#include "run/restore_output.h"

#include <filesystem>
#include <system_error>

#include "console/console.h"

namespace fs = std::filesystem;

namespace orvhost {

RestoreOutput::RestoreOutput(std::string path, bool force)
    : path_(std::move(path)), partial_(path_ + ".partial"), force_(force) {}

RestoreOutput::~RestoreOutput() {
  if (sink_ && !committed_) Discard();
}

bool RestoreOutput::Open(std::string* why) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path_, ec);
  existed_ = fs::exists(st);
  if (fs::is_directory(fs::status(path_, ec))) {
    *why = path_ + " is a folder; give the name of the file to restore into";
    return false;
  }
  // A device or a named pipe is written in place by `-o - >PATH`; the
  // rename at the end would put a plain file where it was.
  fs::file_status target = fs::status(path_, ec);
  if (existed_ && fs::exists(target) && !fs::is_regular_file(target)) {
    *why = path_ + " is not a regular file (a device or a pipe?); write into "
                   "it with -o - >" + path_;
    return false;
  }
  if (existed_ && !force_) {
    *why = path_ + " exists; give --force to replace it";
    return false;
  }
  std::string reason;
  switch (RemoveLeftover(partial_, &reason)) {
    case Leftover::kNone: break;
    case Leftover::kRemoved:
      ConsoleLine("notice: replaced " + partial_ +
                  ", left by an earlier restore that did not end");
      break;
    case Leftover::kRefused:
      *why = "cannot restore into " + path_ + ": " + partial_ + " " + reason +
             "; remove it or restore into another file";
      return false;
  }
  sink_ = CreateNewFile(partial_, &reason);
  if (!sink_) {
    *why = "cannot create " + partial_ + ": " + reason;
    return false;
  }
  hold_.Take(partial_);
  return true;
}

bool RestoreOutput::Commit(std::string* why) {
  if (!sink_->Sync()) {
    *why = "syncing " + partial_ + " failed: " + LastErrorText() + "; " +
           path_ + " is as it was";
    return false;
  }
  if (!sink_->Close()) {
    *why = "closing " + partial_ + " failed: " + LastErrorText() + "; " +
           path_ + " is as it was";
    return false;
  }
  std::string reason;
  if (!RenameFile(partial_, path_, force_, &reason)) {
    *why = "cannot rename " + partial_ + " to " + path_ + ": " + reason +
           "; the restored data is in " + partial_;
    committed_ = true;  // kept for the operator
    return false;
  }
  committed_ = true;
  hold_.Release();
  std::string folder = fs::path(path_).parent_path().string();
  if (!SyncFolder(folder.empty() ? "." : folder, &reason)) {
    *why = "syncing the folder of " + path_ + " failed: " + reason +
           "; the restored data is in " + path_ +
           ", but its name may not survive a power cut";
    return false;
  }
  return true;
}

std::string RestoreOutput::Discard() {
  if (!sink_) return std::string();
  sink_->Close();
  sink_.reset();
  hold_.Release();
  std::error_code ec;
  fs::remove(partial_, ec);
  return "removed the incomplete " + partial_ +
         (existed_ ? "; " + path_ + " is as it was" : std::string());
}

}  // namespace orvhost
