// A host double: callbacks that record every message with its arguments,
// what landed in ErrorInfo, and a scriptable cancel answer and operator.
#ifndef ORV_TESTS_SUPPORT_RECORDING_HOST_H
#define ORV_TESTS_SUPPORT_RECORDING_HOST_H

#include <functional>
#include <string>
#include <vector>

#include "orvbr.h"

namespace orvtest {

struct Message {
  int id = 0;
  bool notice = false;
  std::vector<std::string> args;  // the non-null slots before the first null
  bool rest_null = true;          // every slot after them is null
  int two = 0;                    // info callback's third argument
  InfoRecord rec{};
  std::string before;             // an error: what the record held as it came
  bool operator==(const Message& o) const {
    return id == o.id && notice == o.notice && args == o.args;
  }
};

// Installs its callbacks for its lifetime (one at a time).
class RecordingHost {
 public:
  RecordingHost();
  ~RecordingHost();

  std::vector<Message> messages;  // errors and notices, in order
  std::vector<Message> errors() const;
  std::vector<Message> notices() const;
  // Asked at every cancel poll; none: never cancel.
  std::function<bool()> cancel;
  int cancel_polls = 0;
  // Called after a notice is recorded (for scripting an operator).
  std::function<void(const Message&)> on_notice;
  // The text the format callback writes: "id|arg0|arg1".
  static std::string Formatted(int id, const std::vector<std::string>& args);
};

Message Err(int id, std::vector<std::string> args = {});
Message Note(int id, std::vector<std::string> args = {});

}  // namespace orvtest

#endif
