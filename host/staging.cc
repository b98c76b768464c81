#include "staging.h"

#include <filesystem>
#include <system_error>

#include "devices.h"
#include "platform.h"
#include "volume_file.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

std::string Join(const std::string& dir, const std::string& file) {
  return (fs::path(dir) / file).string();
}

// Whether `file` in `dir` is a volume of the set `name`: named as the
// library names volumes (stripe 0-99, volume 1-9999, no leading zeros) and
// beginning with a volume label. Anything else that only looks like one,
// such as "db0.2024" or a file of the user's without labels, is not the
// set's to move or remove.
bool IsVolumeOfSet(const fs::directory_entry& entry, const std::string& name) {
  std::string n;
  int stripe = 0, volume = 0;
  const std::string file = entry.path().filename().string();
  if (!ParseVolumeFileName(file, &n, &stripe, &volume) || n != name) return false;
  if (stripe > ORV_MAX_STRIPE || volume < 1 || volume > ORV_MAX_VOLUME ||
      file[file.rfind('.') + 1] == '0')
    return false;
  return ReadVolumeFile(entry.path()).is_volume;
}

}  // namespace

StagedSet::StagedSet(std::string dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {
  stage_ = Join(dir_, "." + name_ + ".partial");
  old_ = Join(dir_, "." + name_ + ".old");
}

StagedSet::~StagedSet() {
  if (prepared_ && !committed_) Abandon();
}

std::vector<std::string> StagedSet::VolumeFilesIn(const std::string& dir) const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (IsVolumeOfSet(entry, name_)) files.push_back(entry.path().filename().string());
  return files;
}

bool StagedSet::HasOldSet() const { return !VolumeFilesIn(dir_).empty(); }

bool StagedSet::Prepare(std::string* why) {
  std::error_code ec;
  // A replacement cut short by a kill: the old volumes are in .old. While
  // new ones still wait in the staging folder the new set is not whole in
  // DIR: take its part out and bring the old set back.
  if (fs::is_directory(old_, ec)) {
    std::string ignored;
    if (fs::is_directory(stage_, ec) && !VolumeFilesIn(stage_).empty()) {
      for (const std::string& f : VolumeFilesIn(dir_))
        fs::remove(Join(dir_, f), ec);
      for (const std::string& f : VolumeFilesIn(old_))
        RenameFile(Join(old_, f), Join(dir_, f), false, &ignored);
    }
    fs::remove_all(old_, ec);
  }
  fs::remove_all(stage_, ec);
  if (ec) {
    *why = "cannot clear " + stage_ + ": " + ec.message();
    return false;
  }
  if (!fs::create_directory(stage_, ec)) {
    *why = "cannot create " + stage_ + ": " +
           (ec ? ec.message() : std::string("it exists"));
    return false;
  }
  prepared_ = true;
  return true;
}

bool StagedSet::Commit(std::string* why) {
  std::error_code ec;
  const std::vector<std::string> old_files = VolumeFilesIn(dir_);
  const std::vector<std::string> new_files = VolumeFilesIn(stage_);
  std::vector<std::string> moved_old, moved_new;
  auto undo = [&] {
    std::string ignored;
    for (const std::string& f : moved_new)
      RenameFile(Join(dir_, f), Join(stage_, f), false, &ignored);
    for (const std::string& f : moved_old)
      RenameFile(Join(old_, f), Join(dir_, f), false, &ignored);
    fs::remove_all(old_, ec);
  };
  std::string reason;
  if (!old_files.empty()) {
    fs::remove_all(old_, ec);
    if (!fs::create_directory(old_, ec)) {
      *why = "cannot create " + old_ + ": " + ec.message();
      return false;
    }
    for (const std::string& f : old_files) {
      if (!RenameFile(Join(dir_, f), Join(old_, f), false, &reason)) {
        *why = "cannot move " + Join(dir_, f) + " aside: " + reason;
        undo();
        return false;
      }
      moved_old.push_back(f);
    }
  }
  for (const std::string& f : new_files) {
    if (!RenameFile(Join(stage_, f), Join(dir_, f), false, &reason)) {
      *why = "cannot move " + Join(stage_, f) + " into place: " + reason;
      undo();
      return false;
    }
    moved_new.push_back(f);
  }
  committed_ = true;
  fs::remove_all(old_, ec);
  fs::remove_all(stage_, ec);
  return true;
}

void StagedSet::Abandon() {
  std::error_code ec;
  fs::remove_all(stage_, ec);
  prepared_ = false;
}

}  // namespace orvhost
