// The file a restore writes. The data goes to OUT.partial, created new and
// owner-only, which becomes OUT only once the whole stream has verified
// and the file is synced; the folder is synced after the rename, so that
// "restore done" means OUT is on the media. A failed restore removes its
// own partial file and never touches OUT. A partial file that a killed
// restore left is replaced by the next restore of the same output, when it
// is a regular file of the running user that no restore is writing.
#ifndef ORVHOST_RESTORE_OUTPUT_H
#define ORVHOST_RESTORE_OUTPUT_H

#include <memory>
#include <string>

#include "platform/platform.h"
#include "set/volume_file.h"

namespace orvhost {

class RestoreOutput {
 public:
  RestoreOutput(std::string path, bool force);
  ~RestoreOutput();  // discards the partial file unless committed
  RestoreOutput(const RestoreOutput&) = delete;
  RestoreOutput& operator=(const RestoreOutput&) = delete;

  // Refuses an existing OUT (unless forced) or a folder, replaces a
  // leftover OUT.partial that is ours (and refuses one that is not), and
  // creates OUT.partial. False with the reason in *why.
  bool Open(std::string* why);
  DataSink* sink() { return sink_.get(); }
  // Syncs and closes the data, renames it to OUT and syncs OUT's folder.
  // False with *why: when the data could not be synced or closed, OUT is
  // left as it was (the partial file goes with the destructor); when the
  // rename or the folder's sync failed, the file that holds the data is
  // kept and named in *why.
  bool Commit(std::string* why);
  // Removes the partial file; returns what the operator should be told.
  std::string Discard();

 private:
  std::string path_, partial_;
  bool force_;
  bool existed_ = false;
  bool committed_ = false;
  std::unique_ptr<DataSink> sink_;
  OutputHold hold_;
};

}  // namespace orvhost

#endif
