#include "staging.h"

#include <filesystem>
#include <system_error>

#include "devices.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

std::string Join(const std::string& dir, const std::string& file) {
  return (fs::path(dir) / file).string();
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
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string n;
    int stripe = 0, volume = 0;
    std::string file = entry.path().filename().string();
    if (ParseVolumeFileName(file, &n, &stripe, &volume) && n == name_ &&
        entry.is_regular_file(ec))
      files.push_back(file);
  }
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
