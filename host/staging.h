// A disk volume set written beside the old one and put in its place only
// when every stripe has closed with success, so that a failed, cancelled
// or killed backup never costs the last good set.
//
// The new volumes go into the hidden folder DIR/.NAME.partial under their
// final names. Putting them in place moves the old set's volume files
// into DIR/.NAME.old, the new ones into DIR, and then removes the old
// ones; a failure on the way moves everything back.
#ifndef ORVHOST_STAGING_H
#define ORVHOST_STAGING_H

#include <string>
#include <vector>

namespace orvhost {

class StagedSet {
 public:
  StagedSet(std::string dir, std::string name);
  // Removes the staged files unless they were put in place.
  ~StagedSet();
  StagedSet(const StagedSet&) = delete;
  StagedSet& operator=(const StagedSet&) = delete;

  // Creates an empty staging folder, clearing one that a killed run left.
  // False with the reason in *why.
  bool Prepare(std::string* why);
  const std::string& stage_dir() const { return stage_; }
  // Whether the folder holds volume files of a set of this name.
  bool HasOldSet() const;

  // Replaces the old set with the staged one. False with *why; the old
  // set is then as it was.
  bool Commit(std::string* why);
  // Removes the staged files and the staging folder.
  void Abandon();

 private:
  std::vector<std::string> VolumeFilesIn(const std::string& dir) const;

  std::string dir_, name_, stage_, old_;
  bool prepared_ = false;
  bool committed_ = false;
};

}  // namespace orvhost

#endif
