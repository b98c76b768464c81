// The file a restore writes. The data goes to OUT.partial, created new and
// owner-only, which becomes OUT only once the whole stream has verified;
// a failed restore removes its own partial file and never touches OUT.
#ifndef ORVHOST_RESTORE_OUTPUT_H
#define ORVHOST_RESTORE_OUTPUT_H

#include <memory>
#include <string>

#include "platform.h"

namespace orvhost {

class RestoreOutput {
 public:
  RestoreOutput(std::string path, bool force);
  ~RestoreOutput();  // discards the partial file unless committed
  RestoreOutput(const RestoreOutput&) = delete;
  RestoreOutput& operator=(const RestoreOutput&) = delete;

  // Refuses an existing OUT (unless forced) or a folder, and creates
  // OUT.partial. False with the reason in *why.
  bool Open(std::string* why);
  DataSink* sink() { return sink_.get(); }
  // Closes the data and renames it to OUT. False with *why; the partial
  // file is then kept, and named in *why.
  bool Commit(std::string* why);
  // Removes the partial file; returns what the operator should be told.
  std::string Discard();

 private:
  std::string path_, partial_;
  bool force_;
  bool existed_ = false;
  bool committed_ = false;
  std::unique_ptr<DataSink> sink_;
};

}  // namespace orvhost

#endif
