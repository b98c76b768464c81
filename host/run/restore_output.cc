/*
 * Writes restored data under a second name beside the target and renames it into place at the end.
 * Open decides whether the target may be written and creates the partial file, the caller writes
 * through sink(), and Commit or Discard ends the work. A set sink_ with committed_ false marks a
 * partial file still to be removed, by the destructor at the latest.
 */
#include "run/restore_output.h"

#include "console/console.h"

namespace orvhost {

// partial_ is built from path_ because path has already been moved from; this needs path_ declared
// before partial_ in the class.
RestoreOutput::RestoreOutput(std::string path, bool force)
    : path_(std::move(path)), partial_(path_ + ".partial"), force_(force) {}

RestoreOutput::~RestoreOutput() {
  if (sink_ && !committed_) Discard();
}

bool RestoreOutput::Open(std::string* why) {
  HostOs* os = CurrentHostOs();
  // A name the system cannot examine reads as missing: creating the
  // partial file beside it then says what is wrong.
  FileStat named, target;
  std::string reason;
  if (!os->Stat(path_, false, &named, &reason)) named = FileStat();
  if (!os->Stat(path_, true, &target, &reason)) target = FileStat();
  // A link that leads nowhere has a type in named but kMissing in target: it passes the
  // regular-file test below, yet counts as existing and needs force_.
  existed_ = named.type != FileStat::kMissing;
  if (target.type == FileStat::kFolder) {
    *why = path_ + " is a folder; give the name of the file to restore into";
    return false;
  }
  // A device or a named pipe is written in place by `-o - >PATH`; the
  // rename at the end would put a plain file where it was.
  if (existed_ && target.type != FileStat::kMissing && target.type != FileStat::kRegular) {
    *why = path_ + " is not a regular file (a device or a pipe?); write into "
                   "it with -o - >" + path_;
    return false;
  }
  if (existed_ && !force_) {
    *why = path_ + " exists; give --force to replace it";
    return false;
  }
  switch (RemoveLeftover(partial_, &reason)) {
    case Leftover::kNone: break;
    case Leftover::kRemoved:
      ConsoleNote("notice: replaced " + partial_ +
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
  // force_ goes along because a file may have taken the name since Open looked.
  if (!RenameFile(partial_, path_, force_, &reason)) {
    *why = "cannot rename " + partial_ + " to " + path_ + ": " + reason +
           "; the restored data is in " + partial_;
    // Without this the destructor would delete the restored data.
    committed_ = true;  // kept for the operator
    return false;
  }
  committed_ = true;
  hold_.Release();
  const std::string folder = ParentOf(path_);
  // A bare file name has an empty parent, which means the current folder.
  if (!SyncFolder(folder.empty() ? "." : folder, &reason)) {
    *why = "syncing the folder of " + path_ + " failed: " + reason +
           "; the restored data is in " + path_ +
           ", but its name may not survive a power cut";
    return false;
  }
  return true;
}

std::string RestoreOutput::Discard() {
  // sink_ is reset below, so a second call ends here with an empty text.
  if (!sink_) return std::string();
  sink_->Close();
  sink_.reset();
  hold_.Release();
  std::string ignored;
  CurrentHostOs()->RemoveFile(partial_, &ignored);
  return "removed the incomplete " + partial_ +
         (existed_ ? "; " + path_ + " is as it was" : std::string());
}

}  // namespace orvhost
