/*
 * Writes a restore into a side file and swaps it in at the end. Open judges the target and creates
 * the side file, the caller writes through the sink, and then either Commit renames it or Discard
 * removes it. sink_ and committed_ together tell the destructor whether anything is left to clear
 * away.
 */
#include "restore_output.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace orvhost {

// partial_ is built from the member path_, since the argument has been moved from; path_ must
// therefore stay declared before it.
RestoreOutput::RestoreOutput(std::string path, bool force)
    : path_(std::move(path)), partial_(path_ + ".partial"), force_(force) {}

RestoreOutput::~RestoreOutput() {
  if (sink_ && !committed_) Discard();
}

bool RestoreOutput::Open(std::string* why) {
  std::error_code ec;
  // Looks at the link itself, so a dangling symbolic link counts as existing and needs --force
  // too.
  fs::file_status st = fs::symlink_status(path_, ec);
  existed_ = fs::exists(st);
  if (fs::is_directory(fs::status(path_, ec))) {
    *why = path_ + " is a folder; give the name of the file to restore into";
    return false;
  }
  // A device or a named pipe is written in place by `-o - >PATH`; the
  // rename at the end would put a plain file where it was.
  fs::file_status target = fs::status(path_, ec);
  // A dangling link has no target to judge and passes on to the --force check.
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
  sink_ = CreateNewFile(partial_, &reason);
  if (!sink_) {
    *why = "cannot create " + partial_ + ": " + reason;
    if (fs::exists(partial_, ec))
      *why += " (left by an earlier restore? remove it if no restore is "
              "running)";
    return false;
  }
  return true;
}

bool RestoreOutput::Commit(std::string* why) {
  if (!sink_->Close()) {
    *why = "closing " + partial_ + " failed: " + LastErrorText();
    return false;
  }
  std::string reason;
  // force_ is handed on because the target may have appeared since Open looked.
  if (!RenameFile(partial_, path_, force_, &reason)) {
    *why = "cannot rename " + partial_ + " to " + path_ + ": " + reason +
           "; the restored data is in " + partial_;
    // Stops the destructor from deleting data that is complete and only lacks its final name.
    committed_ = true;  // kept for the operator
    return false;
  }
  committed_ = true;
  return true;
}

std::string RestoreOutput::Discard() {
  // Nothing was created, or it has already been discarded, so calling this twice does no harm.
  if (!sink_) return std::string();
  // Closed before the removal, as Windows may refuse to delete a file that is still open.
  sink_->Close();
  sink_.reset();
  std::error_code ec;
  fs::remove(partial_, ec);
  return "removed the incomplete " + partial_ +
         (existed_ ? "; " + path_ + " is as it was" : std::string());
}

}  // namespace orvhost
